// The socket library as the TCP terminal device needs it: Winsock 1.1
// behaviour on every platform, errors reported as Winsock numbers. Each
// platform folder implements this in sockets.cpp; nothing else in the library
// talks to the network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform_traits.h"  // SocketHandle, kInvalidSocket

namespace kelmor::platform {

// Winsock error numbers, as LastSocketError reports them everywhere.
inline constexpr int32_t kWsaInterrupted = 10004;
inline constexpr int32_t kWsaBadHandle = 10009;
inline constexpr int32_t kWsaAccessDenied = 10013;
inline constexpr int32_t kWsaFault = 10014;
inline constexpr int32_t kWsaInvalidArgument = 10022;
inline constexpr int32_t kWsaTooManySockets = 10024;
inline constexpr int32_t kWsaWouldBlock = 10035;
inline constexpr int32_t kWsaNotSocket = 10038;
inline constexpr int32_t kWsaProtocolNotSupported = 10043;
inline constexpr int32_t kWsaOperationNotSupported = 10045;
inline constexpr int32_t kWsaFamilyNotSupported = 10047;
inline constexpr int32_t kWsaAddressInUse = 10048;
inline constexpr int32_t kWsaAddressNotAvailable = 10049;
inline constexpr int32_t kWsaNetworkDown = 10050;
inline constexpr int32_t kWsaNetworkUnreachable = 10051;
inline constexpr int32_t kWsaConnectionAborted = 10053;
inline constexpr int32_t kWsaConnectionReset = 10054;
inline constexpr int32_t kWsaNoBuffers = 10055;
inline constexpr int32_t kWsaNotConnected = 10057;
inline constexpr int32_t kWsaShutDown = 10058;
inline constexpr int32_t kWsaTimedOut = 10060;
inline constexpr int32_t kWsaConnectionRefused = 10061;
inline constexpr int32_t kWsaHostUnreachable = 10065;
inline constexpr int32_t kWsaDisconnected = 10101;
inline constexpr int32_t kWsaSystemCallFailure = 10107;

// The socket library version the device asks for: 1.1.
inline constexpr uint16_t kSocketsVersion = 0x0101;

// Starts the socket library for the calling task; 0, or the error number.
// Never shut down again.
int32_t StartSockets();

// The error of the calling thread's last failed socket call.
int32_t LastSocketError();

// A TCP stream socket over IPv4, or kInvalidSocket.
SocketHandle OpenTcpSocket();

// The IPv4 address that stands for every local address.
inline constexpr uint32_t kEveryLocalAddress = 0;

// Binds to port on one local IPv4 address (host byte order), or on every one
// (kEveryLocalAddress); 0, or -1 with the error set. An address this machine
// does not have is refused (kWsaAddressNotAvailable). A port held only by
// connections lingering after a close can be bound again; one held by a live
// listener, or by a socket bound to it a moment earlier, cannot
// (kWsaAddressInUse), and the socket can then try another port.
int32_t BindToAddress(SocketHandle socket, uint32_t ipv4, uint16_t port);

// Makes a bound socket accept connections, queueing up to backlog of them.
int32_t ListenForClients(SocketHandle socket, int32_t backlog);

// A set of sockets to look at for readiness, with the Winsock fd_set
// semantics: at most kSocketSetSize sockets, each at most once.
inline constexpr uint32_t kSocketSetSize = 64;

struct SocketSet {
    uint32_t count = 0;
    SocketHandle sockets[kSocketSetSize] = {};
};

// False (and the set unchanged) when the set is full.
inline bool AddToSocketSet(SocketSet& set, SocketHandle socket) {
    for (uint32_t i = 0; i < set.count; ++i) {
        if (set.sockets[i] == socket) {
            return true;
        }
    }
    if (set.count >= kSocketSetSize) {
        return false;
    }
    set.sockets[set.count++] = socket;
    return true;
}

inline bool IsInSocketSet(const SocketSet& set, SocketHandle socket) {
    for (uint32_t i = 0; i < set.count; ++i) {
        if (set.sockets[i] == socket) {
            return true;
        }
    }
    return false;
}

// Looks at which sockets of readable can be read without blocking (input, a
// closed or failed connection, or a waiting connection on a listener) and
// which of writable can take output (or have failed, which the next send
// reports), waiting at most waitMilliseconds for the first of them. Leaves
// only the ready ones in each set and returns how many in all, 0 when the
// time ran out; -1 with the error set on failure (both sets empty, or a
// socket that is not one), the sets then undefined. One system call for both.
int32_t LookAtSockets(SocketSet& readable, SocketSet& writable, uint32_t waitMilliseconds);

// The same look at one set to read, without waiting.
inline int32_t SelectReadable(SocketSet& set) {
    SocketSet none;
    return LookAtSockets(set, none, 0);
}

// The same look at one set to write to.
inline int32_t SelectWritable(SocketSet& set, uint32_t waitMilliseconds) {
    SocketSet none;
    return LookAtSockets(none, set, waitMilliseconds);
}

// The system's send buffer of an accepted connection. Left to itself the
// system lets a client that reads nothing hold megabytes of output; this
// much keeps what it holds small, so that what a client has not taken waits
// in the port's own queue, where it is counted and bounded.
inline constexpr int32_t kClientSendBufferSize = 64 * 1024;

// POSIX: the descriptors a TCP port leaves free for the rest of the process
// (a file port's next open, say), under its soft RLIMIT_NOFILE.
inline constexpr uint32_t kDescriptorReserve = 64;

// Takes one waiting connection, or kInvalidSocket with the error set. The
// connection never blocks: receives and sends on it take what is there and
// return. A connection that could not be made so is closed and refused. Its
// send buffer is kClientSendBufferSize (where the system refuses, it keeps
// its own).
// POSIX: a connection that would leave the process fewer than
// kDescriptorReserve free descriptors is closed at once and refused
// (kWsaTooManySockets), so clients cannot take the descriptors every other
// port needs.
// Keepalive watches the connection, so one whose peer vanished without
// closing (a pulled cable, a host switched off) fails with kWsaTimedOut
// while nobody writes to it, and reads, ConnectionEnded and sends then see
// it ended:
// - POSIX: after 60 s without a segment from the peer, a probe every 10 s;
//   the third unanswered probe ends it, about 90 s after the peer's last;
//   output that stays unacknowledged as long ends it too.
// - Windows: SO_KEEPALIVE only, as Winsock 1.1 sets no times, so the
//   system's times apply (two hours of silence by default before the first
//   probe).
// A keepalive option that cannot be set is ignored: the connection is
// served all the same, only not watched.
SocketHandle AcceptClient(SocketHandle listener);

// Takes up to length bytes that have come, without waiting. Returns the
// count, 0 when nothing has come yet, or -1 when the connection ended: the
// peer closed it (kWsaDisconnected) or it failed (its error).
int32_t ReceiveAvailable(SocketHandle socket, uint8_t* buffer, int32_t length);

// The same, but leaves the bytes on the connection for the next receive.
int32_t PeekAvailable(SocketHandle socket, uint8_t* buffer, int32_t length);

// Hands the connection as many of length bytes as it takes at once, without
// waiting and without ever raising a signal. Returns the count taken, 0 when
// it has no room now, or -1 with the error set when it failed.
int32_t SendAvailable(SocketHandle socket, const uint8_t* data, int32_t length);

void CloseSocket(SocketHandle socket);

// True when a connection has failed (keepalive gave up on its peer, say), or
// when the peer closed it and nothing is left unread; looks without waiting
// and takes nothing.
bool ConnectionEnded(SocketHandle socket);

}  // namespace kelmor::platform
