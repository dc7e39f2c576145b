// The shared tests' terminal client on Windows Sockets.
#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

#include <algorithm>

#include "tcp_client.h"

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts Windows Sockets 1.1 once per process, on first use; a failed start is remembered, and
// every later Connect gives up at once.
bool SocketsStarted() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(0x0101, &data) == 0;
    }();
    return started;
}

// Turns the time left before deadline into a select timeout, rounded up to whole microseconds and
// never negative, so a passed deadline polls once: 1.5 s left gives {1, 500000}.
timeval TimeLeft(Clock::time_point deadline) {
    const auto left = std::max<long long>(
        0, std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count());
    return {static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
}

// Waits until socket is readable until deadline; false when nothing came.
bool WaitReadable(SOCKET socket, Clock::time_point deadline) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval left = TimeLeft(deadline);
    // Windows Sockets ignores the first argument; with one socket in the set, 1 means readable,
    // while a timeout (0) and SOCKET_ERROR both mean nothing came.
    return select(0, &readable, nullptr, nullptr, &left) == 1;
}

// Connects within limit even when the listener's queue is full. A refused
// connect shows in the exception set, at once.
bool ConnectWithin(SOCKET socket, const sockaddr_in& address, std::chrono::milliseconds limit) {
    u_long nonBlocking = 1;
    // Non-blocking for the connect only, so a full listener queue cannot hold it past limit.
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    bool connected = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // WSAEWOULDBLOCK means the connect is in progress; any other error is a plain failure.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        timeval left = TimeLeft(Clock::now() + limit);
        // Connected only if the socket became writable, and not failed, within limit; a timeout
        // leaves select at 0.
        connected = select(0, nullptr, &writable, &failed, &left) > 0 && FD_ISSET(socket, &writable) &&
                    !FD_ISSET(socket, &failed);
    }
    u_long blocking = 0;
    // Blocking again afterwards, so Send relies on the send timeout rather than on select.
    ioctlsocket(socket, FIONBIO, &blocking);
    return connected;
}

}  // namespace

TcpClient::TcpClient(uint16_t port, int receiveBuffer) { Connect(INADDR_LOOPBACK, port, receiveBuffer); }

// inet_addr gives network order; ntohl makes it host order, because Connect converts it back with
// htonl.
TcpClient::TcpClient(const char* address, uint16_t port) { Connect(ntohl(inet_addr(address)), port, 0); }

void TcpClient::Connect(uint32_t address, uint16_t port, int receiveBuffer) {
    if (!SocketsStarted()) {
        return;
    }
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return;
    }
    fd_ = static_cast<std::intptr_t>(socket);
    // A size of 0 or less keeps the system's buffer; the address constructor always passes 0.
    if (receiveBuffer > 0) {
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                   sizeof receiveBuffer);
    }
    // Bounds our sends.
    const DWORD limitMs = 3000;
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(address);
    // A socket that does not connect within 3 s is closed, and Close leaves fd_ at kNoSocket.
    if (!ConnectWithin(socket, peer, std::chrono::seconds(3))) {
        Close();
    }
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Send(std::string_view bytes) {
    // Loops because send may take only part of the bytes; a timed-out or failing send returns
    // false, with the rest unsent.
    while (!bytes.empty()) {
        const int sent = send(static_cast<SOCKET>(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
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
    // Stops at count bytes, at deadline, or on close or error; the caller gets whatever arrived,
    // possibly fewer than count.
    while (received.size() < count && WaitReadable(static_cast<SOCKET>(fd_), deadline)) {
        char chunk[4096];
        // Asks for no more than is still wanted, so bytes beyond count stay in the socket for the
        // next call.
        const size_t wanted = std::min(sizeof chunk, count - received.size());
        const int got = recv(static_cast<SOCKET>(fd_), chunk, static_cast<int>(wanted), 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    return received;
}

// Appends to received; true once the peer closed or reset, false when deadline passed with the
// connection still open.
bool TcpClient::ReceiveUntilClosed(std::string& received, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (WaitReadable(static_cast<SOCKET>(fd_), deadline)) {
        char chunk[4096];
        const int got = recv(static_cast<SOCKET>(fd_), chunk, sizeof chunk, 0);
        if (got <= 0) {
            return true;  // closed, or reset
        }
        received.append(chunk, static_cast<size_t>(got));
    }
    return false;
}

uint16_t TcpClient::LocalPort() const {
    sockaddr_in local{};
    int length = sizeof local;
    // 0 for a closed client or when the name cannot be read.
    if (fd_ == kNoSocket ||
        getsockname(static_cast<SOCKET>(fd_), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

void TcpClient::Close(bool abort) {
    if (fd_ == kNoSocket) {
        return;
    }
    const auto socket = static_cast<SOCKET>(fd_);
    // Linger on with a zero timeout makes closesocket reset the connection instead of closing it
    // in order.
    if (abort) {
        const linger reset{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    }
    closesocket(socket);
    // Makes a second Close, such as the destructor's after an explicit one, do nothing.
    fd_ = kNoSocket;
}

}  // namespace kelmor::test
