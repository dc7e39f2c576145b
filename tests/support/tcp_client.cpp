/*
 * Implements a blocking IPv4 client for loopback tests. The connection is made in the constructor,
 * and fd_ is left at -1 when that fails. Receiving waits with poll until a deadline and then calls
 * recv with MSG_DONTWAIT, so every receive is bounded by its time limit.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for input until deadline; false when none came.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a remaining 0.4 ms from becoming a zero wait. A deadline already past
        // gives 0, which makes one final check without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, left > 0 ? static_cast<int>(left) : 0);
        // On EINTR, poll is retried with the time left recomputed. A timeout or any other error
        // returns false.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

}  // namespace

TcpClient::TcpClient(uint16_t port, int receiveBuffer) { Connect(INADDR_LOOPBACK, port, receiveBuffer); }

// inet_addr returns network byte order, and Connect applies htonl, so the address is converted
// back to host order here.
TcpClient::TcpClient(const char* address, uint16_t port) { Connect(ntohl(inet_addr(address)), port, 0); }

void TcpClient::Connect(uint32_t address, uint16_t port, int receiveBuffer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    if (receiveBuffer > 0) {
        // The buffer size is set before connect, since the receive window is agreed during the
        // handshake.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // Bounds connect (and our sends) even when the listener's queue is full.
    const timeval limit{3, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    // On failure, Close puts fd_ back to -1.
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        Close();
    }
}

TcpClient::~TcpClient() { Close(); }

uint16_t TcpClient::LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Returns 0 when there is no socket or getsockname fails.
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool TcpClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL, a peer that has gone away yields an EPIPE error instead of SIGPIPE
        // ending the test program. The loop continues after partial sends.
        const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A send of 0 bytes counts as failure, so the loop cannot spin forever.
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

std::string TcpClient::Receive(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string received;
    while (received.size() < count && WaitReadable(fd_, deadline)) {
        char chunk[4096];
        // The read is capped at what is still missing, so bytes beyond count stay for the next
        // call. For example, count 10000 reads 4096, 4096 and then 1808.
        const size_t wanted = std::min(sizeof chunk, count - received.size());
        const ssize_t got = recv(fd_, chunk, wanted, MSG_DONTWAIT);
        // End of stream or a hard error ends the loop early, and the partial data is returned.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (got > 0) {
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    return received;
}

// Appends to the caller's string. Returns true on close or reset, and false once the deadline
// passes with the connection still open.
bool TcpClient::ReceiveUntilClosed(std::string& received, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (WaitReadable(fd_, deadline)) {
        char chunk[4096];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;  // closed, or reset
        }
        if (got > 0) {
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    return false;
}

void TcpClient::Close(bool abort) {
    if (fd_ < 0) {
        return;
    }
    if (abort) {
        // A zero linger timeout makes close reset the connection instead of ending it normally.
        const linger reset{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd_);
    fd_ = -1;
}

}  // namespace kelmor::test
