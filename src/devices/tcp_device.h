#pragma once

#include <cstdint>
#include <optional>

#include "devices/port_device.h"
#include "devices/terminal_client.h"
#include "platform/platform.h"
#include "platform/sockets.h"

// A port served as a small TCP terminal on the first free port 9100..9199
// of every local address, or of the one configured: login exchange, one
// input byte at a time, output to every client. The port task never waits
// on a client: each login advances as its answers arrive, and each client's
// output waits in its own queue for as long as it takes none.
class TcpDevice final : public PortDevice {
public:
    static constexpr uint32_t kLoginAnswerLimitMs = 10000;  // per prompt; then the next step anyway
    static constexpr uint32_t kStallLimitMs = 5000;         // output waiting, none taken: dropped
    static constexpr uint32_t kEscapeTailLimitMs = 200;     // the five bytes after 0x8F; then 0x8F alone
    static constexpr uint32_t kDismountDrainMs = 1000;      // for every queue at once
    // Connections one Poll takes in, and failed accepts it puts up with,
    // before it leaves the rest to the next call.
    static constexpr int kAcceptsPerPoll = 8;
    static constexpr int kFailedAcceptLimit = 64;

    void Start();

    void Open() override {}
    // Takes in waiting connections (at most kAcceptsPerPoll) and sends each
    // its first prompt, advances the logins whose answers came or whose time
    // ran out, and hands the queued output on as the clients take it; false
    // when a connection was waiting.
    bool Poll() override;
    // At most one input byte, from the logged-in client with the lowest
    // index that has one ready: an escape byte waits (in later calls) for
    // the five bytes after it, and then gives the byte they name.
    void Read(uint8_t* buffer, uint16_t* count) override;
    void Write(const uint8_t* data, uint16_t length) override;
    void Close() override {}
    // Gives the clients at most kDismountDrainMs to take their queued
    // output, then closes every connection and the listener.
    void Dismount() override;

    int32_t SendLoginNotice();

    // Frees the entries of logged-in clients whose connections ended while
    // nobody read or wrote, so that the table grows only with clients still
    // there; the lowest freed index, or clientCount when none was.
    uint32_t FreeEndedEntries();

    // The local IPv4 address (host byte order) the listener binds to, set
    // before Start; none when the configured one is no address at all, and
    // then the port listens nowhere rather than everywhere.
    std::optional<uint32_t> listenAddress = kelmor::platform::kEveryLocalAddress;
    // The most clients served at once, set before Start; 0 for no limit.
    uint32_t maxClients = 0;
    kelmor::platform::SocketHandle listenSocket = kelmor::platform::kInvalidSocket;
    uint32_t clientCount = 0;
    TerminalClient* clients = nullptr;  // general-purpose heap; an entry without a socket is free

private:
    bool TakeWaitingConnections();
    void Admit(kelmor::platform::SocketHandle socket);
    bool AtClientLimit();
    uint32_t LiveClients() const;
    // The entry for a new connection, for the caller to fill in; when the
    // table cannot grow, the connection is closed and the result is null.
    TerminalClient* TakeEntry(kelmor::platform::SocketHandle socket);
    template <typename Matches, typename Look, typename Act>
    void LookAtClients(Matches matches, Look look, Act act);
    void AdvanceLogins();
    void TakeAnswers(TerminalClient& client);
    void NextLoginStep(TerminalClient& client);
    bool ReadFrom(TerminalClient& client, bool readable, uint8_t& byte);
    bool Deliver(TerminalClient& client, const uint8_t* data, uint32_t length);
    void FlushQueues();
    void DrainQueues();
    void Drop(TerminalClient& client);
};
