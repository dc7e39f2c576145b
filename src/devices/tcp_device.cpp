#include "devices/tcp_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "devices/controller_login.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace {

namespace net = kelmor::platform;
using net::kInvalidSocket;
using net::SocketHandle;
using Clock = TerminalClient::Clock;

constexpr uint16_t kFirstPort = 9100;
constexpr uint16_t kPortLimit = 9200;  // first port not tried
constexpr int32_t kBacklog = 10;
constexpr size_t kFunctionTextSize = 21;  // the longest name has 20 characters

constexpr auto kDismountDrain = std::chrono::milliseconds(TcpDevice::kDismountDrainMs);
constexpr auto kHoldLimit = std::chrono::milliseconds(TerminalClient::kHoldLimitMs);
// How long one wait of the dismount's drain lasts at most, so that clients
// beyond the first set of 64 get their turn too.
constexpr auto kDrainLook = std::chrono::milliseconds(50);

constexpr const char kPortBusy[] = "Port busy\r\n";

// Binds the listener to the first port from kFirstPort that no one else
// holds; any other refusal, such as an address this machine does not have,
// ends the search.
bool BindFirstFreePort(SocketHandle listener, uint32_t address, uint16_t& port) {
    for (port = kFirstPort; port < kPortLimit; ++port) {
        if (net::BindToAddress(listener, address, port) == 0) {
            net::ListenForClients(listener, kBacklog);
            return true;
        }
        if (net::LastSocketError() != net::kWsaAddressInUse) {
            return false;
        }
    }
    return false;
}

// Whether a connection waits on the listener; looks without waiting, and a
// failed look finds none.
bool ConnectionWaiting(SocketHandle listener) {
    net::SocketSet waiting;
    net::AddToSocketSet(waiting, listener);
    return net::SelectReadable(waiting) > 0;
}

// Milliseconds from now until then, rounded up; 0 once it has passed.
uint32_t MillisecondsUntil(Clock::time_point then) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// What a look asks of a client: whether it may be read, whether it may take output.
struct Interest {
    bool read = false;
    bool write = false;
};

}  // namespace

TcpDevice::~TcpDevice() {
    for (uint32_t i = 0; i < clientCount; ++i) {
        clients[i].output.Release();
    }
    if (clients != nullptr) {
        net::FreeHeapBlock(clients);
    }
}

void TcpDevice::Start() {
    if (const int32_t result = net::StartSockets(); result != 0) {
        std::printf("[KELMOR] WSAStartup error 0x%x, 0x%x\n", static_cast<unsigned>(result),
                    static_cast<unsigned>(net::LastSocketError()));
        std::fflush(stdout);
        return;
    }
    listenSocket = net::OpenTcpSocket();
    if (listenSocket == kInvalidSocket) {
        return;
    }
    uint16_t port = kFirstPort;
    const bool bound = listenAddress && BindFirstFreePort(listenSocket, *listenAddress, port);
    if (!bound) {
        net::CloseSocket(listenSocket);
        listenSocket = kInvalidSocket;
        rt_console_printf("[KELMOR] Can't bind to any available ports\n");
        return;
    }
    rt_console_printf("[KELMOR] Ready for connections at %d\n", port);

    char functionText[kFunctionTextSize];
    std::strcpy(functionText, PortFunctionName(name[1] - '0'));
    rt_announce_service(service, functionText, 1, port);
}

int32_t TcpDevice::SendLoginNotice() { return ::SendLoginNotice(); }

uint32_t TcpDevice::FreeEndedEntries() {
    uint32_t firstFreed = clientCount;
    for (uint32_t i = 0; i < clientCount; ++i) {
        // A login under way goes on to its end, prompts and notice, even
        // when the client left.
        if (clients[i].LoggedIn() && net::ConnectionEnded(clients[i].socket)) {
            clients[i].Drop();
        }
        if (clients[i].Free()) {
            firstFreed = std::min(firstFreed, i);
        }
    }
    return firstFreed;
}

bool TcpDevice::Poll() {
    const bool connectionWaiting = TakeWaitingConnections();
    ServeClients(Clock::now());
    return !connectionWaiting;
}

// Whether a connection was waiting. Takes in at most kAcceptsPerPoll, and
// looks again before each accept, so that one that vanished meanwhile cannot
// leave the task blocked in accept. A connection that accept refuses (out of
// descriptors, say) stays queued for a later Poll.
bool TcpDevice::TakeWaitingConnections() {
    if (!ConnectionWaiting(listenSocket)) {
        return false;
    }
    int taken = 0;
    int failed = 0;
    do {
        if (const SocketHandle client = net::AcceptClient(listenSocket); client != kInvalidSocket) {
            Admit(client);
            ++taken;
        } else {
            ++failed;
        }
    } while (taken < kAcceptsPerPoll && failed < kFailedAcceptLimit && ConnectionWaiting(listenSocket));
    return true;
}

void TcpDevice::Admit(SocketHandle socket) {
    if (AtClientLimit()) {
        net::SendAvailable(socket, reinterpret_cast<const uint8_t*>(kPortBusy), sizeof kPortBusy - 1);
        net::CloseSocket(socket);
        return;
    }
    if (TerminalClient* client = TakeEntry(socket); client != nullptr) {
        client->Begin(socket);
    }
}

// A client that left unnoticed, logged in or not, makes room before a
// newcomer is turned away; one that left during its login has it ended
// first, as the next pass would have.
bool TcpDevice::AtClientLimit() {
    if (maxClients == 0 || LiveClients() < maxClients) {
        return false;
    }
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].LoggingIn() && net::ConnectionEnded(clients[i].socket)) {
            clients[i].AdvanceLogin(true);
        }
    }
    FreeEndedEntries();
    return LiveClients() >= maxClients;
}

uint32_t TcpDevice::LiveClients() const {
    return static_cast<uint32_t>(
        std::count_if(clients, clients + clientCount, [](const TerminalClient& client) { return client.Connected(); }));
}

TerminalClient* TcpDevice::TakeEntry(SocketHandle socket) {
    uint32_t entry = 0;
    while (entry < clientCount && !clients[entry].Free()) {
        ++entry;
    }
    if (entry == clientCount) {
        entry = FreeEndedEntries();
    }
    if (entry == clientCount) {
        void* grown = net::ResizeHeapBlock(clients, (static_cast<size_t>(clientCount) + 1) * sizeof *clients);
        if (grown == nullptr) {
            net::CloseSocket(socket);
            return nullptr;
        }
        clients = static_cast<TerminalClient*>(grown);
        ++clientCount;
    }
    return &clients[entry];
}

// The one look at the clients that serves them: login answers that came
// are taken and logins whose prompt went unanswered too long moved on;
// queued output is handed on to the clients with room for it, and those
// whose output has waited the stall limit with nothing taken are dropped.
// The clients are looked at 64 of each kind at a time, with one call per
// set whatever their number, each waiting until the time given at most for
// one of them to be ready. Nothing is known of a failed look: every client
// counts as not ready.
void TcpDevice::ServeClients(Clock::time_point until) {
    const auto wants = [](const TerminalClient& client) {
        return Interest{client.LoggingIn(), client.LoggedIn() && !client.output.Empty()};
    };
    uint32_t next = 0;
    while (next < clientCount) {
        const uint32_t first = next;
        net::SocketSet readable;
        net::SocketSet writable;
        for (; next < clientCount && readable.count < net::kSocketSetSize && writable.count < net::kSocketSetSize;
             ++next) {
            const Interest interest = wants(clients[next]);
            if (interest.read) {
                net::AddToSocketSet(readable, clients[next].socket);
            }
            if (interest.write) {
                net::AddToSocketSet(writable, clients[next].socket);
            }
        }
        if (readable.count + writable.count == 0 ||
            net::LookAtSockets(readable, writable, MillisecondsUntil(until)) < 0) {
            readable.count = 0;
            writable.count = 0;
        }
        const auto now = Clock::now();
        for (uint32_t i = first; i < next; ++i) {
            const Interest interest = wants(clients[i]);
            TerminalClient& client = clients[i];
            bool handOn = interest.write && net::IsInSocketSet(writable, client.socket);
            if (interest.read) {
                client.AdvanceLogin(net::IsInSocketSet(readable, client.socket));
                handOn = client.LoggedIn();  // what waited for its login goes at once
            }
            if (handOn ? !client.HandOn(now) : interest.write && client.Stalled(now)) {
                client.Drop();
            }
        }
    }
}

void TcpDevice::Read(uint8_t* buffer, uint16_t* count) {
    net::SocketSet readable;
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].LoggedIn() && !net::AddToSocketSet(readable, clients[i].socket)) {
            break;  // a set holds 64; the clients after them wait
        }
    }
    *count = 0;
    // One client needs no look: its receive that never waits is one. Nothing
    // is known of a failed look, so nobody is read; but input taken before
    // is delivered, and an escape whose time ran out, or whose client left,
    // is settled all the same.
    if (readable.count == 0 || (readable.count > 1 && net::SelectReadable(readable) < 0)) {
        readable.count = 0;
    }
    const bool inputHeld = std::any_of(clients, clients + clientCount,
                                       [](const TerminalClient& client) { return client.HoldsInput(); });
    if (readable.count == 0 && !inputHeld) {
        return;
    }
    for (uint32_t i = 0; i < clientCount && *count == 0; ++i) {
        TerminalClient& client = clients[i];
        if (client.GivesInput() && client.TakeInput(net::IsInSocketSet(readable, client.socket), buffer[0])) {
            *count = 1;
        }
    }
}

void TcpDevice::Write(const uint8_t* data, uint16_t length) {
    const auto now = Clock::now();
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].Connected() && !Deliver(clients[i], data, length, now)) {
            clients[i].Drop();
        }
    }
    WaitForReaders(now);
}

// Offers the client what waits for it and then data, and queues the rest
// within the port's budget; false when the client is to be dropped: its
// connection failed, its output stalled, or its queue would overflow.
bool TcpDevice::Deliver(TerminalClient& client, const uint8_t* data, uint32_t length, Clock::time_point now) {
    const int32_t left = client.Offer(data, length, now);
    if (left <= 0) {
        return left == 0;
    }
    const auto rest = static_cast<uint32_t>(left);
    return MakeRoom(client, client.output.GrowthFor(rest)) && client.Queue(data + length - rest, rest, now);
}

// Keeps what the port's queues hold within queueBudget once the growing
// client's queue has grown by growth: drops the clients furthest behind
// until it fits. False when the growing client is itself the one furthest
// behind.
bool TcpDevice::MakeRoom(TerminalClient& growing, uint32_t growth) {
    if (growth == 0) {
        return true;
    }
    uint32_t held = QueuesHold();
    while (held + growth > queueBudget) {
        TerminalClient* furthest = FurthestBehind();
        if (furthest == nullptr || furthest == &growing) {
            return false;
        }
        held -= furthest->output.capacity;
        furthest->Drop();
    }
    return true;
}

uint32_t TcpDevice::QueuesHold() const {
    uint32_t held = 0;
    for (uint32_t i = 0; i < clientCount; ++i) {
        held += clients[i].output.capacity;
    }
    return held;
}

// The client with the most output waiting; the first of them on a tie.
TerminalClient* TcpDevice::FurthestBehind() {
    TerminalClient* furthest = nullptr;
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].Connected() && (furthest == nullptr || clients[i].output.size > furthest->output.size)) {
            furthest = &clients[i];
        }
    }
    return furthest;
}

// Holds the write's answer while a client worth waiting for is over the high
// mark, at most kHoldLimit; meanwhile the terminal goes on: newcomers are
// taken in, logins advance and output is handed on.
void TcpDevice::WaitForReaders(Clock::time_point now) {
    const auto deadline = now + kHoldLimit;
    while (AnyWorthWaitingFor(now) && now < deadline) {
        TakeWaitingConnections();
        ServeClients(deadline);
        now = Clock::now();
    }
}

bool TcpDevice::AnyWorthWaitingFor(Clock::time_point now) const {
    return std::any_of(clients, clients + clientCount,
                       [now](const TerminalClient& client) { return client.WorthWaitingFor(now); });
}

// Hands on queued output until every queue is empty or the drain time is
// up, waiting on the clients' room meanwhile rather than spinning.
void TcpDevice::DrainQueues() {
    const auto deadline = Clock::now() + kDismountDrain;
    const auto anyQueued = [this] {
        return std::any_of(clients, clients + clientCount,
                           [](const TerminalClient& client) { return client.LoggedIn() && !client.output.Empty(); });
    };
    ServeClients(Clock::now());
    while (anyQueued() && Clock::now() < deadline) {
        ServeClients(std::min(deadline, Clock::now() + kDrainLook));
    }
}

void TcpDevice::Dismount() {
    DrainQueues();
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].Connected()) {
            clients[i].Drop();
        }
    }
    if (listenSocket != kInvalidSocket) {
        net::CloseSocket(listenSocket);
    }
    listenSocket = kInvalidSocket;
}
