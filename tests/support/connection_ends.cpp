#include "connection_ends.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "socket_faults.h"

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

struct ConnectionEndCounter::Watch {
    SocketFaults counting;
};

ConnectionEndCounter::ConnectionEndCounter() : watch_(std::make_unique<Watch>()) {
    failedSends = 0;
    endedReceives = 0;
    watch_->counting.calls.send = CountedSend;
    watch_->counting.calls.recv = CountedRecv;
    watch_->counting.Apply();
}

ConnectionEndCounter::~ConnectionEndCounter() = default;

int ConnectionEndCounter::FailedSends() const { return failedSends; }

int ConnectionEndCounter::EndedReceives() const { return endedReceives; }

}  // namespace kelmor::test
