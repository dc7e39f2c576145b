// Winsock 1.1 behaviour over BSD sockets. Readiness uses poll(2), so a
// descriptor number of any size works (an fd_set ends at 1024); sends never
// raise SIGPIPE; an interrupted call is made again.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/sockets.h"
#include "socket_calls.h"

namespace kelmor::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

int32_t NoStartupNeeded(uint16_t) { return 0; }

int GetDescriptorLimit(rlimit* limit) { return ::getrlimit(RLIMIT_NOFILE, limit); }

constexpr SocketCalls kSystemCalls = {
    &NoStartupNeeded, &::socket,  &::setsockopt, &::bind, &::listen,  &::dup3,
    &::poll,          &::accept4, &::recv,       &::send, &::close,   &::realloc,
    &::free,          &GetDescriptorLimit,
};

std::atomic<const SocketCalls*> activeCalls{&kSystemCalls};

const SocketCalls& Calls() { return *activeCalls.load(std::memory_order_acquire); }

std::atomic<const KeepaliveTimes*> keepaliveTimes{&kKeepaliveTimes};

// Has the kernel probe a silent peer, so that a connection whose peer
// vanished without closing ends (and reads, writes and the table growth see
// it ended) within about idle + interval x probes. A connection whose
// options cannot be set is still served, only not watched.
void KeepAlive(int fd) {
    const KeepaliveTimes& times = *keepaliveTimes.load(std::memory_order_acquire);
    const int on = 1;
    Calls().setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    Calls().setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &times.idleSeconds, sizeof times.idleSeconds);
    Calls().setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &times.intervalSeconds, sizeof times.intervalSeconds);
    Calls().setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &times.probes, sizeof times.probes);
    // Keepalive stops probing while sent data waits for its acknowledgement,
    // and resending alone would keep such a connection for a quarter of an
    // hour: give up on unacknowledged data after the same time.
    const unsigned givesUpAfterMs =
        static_cast<unsigned>(times.idleSeconds + times.intervalSeconds * times.probes) * 1000u;
    Calls().setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &givesUpAfterMs, sizeof givesUpAfterMs);
}

// Winsock keeps the last error per thread, and so do we.
thread_local int32_t lastError = 0;

int32_t Fail(int32_t winsockError) {
    lastError = winsockError;
    return -1;
}

int32_t FailFromErrno() { return Fail(WinsockError(errno)); }

// Milliseconds from now until deadline, rounded up, for poll's time limit.
int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto rounded = std::chrono::ceil<Milliseconds>(left).count();
    return rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
}

}  // namespace

const SocketCalls& SystemSocketCalls() { return kSystemCalls; }

void UseSocketCalls(const SocketCalls* calls) {
    activeCalls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

void UseKeepaliveTimes(const KeepaliveTimes* times) {
    keepaliveTimes.store(times != nullptr ? times : &kKeepaliveTimes, std::memory_order_release);
}

int32_t WinsockError(int errnoValue) {
    switch (errnoValue) {
        case EINTR: return kWsaInterrupted;
        case EBADF: return kWsaBadHandle;
        case EACCES:
        case EPERM: return kWsaAccessDenied;
        case EFAULT: return kWsaFault;
        case EINVAL: return kWsaInvalidArgument;
        case EMFILE:
        case ENFILE: return kWsaTooManySockets;
        case EAGAIN: return kWsaWouldBlock;
        case ENOTSOCK: return kWsaNotSocket;
        case EPROTONOSUPPORT: return kWsaProtocolNotSupported;
        case EOPNOTSUPP: return kWsaOperationNotSupported;
        case EAFNOSUPPORT: return kWsaFamilyNotSupported;
        case EADDRINUSE: return kWsaAddressInUse;
        case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
        case ENETDOWN: return kWsaNetworkDown;
        case ENETUNREACH: return kWsaNetworkUnreachable;
        case ECONNABORTED: return kWsaConnectionAborted;
        case ECONNRESET:
        case EPIPE: return kWsaConnectionReset;
        case ENOBUFS:
        case ENOMEM: return kWsaNoBuffers;
        case ENOTCONN: return kWsaNotConnected;
        case ESHUTDOWN: return kWsaShutDown;
        case ETIMEDOUT: return kWsaTimedOut;
        case ECONNREFUSED: return kWsaConnectionRefused;
        case EHOSTUNREACH: return kWsaHostUnreachable;
        default: return kWsaSystemCallFailure;
    }
}

int32_t StartSockets() {
    const int32_t result = Calls().startup(kSocketsVersion);
    if (result != 0) {
        lastError = result;  // the library's start reports its error itself
    }
    return result;
}

int32_t LastSocketError() { return lastError; }

SocketHandle OpenTcpSocket() {
    const int fd = Calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        FailFromErrno();
        return kInvalidSocket;
    }
    return fd;
}

int32_t BindToAddress(SocketHandle socket, uint32_t ipv4, uint16_t port) {
    // Lets a restarted host have its port back while the old connections sit
    // in TIME_WAIT, as Windows does by default; a live listener still holds
    // its port against us.
    const int on = 1;
    if (Calls().setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return FailFromErrno();
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipv4);
    address.sin_port = htons(port);
    // Two port tasks binding the same free port at once could otherwise both
    // lose it (each listen fails against the other's bind) and both move on.
    static std::mutex claiming;
    std::lock_guard claim(claiming);
    if (Calls().bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return FailFromErrno();
    }
    // With SO_REUSEADDR two sockets may both bind a port until one of them
    // listens, and then the other's listen fails: two port tasks starting at
    // once would both think they had 9100. Listening at once settles who owns
    // the port here, where Winsock settles it; the loser gets a fresh socket
    // under the same handle, so it can go on to the next port.
    if (Calls().listen(socket, 1) != 0) {
        const int32_t error = WinsockError(errno);
        const int fresh = Calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fresh >= 0) {
            Calls().dup3(fresh, socket, O_CLOEXEC);
            Calls().close(fresh);
        }
        return Fail(error);
    }
    return 0;
}

int32_t ListenForClients(SocketHandle socket, int32_t backlog) {
    return Calls().listen(socket, backlog) == 0 ? 0 : FailFromErrno();
}

namespace {

// Keeps in set the sockets of watched whose revents show them ready for
// events (or in error, or hung up); false when one was not a descriptor.
bool KeepReady(SocketSet& set, const pollfd* watched, short events) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set.count; ++i) {
        if ((watched[i].revents & POLLNVAL) != 0) {
            return false;
        }
        if ((watched[i].revents & (events | POLLHUP | POLLERR)) != 0) {
            set.sockets[kept++] = watched[i].fd;
        }
    }
    set.count = kept;
    return true;
}

// How many descriptors to look at with one poll while counting free ones.
constexpr int kDescriptorsPerLook = 256;

// Whether kDescriptorReserve descriptors stay free under the soft limit now
// that fd is taken. accept takes the lowest free descriptor, so every one
// below fd is in use; poll reports each closed one above it as POLLNVAL, one
// look at a few hundred at a time until enough are found.
bool LeavesDescriptorReserve(int fd) {
    rlimit limit{};
    if (Calls().getDescriptorLimit(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;  // nothing known to protect
    }
    const auto softLimit = static_cast<int64_t>(limit.rlim_cur);
    uint32_t free = 0;
    pollfd looked[kDescriptorsPerLook];
    for (int64_t first = int64_t{fd} + 1; first < softLimit && free < kDescriptorReserve;
         first += kDescriptorsPerLook) {
        const auto count = static_cast<nfds_t>(std::min<int64_t>(kDescriptorsPerLook, softLimit - first));
        for (nfds_t i = 0; i < count; ++i) {
            looked[i] = {static_cast<int>(first + static_cast<int64_t>(i)), 0, 0};
        }
        int looks = 0;
        while ((looks = Calls().poll(looked, count, 0)) < 0 && errno == EINTR) {
        }
        if (looks < 0) {
            return true;  // cannot tell; the connection is served
        }
        for (nfds_t i = 0; i < count; ++i) {
            free += (looked[i].revents & POLLNVAL) != 0 ? 1 : 0;
        }
    }
    return free >= kDescriptorReserve;
}

}  // namespace

int32_t LookAtSockets(SocketSet& readable, SocketSet& writable, uint32_t waitMilliseconds) {
    const uint32_t count = readable.count + writable.count;
    if (count == 0 || readable.count > kSocketSetSize || writable.count > kSocketSetSize) {
        return Fail(kWsaInvalidArgument);
    }
    pollfd watched[2 * kSocketSetSize];
    for (uint32_t i = 0; i < count; ++i) {
        const bool reading = i < readable.count;
        const SocketHandle socket = reading ? readable.sockets[i] : writable.sockets[i - readable.count];
        if (socket < 0) {
            return Fail(kWsaNotSocket);  // poll would silently skip it
        }
        watched[i] = {socket, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    }
    const auto deadline = Clock::now() + Milliseconds(std::min<uint32_t>(waitMilliseconds, INT_MAX));
    int ready = 0;
    while ((ready = Calls().poll(watched, count, MillisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
        return FailFromErrno();
    }
    if (!KeepReady(writable, watched + readable.count, POLLOUT) || !KeepReady(readable, watched, POLLIN)) {
        return Fail(kWsaNotSocket);
    }
    return static_cast<int32_t>(readable.count + writable.count);
}

SocketHandle AcceptClient(SocketHandle listener) {
    for (;;) {
        const int fd = Calls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0 && !LeavesDescriptorReserve(fd)) {
            Calls().close(fd);
            Fail(kWsaTooManySockets);
            return kInvalidSocket;
        }
        if (fd >= 0) {
            Calls().setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kClientSendBufferSize, sizeof kClientSendBufferSize);
            KeepAlive(fd);
            return fd;
        }
        if (errno != EINTR) {
            FailFromErrno();
            return kInvalidSocket;
        }
    }
}

// recv or send without waiting: the count, or -1 with the error set, an
// interrupted call made again.
template <typename Call>
int32_t WithoutWaiting(Call call) {
    for (;;) {
        const ssize_t done = call();
        if (done >= 0) {
            return static_cast<int32_t>(done);
        }
        if (errno != EINTR) {
            return FailFromErrno();
        }
    }
}

namespace {

// A recv without waiting, as ReceiveAvailable reports it.
int32_t TakeAvailable(SocketHandle socket, uint8_t* buffer, int32_t length, int flags) {
    const int32_t received = WithoutWaiting(
        [&] { return Calls().recv(socket, buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT); });
    if (received == 0) {
        return Fail(kWsaDisconnected);
    }
    return received < 0 && lastError == kWsaWouldBlock ? 0 : received;
}

}  // namespace

int32_t ReceiveAvailable(SocketHandle socket, uint8_t* buffer, int32_t length) {
    return TakeAvailable(socket, buffer, length, 0);
}

int32_t PeekAvailable(SocketHandle socket, uint8_t* buffer, int32_t length) {
    return TakeAvailable(socket, buffer, length, MSG_PEEK);
}

int32_t SendAvailable(SocketHandle socket, const uint8_t* data, int32_t length) {
    const int32_t taken = WithoutWaiting(
        [&] { return Calls().send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT); });
    return taken < 0 && lastError == kWsaWouldBlock ? 0 : taken;
}

void CloseSocket(SocketHandle socket) {
    // Not repeated on EINTR: Linux has released the descriptor either way.
    Calls().close(socket);
}

bool ConnectionEnded(SocketHandle socket) {
    pollfd watched{socket, POLLIN, 0};
    if (Calls().poll(&watched, 1, 0) != 1) {
        return false;
    }
    if ((watched.revents & (POLLERR | POLLNVAL)) != 0) {
        return true;
    }
    uint8_t next = 0;
    const ssize_t peeked = Calls().recv(socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void* ResizeHeapBlock(void* block, size_t bytes) { return Calls().realloc(block, bytes); }

void FreeHeapBlock(void* block) { Calls().free(block); }

}  // namespace kelmor::platform
