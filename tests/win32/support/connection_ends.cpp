/*
 * Counts the sends that fail and the receives that end a connection while a ConnectionEndCounter
 * lives. It does so by putting counting versions of send and recv in front of the system's calls
 * through platform::UseWin32Calls. The counts are process-wide atomics that each construction
 * resets to zero. Destruction hands the calls back with UseWin32Calls(nullptr).
 */
#include "connection_ends.h"

#include <atomic>

#include "win32_calls.h"

namespace kelmor::test {
namespace {

std::atomic<int> failedSends{0};
std::atomic<int> endedReceives{0};

// Would-block and interrupted calls are not failures, so a non-blocking socket with nothing to do
// yet is not counted as a dead connection; only other socket errors count.
bool Failed(int result) {
    if (result != SOCKET_ERROR) {
        return false;
    }
    const int error = WSAGetLastError();
    return error != WSAEWOULDBLOCK && error != WSAEINTR;
}

int PASCAL CountedSend(SOCKET socket, const char* data, int length, int flags) {
    const int sent = ::send(socket, data, length, flags);
    if (Failed(sent)) {
        ++failedSends;
    }
    return sent;
}

int PASCAL CountedRecv(SOCKET socket, char* buffer, int length, int flags) {
    const int received = ::recv(socket, buffer, length, flags);
    // Zero bytes is the peer's orderly close; that and a failing call both count as the end of a
    // connection.
    if (received == 0 || Failed(received)) {
        ++endedReceives;
    }
    return received;
}

}  // namespace

struct ConnectionEndCounter::Watch {
    // Starts from the system's calls, so everything but send and recv passes through unchanged.
    platform::Win32Calls calls = platform::SystemWin32Calls();
};

ConnectionEndCounter::ConnectionEndCounter() : watch_(std::make_unique<Watch>()) {
    failedSends = 0;
    endedReceives = 0;
    watch_->calls.send = CountedSend;
    watch_->calls.recv = CountedRecv;
    platform::UseWin32Calls(&watch_->calls);
}

ConnectionEndCounter::~ConnectionEndCounter() { platform::UseWin32Calls(nullptr); }

int ConnectionEndCounter::FailedSends() const { return failedSends; }

int ConnectionEndCounter::EndedReceives() const { return endedReceives; }

}  // namespace kelmor::test
