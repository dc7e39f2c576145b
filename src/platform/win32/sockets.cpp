// Windows Sockets 1.1 (wsock32), every call through the table of
// win32_calls.h. A wait on one client is bounded by select's time limit
// before a receive, and a send by how long the client takes nothing (select
// on the write set), so no client can hold a port task for good.
#include <chrono>
#include <cstring>
#include <type_traits>

#include "platform/sockets.h"
#include "win32_calls.h"

namespace kelmor::platform {

static_assert(std::is_same_v<SocketHandle, SOCKET>);
static_assert(kReadSetSize == FD_SETSIZE, "a read set is Winsock 1.1's fd_set of 64");
static_assert(kWsaAddressInUse == WSAEADDRINUSE && kWsaTimedOut == WSAETIMEDOUT &&
              kWsaNotSocket == WSAENOTSOCK && kWsaInvalidArgument == WSAEINVAL &&
              kWsaWouldBlock == WSAEWOULDBLOCK);

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

timeval TimeLimit(uint32_t milliseconds) {
    timeval limit{};
    limit.tv_sec = static_cast<long>(milliseconds / 1000);
    limit.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
    return limit;
}

// select on one socket's read or write readiness: 1 ready, 0 the time ran
// out, -1 failure.
int WaitReady(SocketHandle socket, bool forWriting, uint32_t milliseconds) {
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(socket, &watched);
    timeval limit = TimeLimit(milliseconds);
    return Win32().select(0, forWriting ? nullptr : &watched, forWriting ? &watched : nullptr, nullptr, &limit);
}

int32_t Fail(int32_t error) {
    Win32().wsaSetLastError(error);
    return -1;
}

// For a socket that could not be made non-blocking: waits at most the stall
// limit for room, then sends. A blocking send returns only once it has handed
// over every byte, so here only the wait for the first room is bounded.
int32_t SendWhenWritable(SocketHandle socket, const char* data, int32_t length, uint32_t stallMilliseconds) {
    const int ready = WaitReady(socket, true, stallMilliseconds);
    if (ready <= 0) {
        return ready == 0 ? Fail(WSAETIMEDOUT) : -1;
    }
    return Win32().send(socket, data, length, 0);
}

}  // namespace

int32_t StartSockets() {
    WSADATA data;
    return Win32().wsaStartup(kSocketsVersion, &data);
}

int32_t LastSocketError() { return Win32().wsaGetLastError(); }

SocketHandle OpenTcpSocket() { return Win32().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

// No SO_REUSEADDR: on Windows it would let us bind a port a live listener
// holds, and the port search relies on being refused that.
int32_t BindToAddress(SocketHandle socket, uint32_t ipv4, uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Win32().htonl(ipv4);
    address.sin_port = Win32().htons(port);
    return Win32().bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

int32_t ListenForClients(SocketHandle socket, int32_t backlog) {
    return Win32().listen(socket, backlog) == 0 ? 0 : -1;
}

int32_t SelectReadable(ReadSet& set) {
    fd_set readable;
    FD_ZERO(&readable);
    for (uint32_t i = 0; i < set.count && i < kReadSetSize; ++i) {
        FD_SET(set.sockets[i], &readable);
    }
    timeval noWait{};
    const int ready = Win32().select(0, &readable, nullptr, nullptr, &noWait);
    if (ready == SOCKET_ERROR) {
        return -1;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set.count && ready > 0; ++i) {
        if (Win32().wsaFdIsSet(set.sockets[i], &readable) != 0) {
            set.sockets[kept++] = set.sockets[i];
        }
    }
    set.count = kept;
    return static_cast<int32_t>(kept);
}

// Keepalive lets the system notice a client whose machine vanished; Windows
// Sockets 1.1 offers no way to set its times, and a refusal changes nothing
// else, so it is ignored.
SocketHandle AcceptClient(SocketHandle listener) {
    const SocketHandle client = Win32().accept(listener, nullptr, nullptr);
    if (client != INVALID_SOCKET) {
        const BOOL on = TRUE;
        Win32().setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    }
    return client;
}

int32_t ReceiveBytes(SocketHandle socket, uint8_t* buffer, int32_t length, uint32_t& millisecondsLeft) {
    const auto start = Clock::now();
    int32_t result = -1;
    const int ready = WaitReady(socket, false, millisecondsLeft);
    if (ready == 0) {
        Fail(WSAETIMEDOUT);
    } else if (ready > 0) {
        // Readable: input, or the peer's close or failure, which recv reports.
        result = Win32().recv(socket, reinterpret_cast<char*>(buffer), length, 0);
    }
    const auto spent = std::chrono::duration_cast<Milliseconds>(Clock::now() - start).count();
    millisecondsLeft = spent >= millisecondsLeft ? 0 : millisecondsLeft - static_cast<uint32_t>(spent);
    return result;
}

// Non-blocking for the send (and after it), so that a full window shows as
// WSAEWOULDBLOCK and the wait for room is select's, bounded by the stall
// limit: a client that keeps taking bytes, however slowly, is never cut off.
// Where the mode cannot be set the send still goes out.
int32_t SendBytes(SocketHandle socket, const uint8_t* data, int32_t length, uint32_t stallMilliseconds) {
    u_long on = 1;
    const bool nonBlocking = Win32().ioctlsocket(socket, FIONBIO, &on) == 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    int32_t sent = 0;
    while (sent < length) {
        const int taken = nonBlocking ? Win32().send(socket, bytes + sent, length - sent, 0)
                                      : SendWhenWritable(socket, bytes + sent, length - sent, stallMilliseconds);
        if (taken > 0) {
            sent += taken;
            continue;
        }
        if (taken == SOCKET_ERROR && Win32().wsaGetLastError() != WSAEWOULDBLOCK) {
            return -1;
        }
        // The client's window is full: give it the stall limit to take more.
        const int ready = WaitReady(socket, true, stallMilliseconds);
        if (ready <= 0) {
            return ready == 0 ? Fail(WSAETIMEDOUT) : -1;
        }
    }
    return sent;
}

void CloseSocket(SocketHandle socket) { Win32().closesocket(socket); }

bool ConnectionEnded(SocketHandle socket) {
    if (WaitReady(socket, false, 0) != 1) {
        return false;
    }
    char next = 0;
    const int peeked = Win32().recv(socket, &next, 1, MSG_PEEK);  // readable: does not block
    return peeked == 0 || peeked == SOCKET_ERROR;
}

void* ResizeHeapBlock(void* block, size_t bytes) { return Win32().realloc(block, bytes); }

}  // namespace kelmor::platform
