/*
 * Gives Windows tests their own sockets: WinsockClient is a blocking TCP client whose every wait
 * on the server is bounded by select, and PortHolder binds and listens on a port so that it is
 * taken. Both start Windows Sockets through SocketsStarted, once per process, and never clean it
 * up. The client keeps what it has received in received_ until Expect compares and clears it, or
 * until Close.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock.h>

#include "winsock_client.h"

namespace kelmor::test {
namespace {

bool SocketsStarted() {
    // The static is set only on the first call, so version 1.1 is requested once and a failure is
    // remembered rather than retried.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(0x0101, &data) == 0;
    }();
    return started;
}

}  // namespace

WinsockClient::~WinsockClient() { Close(); }

bool WinsockClient::Connect(uint16_t port, const char* address) {
    // Reconnecting drops any earlier socket and its leftover received bytes.
    Close();
    if (!SocketsStarted()) {
        return false;
    }
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = inet_addr(address);
    // Loopback connects complete or fail at once; the server accepts later.
    if (socket_ == INVALID_SOCKET || connect(socket_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        Close();
        return false;
    }
    return true;
}

bool WinsockClient::Send(std::string_view bytes) {
    // A partial send counts as failure; the remaining bytes are not retried.
    return socket_ != INVALID_SOCKET &&
           send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0) == static_cast<int>(bytes.size());
}

bool WinsockClient::ReceiveSome(std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    // Splits the limit into seconds and microseconds: 1500 ms becomes {1, 500000}.
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
    // Winsock ignores the first argument; a result of 1 means this single socket is readable.
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) {
        return false;
    }
    char chunk[1024];
    const int got = recv(socket_, chunk, sizeof chunk, 0);
    // A zero means the peer closed and a negative value an error; either way received_ is left
    // unchanged.
    if (got <= 0) {
        return false;
    }
    received_.append(chunk, static_cast<size_t>(got));
    return true;
}

bool WinsockClient::Expect(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stops as soon as at least text's length has arrived, so extra bytes make the comparison
    // fail: expecting "login: " after receiving "login: pass" gives false.
    while (received_.size() < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (socket_ == INVALID_SOCKET || left.count() <= 0 || !ReceiveSome(left)) {
            break;
        }
    }
    const bool matched = received_ == text;
    // Cleared on a mismatch too, so each Expect compares only what arrived after the previous one.
    received_.clear();
    return matched;
}

bool WinsockClient::ClosedByPeer(std::chrono::milliseconds limit) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_, &readable);
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
    char byte = 0;
    // Readable and then zero or an error from recv means closed or reset; if data is still
    // waiting, one byte of it is consumed and the result is false.
    return select(0, &readable, nullptr, nullptr, &wait) == 1 && recv(socket_, &byte, 1, 0) <= 0;
}

void WinsockClient::Close(bool abort) {
    if (socket_ != INVALID_SOCKET) {
        if (abort) {
            // Lingering on with a zero timeout makes closesocket reset the connection instead of
            // closing it gracefully.
            const linger reset{1, 0};
            setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
        }
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    received_.clear();
}

PortHolder::PortHolder(uint16_t port) {
    if (!SocketsStarted()) {
        return;
    }
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (socket_ != INVALID_SOCKET &&
        (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 1) != 0)) {
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
}

PortHolder::~PortHolder() {
    if (socket_ != INVALID_SOCKET) {
        closesocket(socket_);
    }
}

}  // namespace kelmor::test
