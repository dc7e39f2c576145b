// Windows Sockets 1.1 (wsock32), every call through the table of
// win32_calls.h. Accepted connections are non-blocking (FIONBIO), so a send
// takes what the client has room for and a receive what has come; the only
// waits are select's, on the sets the device looks at.
#include <cstring>
#include <type_traits>

#include "platform/platform.h"
#include "platform/sockets.h"
#include "win32_calls.h"

namespace kelmor::platform {

static_assert(std::is_same_v<SocketHandle, SOCKET>);
static_assert(kSocketSetSize == FD_SETSIZE, "a socket set is Winsock 1.1's fd_set of 64");
static_assert(kWsaAddressInUse == WSAEADDRINUSE && kWsaTimedOut == WSAETIMEDOUT &&
              kWsaNotSocket == WSAENOTSOCK && kWsaInvalidArgument == WSAEINVAL &&
              kWsaWouldBlock == WSAEWOULDBLOCK);

namespace {


timeval TimeLimit(uint32_t milliseconds) {
    timeval limit{};
    limit.tv_sec = static_cast<long>(milliseconds / 1000);
    limit.tv_usec = static_cast<long>(milliseconds % 1000) * 1000;
    return limit;
}

int32_t Fail(int32_t error) {
    Win32().wsaSetLastError(error);
    return -1;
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

namespace {

// The sockets of set as an fd_set for select, or null for an empty set.
fd_set* AsFdSet(const SocketSet& set, fd_set& fds) {
    FD_ZERO(&fds);
    for (uint32_t i = 0; i < set.count && i < kSocketSetSize; ++i) {
        FD_SET(set.sockets[i], &fds);
    }
    return set.count > 0 ? &fds : nullptr;
}

// Keeps in set the sockets that select left in fds.
void KeepReady(SocketSet& set, fd_set* fds) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set.count && fds != nullptr; ++i) {
        if (Win32().wsaFdIsSet(set.sockets[i], fds) != 0) {
            set.sockets[kept++] = set.sockets[i];
        }
    }
    set.count = kept;
}

}  // namespace

int32_t LookAtSockets(SocketSet& readable, SocketSet& writable, uint32_t waitMilliseconds) {
    fd_set readFds;
    fd_set writeFds;
    fd_set* reading = AsFdSet(readable, readFds);
    fd_set* writing = AsFdSet(writable, writeFds);
    timeval limit = TimeLimit(waitMilliseconds);
    const int count = Win32().select(0, reading, writing, nullptr, &limit);
    if (count == SOCKET_ERROR) {
        return -1;
    }
    KeepReady(readable, count > 0 ? reading : nullptr);
    KeepReady(writable, count > 0 ? writing : nullptr);
    return static_cast<int32_t>(readable.count + writable.count);
}

// Non-blocking, so that no send or receive on a client waits; a connection
// that cannot be made so is refused. A small send buffer, so that output a
// client does not take waits in the device's queue. Keepalive lets the
// system notice a client whose machine vanished; Windows Sockets 1.1 offers
// no way to set its times. A refused option changes nothing else, so it is
// ignored.
SocketHandle AcceptClient(SocketHandle listener) {
    const SocketHandle client = Win32().accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
        return INVALID_SOCKET;
    }
    u_long on = 1;
    if (Win32().ioctlsocket(client, FIONBIO, &on) != 0) {
        const int error = Win32().wsaGetLastError();
        Win32().closesocket(client);
        Fail(error);
        return INVALID_SOCKET;
    }
    Win32().setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kClientSendBufferSize),
                       sizeof kClientSendBufferSize);
    const BOOL keepalive = TRUE;
    Win32().setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keepalive), sizeof keepalive);
    return client;
}

namespace {

// A recv on a non-blocking connection, as ReceiveAvailable reports it.
int32_t TakeAvailable(SocketHandle socket, uint8_t* buffer, int32_t length, int flags) {
    const int received = Win32().recv(socket, reinterpret_cast<char*>(buffer), length, flags);
    if (received == 0) {
        return Fail(kWsaDisconnected);
    }
    if (received != SOCKET_ERROR) {
        return received;
    }
    return Win32().wsaGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

}  // namespace

int32_t ReceiveAvailable(SocketHandle socket, uint8_t* buffer, int32_t length) {
    return TakeAvailable(socket, buffer, length, 0);
}

int32_t PeekAvailable(SocketHandle socket, uint8_t* buffer, int32_t length) {
    return TakeAvailable(socket, buffer, length, MSG_PEEK);
}

int32_t SendAvailable(SocketHandle socket, const uint8_t* data, int32_t length) {
    const int taken = Win32().send(socket, reinterpret_cast<const char*>(data), length, 0);
    if (taken != SOCKET_ERROR) {
        return taken;
    }
    return Win32().wsaGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void CloseSocket(SocketHandle socket) { Win32().closesocket(socket); }

bool ConnectionEnded(SocketHandle socket) {
    SocketSet looked;
    AddToSocketSet(looked, socket);
    if (SelectReadable(looked) != 1) {
        return false;
    }
    char next = 0;
    const int peeked = Win32().recv(socket, &next, 1, MSG_PEEK);  // readable: does not block
    return peeked == 0 || peeked == SOCKET_ERROR;
}

void* ResizeHeapBlock(void* block, size_t bytes) { return Win32().realloc(block, bytes); }

void FreeHeapBlock(void* block) { Win32().free(block); }

}  // namespace kelmor::platform
