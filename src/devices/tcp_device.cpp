#include "devices/tcp_device.h"

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/sockets.h"
#include "runtime/runtime.h"

namespace {

namespace net = kelmor::platform;
using net::SocketHandle;
using net::kInvalidSocket;

constexpr uint16_t kFirstPort = 9100;
constexpr uint16_t kPortLimit = 9200;  // first port not tried
constexpr int32_t kBacklog = 10;
constexpr uint8_t kLoginNoticeTask = 68;
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kEscapeByte = 0x8F;
constexpr int32_t kEscapeTailSize = 5;

constexpr const char kLoginPrompt[] = "login: ";
constexpr const char kPasswordPrompt[] = "password: ";

// Port-function names, by code; 0 and everything past the end have none.
constexpr const char* kPortFunctionNames[] = {
    nullptr,
    "None",
    "Teach Pendant",
    "Console/SMON",
    "Floppy",
    "Floppy",
    "Zorva (handy) file",
    "Sensor interface",
    "Host Com",
    "Printer",
    "QRB",
    "CRT",
    "factory terminal",
    "TP DEMO DISPLAY",
    "Current Position",
    "Dev port",
    "PMC device",
    "Modem",
    "PPP",
    "Modem/PPP",
    "TRQB protocol driver",
    "TRQB protocol driver",
};
constexpr int32_t kPortFunctionCount = sizeof kPortFunctionNames / sizeof kPortFunctionNames[0];
constexpr const char* kUnknownFunction = "Unknown";
constexpr size_t kFunctionTextSize = 21;  // the longest name has 20 characters

template <typename T>
T ReadAt(const void* block, int32_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof value);
    return value;
}

// The name of the function configured for the serial port whose digit is given.
const char* PortFunctionName(int32_t portDigit) {
    void* table = ReadAt<void*>(rt_global_block(kSystemBlock), kPortSetupOffset);
    void* element = nullptr;
    if (table == nullptr || rt_var_get_element(table, portDigit, &element) != 0) {
        return kUnknownFunction;
    }
    const auto code = ReadAt<int32_t>(element, kPortFunctionOffset);
    if (code <= 0 || code >= kPortFunctionCount) {
        return kUnknownFunction;
    }
    return kPortFunctionNames[code];
}

using Clock = TerminalClient::Clock;
using Step = TerminalClient::Step;
constexpr auto kLoginAnswerLimit = std::chrono::milliseconds(TcpDevice::kLoginAnswerLimitMs);
constexpr auto kStallLimit = std::chrono::milliseconds(TcpDevice::kStallLimitMs);
constexpr auto kDismountDrain = std::chrono::milliseconds(TcpDevice::kDismountDrainMs);
// How long one wait of the dismount's drain lasts at most, so that clients
// beyond the first set of 64 get their turn too.
constexpr uint32_t kDrainLookMs = 50;
constexpr int32_t kAnswerChunkSize = 256;

constexpr const char kPortBusy[] = "Port busy\r\n";

// A prompt or notice to a connection that is new, or has just answered: it
// has room, and a text it does not take is not noticed.
void SendText(SocketHandle client, const char* text) {
    net::SendAvailable(client, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)));
}

enum class Answer { Pending, Complete, ConnectionEnded };

// Throws away what came of the answer to a prompt, up to and including its
// carriage return; what follows stays for the next step, or for Read. Takes
// at most one chunk a call, so endless input cannot keep the task here.
Answer DiscardAnswer(SocketHandle client) {
    uint8_t chunk[kAnswerChunkSize];
    const int32_t peeked = net::PeekBytes(client, chunk, kAnswerChunkSize);
    if (peeked < 0 && net::LastSocketError() == net::kWsaWouldBlock) {
        return Answer::Pending;
    }
    if (peeked <= 0) {
        return Answer::ConnectionEnded;
    }
    const void* end = std::memchr(chunk, kCarriageReturn, static_cast<size_t>(peeked));
    const int32_t answered = end != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - chunk) + 1 : peeked;
    uint32_t noWait = 0;
    net::ReceiveBytes(client, chunk, answered, noWait);
    return end != nullptr ? Answer::Complete : Answer::Pending;
}

// Whether the client's output has waited the stall limit with nothing taken.
bool Stalled(const TerminalClient& client) { return Clock::now() - client.lastProgress >= kStallLimit; }

// Hands the client as much of its queue as it takes now; false when the
// connection failed, or when its output has waited the stall limit with
// nothing taken.
bool Flush(TerminalClient& client) {
    OutputQueue& output = client.output;
    while (!output.Empty()) {
        const int32_t taken = net::SendAvailable(client.socket, output.Front(), static_cast<int32_t>(output.size));
        if (taken < 0) {
            return false;
        }
        if (taken == 0) {
            return !Stalled(client);
        }
        output.Consume(static_cast<uint32_t>(taken));
        client.lastProgress = Clock::now();
    }
    return true;
}

int HexDigit(uint8_t digit) {
    const auto code = static_cast<int8_t>(digit);
    return code <= 64 ? code - 48 : code - 55;
}

// Takes what has come of the five bytes after an escape byte, without
// waiting; true once the escape is settled: all five came (the byte they
// name is delivered), the connection ended or failed, or their time ran out
// (the escape byte itself is delivered, the bytes that came are lost).
bool SettleEscape(TerminalClient& client, uint8_t& byte) {
    uint32_t noWait = 0;
    int32_t received = 1;
    while (client.escapeTailSize < kEscapeTailSize && received > 0) {
        received = net::ReceiveBytes(client.socket, client.escapeTail + client.escapeTailSize,
                                     kEscapeTailSize - client.escapeTailSize, noWait);
        client.escapeTailSize += static_cast<uint8_t>(received > 0 ? received : 0);
    }
    const bool nothingYet = received < 0 && net::LastSocketError() == net::kWsaTimedOut;
    if (client.escapeTailSize == kEscapeTailSize) {
        byte = static_cast<uint8_t>(16 * HexDigit(client.escapeTail[3]) + HexDigit(client.escapeTail[4]));
    } else if (nothingYet && Clock::now() < client.escapeDeadline) {
        return false;
    } else {
        byte = kEscapeByte;
    }
    client.escapePending = false;
    return true;
}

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

}  // namespace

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

uint32_t TcpDevice::FreeEndedEntries() {
    uint32_t firstFreed = clientCount;
    for (uint32_t i = 0; i < clientCount; ++i) {
        // A login under way ends with its notice even when the client left.
        if (clients[i].LoggedIn() && net::ConnectionEnded(clients[i].socket)) {
            Drop(clients[i]);
            firstFreed = std::min(firstFreed, i);
        }
    }
    return firstFreed;
}

bool TcpDevice::Poll() {
    const bool connectionWaiting = TakeWaitingConnections();
    AdvanceLogins();
    FlushQueues();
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
        SendText(socket, kPortBusy);
        net::CloseSocket(socket);
        return;
    }
    TerminalClient* client = TakeEntry(socket);
    if (client == nullptr) {
        return;
    }
    const auto now = Clock::now();
    *client = TerminalClient();
    client->socket = socket;
    client->promptDeadline = now + kLoginAnswerLimit;
    client->lastProgress = now;
    SendText(socket, kLoginPrompt);
}

// A client that left unnoticed makes room before a newcomer is turned away.
bool TcpDevice::AtClientLimit() {
    if (maxClients == 0 || LiveClients() < maxClients) {
        return false;
    }
    FreeEndedEntries();
    return LiveClients() >= maxClients;
}

uint32_t TcpDevice::LiveClients() const {
    uint32_t live = 0;
    for (uint32_t i = 0; i < clientCount; ++i) {
        live += clients[i].Free() ? 0 : 1;
    }
    return live;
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

// Hands each client that matches to act, with whether look (a select)
// found it ready; the clients are looked at 64 at a time, and one call per
// set, whatever their number, keeps the port's system calls few. Nothing is
// known of a failed look: every client counts as not ready.
template <typename Matches, typename Look, typename Act>
void TcpDevice::LookAtClients(Matches matches, Look look, Act act) {
    uint32_t next = 0;
    while (next < clientCount) {
        const uint32_t first = next;
        net::SocketSet ready;
        for (; next < clientCount && ready.count < net::kSocketSetSize; ++next) {
            if (matches(clients[next])) {
                net::AddToSocketSet(ready, clients[next].socket);
            }
        }
        if (ready.count == 0 || look(ready) < 0) {
            ready.count = 0;
        }
        for (uint32_t i = first; i < next; ++i) {
            if (matches(clients[i])) {
                act(clients[i], net::IsInSocketSet(ready, clients[i].socket));
            }
        }
    }
}

// Takes in the answers that came, and moves on the logins whose prompt went
// unanswered too long.
void TcpDevice::AdvanceLogins() {
    LookAtClients([](const TerminalClient& client) { return client.LoggingIn(); },
                  [](net::SocketSet& set) { return net::SelectReadable(set); },
                  [this](TerminalClient& client, bool answered) {
                      if (answered) {
                          TakeAnswers(client);
                      }
                      if (client.LoggingIn() && Clock::now() >= client.promptDeadline) {
                          NextLoginStep(client);
                      }
                  });
}

// An answer that came, or a connection that ended, moves the login on; a
// name and password that came together both do.
void TcpDevice::TakeAnswers(TerminalClient& client) {
    while (client.LoggingIn() && DiscardAnswer(client.socket) != Answer::Pending) {
        NextLoginStep(client);
    }
}

void TcpDevice::NextLoginStep(TerminalClient& client) {
    const auto now = Clock::now();
    if (client.step == Step::AwaitingName) {
        SendText(client.socket, kPasswordPrompt);
        client.step = Step::AwaitingPassword;
        client.promptDeadline = now + kLoginAnswerLimit;
        return;
    }
    client.step = Step::LoggedIn;
    client.lastProgress = now;  // its queue starts moving now
    SendLoginNotice();
}

void TcpDevice::Read(uint8_t* buffer, uint16_t* count) {
    net::SocketSet readable;
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (clients[i].LoggedIn() && !net::AddToSocketSet(readable, clients[i].socket)) {
            break;  // a set holds 64; the clients after them wait
        }
    }
    *count = 0;
    // Nothing is known of a failed look, so nobody is read; but an escape
    // whose time ran out is settled all the same.
    if (readable.count == 0 || net::SelectReadable(readable) < 0) {
        readable.count = 0;
    }
    const bool escapePending = std::any_of(clients, clients + clientCount,
                                           [](const TerminalClient& client) { return client.LoggedIn() && client.escapePending; });
    if (readable.count == 0 && !escapePending) {
        return;
    }
    for (uint32_t i = 0; i < clientCount && *count == 0; ++i) {
        TerminalClient& client = clients[i];
        if (client.LoggedIn() && ReadFrom(client, net::IsInSocketSet(readable, client.socket), buffer[0])) {
            *count = 1;
        }
    }
}

// The client's next input byte, if it has one ready: a byte that came, or
// an escape settled. A connection found closed or failed is dropped.
bool TcpDevice::ReadFrom(TerminalClient& client, bool readable, uint8_t& byte) {
    if (client.escapePending) {
        return SettleEscape(client, byte);
    }
    if (!readable) {
        return false;
    }
    uint32_t noWait = 0;
    if (net::ReceiveBytes(client.socket, &byte, 1, noWait) != 1) {
        Drop(client);
        return false;
    }
    if (byte != kEscapeByte) {
        return true;
    }
    client.escapePending = true;
    client.escapeTailSize = 0;
    client.escapeDeadline = Clock::now() + std::chrono::milliseconds(kEscapeTailLimitMs);
    return SettleEscape(client, byte);
}

void TcpDevice::Write(const uint8_t* data, uint16_t length) {
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (!clients[i].Free() && !Deliver(clients[i], data, length)) {
            Drop(clients[i]);
        }
    }
}

// Hands the client what it takes now, or queues it behind whatever waits
// already; a client still logging in gets it all queued. False when the
// client is to be dropped: its connection failed or its queue would
// overflow.
bool TcpDevice::Deliver(TerminalClient& client, const uint8_t* data, uint32_t length) {
    if (!client.LoggedIn()) {
        return client.output.Append(data, length);
    }
    if (!client.output.Empty()) {
        return client.output.Append(data, length);  // the next Poll hands it on
    }
    const int32_t taken = net::SendAvailable(client.socket, data, static_cast<int32_t>(length));
    if (taken < 0) {
        return false;
    }
    if (static_cast<uint32_t>(taken) < length) {
        client.lastProgress = Clock::now();  // the rest starts waiting now
    }
    return client.output.Append(data + taken, length - static_cast<uint32_t>(taken));
}

// Hands queued output on to the clients with room for it, and drops those
// whose output has waited the stall limit with nothing taken.
void TcpDevice::FlushQueues() {
    LookAtClients([](const TerminalClient& client) { return client.LoggedIn() && !client.output.Empty(); },
                  [](net::SocketSet& set) { return net::SelectWritable(set, 0); },
                  [this](TerminalClient& client, bool hasRoom) {
                      if (!(hasRoom ? Flush(client) : !Stalled(client))) {
                          Drop(client);
                      }
                  });
}

// Hands on queued output until every queue is empty or the drain time is
// up, waiting on the clients' room meanwhile rather than spinning.
void TcpDevice::DrainQueues() {
    const auto deadline = Clock::now() + kDismountDrain;
    for (;;) {
        FlushQueues();
        net::SocketSet waiting;
        for (uint32_t i = 0; i < clientCount && waiting.count < net::kSocketSetSize; ++i) {
            if (clients[i].LoggedIn() && !clients[i].output.Empty()) {
                net::AddToSocketSet(waiting, clients[i].socket);
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.count == 0 || left <= 0 ||
            net::SelectWritable(waiting, std::min<uint32_t>(static_cast<uint32_t>(left), kDrainLookMs)) < 0) {
            return;
        }
    }
}

void TcpDevice::Drop(TerminalClient& client) {
    net::CloseSocket(client.socket);
    client.output.Release();
    client.socket = kInvalidSocket;
}

void TcpDevice::Dismount() {
    DrainQueues();
    for (uint32_t i = 0; i < clientCount; ++i) {
        if (!clients[i].Free()) {
            Drop(clients[i]);
        }
    }
    if (listenSocket != kInvalidSocket) {
        net::CloseSocket(listenSocket);
    }
    listenSocket = kInvalidSocket;
}

int32_t TcpDevice::SendLoginNotice() {
    Packet* notice = nullptr;
    if (const int32_t created = rt_create_packet(0, &notice, 0, F_LOGIN_NOTICE); created != 0) {
        return created;
    }
    notice->link = 0;
    notice->status = 0;
    notice->param2 = 0x7FFFFFFF;
    notice->param1 = 1;
    notice->actual = 23;
    notice->param3 = ReadAt<int32_t>(rt_global_block(kSystemBlock), kLoginWordOffset);
    const int32_t sent = rt_send_packet(notice, kLoginNoticeTask, 0, SEND_NEW, reinterpret_cast<uintptr_t>(notice));
    if (sent != 0 && rt_delete_packet(notice) != 0) {
        rt_assert(__FILE__, __LINE__, 0, 0, "assert(!stat)");
    }
    return sent;
}
