#include "connection_ends.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "socket_calls.h"

namespace kelmor::test {
namespace {

std::atomic<int> failedSends{0};
std::atomic<int> endedReceives{0};

ssize_t CountedSend(int fd, const void* data, size_t length, int flags) {
    const ssize_t sent = ::send(fd, data, length, flags);
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        ++failedSends;
    }
    return sent;
}

ssize_t CountedRecv(int fd, void* buffer, size_t length, int flags) {
    const ssize_t received = ::recv(fd, buffer, length, flags);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
        ++endedReceives;
    }
    return received;
}

}  // namespace

// The system's calls but these two; the layer uses it while the counter
// lives. It notes nothing else, as a counter for a long run must not.
struct ConnectionEndCounter::Watch {
    platform::SocketCalls calls = platform::SystemSocketCalls();
};

ConnectionEndCounter::ConnectionEndCounter() : watch_(std::make_unique<Watch>()) {
    failedSends = 0;
    endedReceives = 0;
    watch_->calls.send = CountedSend;
    watch_->calls.recv = CountedRecv;
    platform::UseSocketCalls(&watch_->calls);
}

ConnectionEndCounter::~ConnectionEndCounter() { platform::UseSocketCalls(nullptr); }

int ConnectionEndCounter::FailedSends() const { return failedSends; }

int ConnectionEndCounter::EndedReceives() const { return endedReceives; }

}  // namespace kelmor::test
