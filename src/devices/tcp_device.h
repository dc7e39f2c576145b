#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "devices/port_device.h"
#include "devices/terminal_client.h"
#include "platform/sockets.h"

// A port served as a small TCP terminal on the first free port 9100..9199
// of every local address, or of the one configured: the listener and the
// table of its clients (terminal_client.h is one client's life). The port
// task never waits on a client that does not read: each login advances as
// its answers arrive, and each client's output waits in its own queue for as
// long as it takes none; a write waits briefly only for a client that is
// taking its output.
class TcpDevice final : public PortDevice {
public:
    static constexpr uint32_t kDismountDrainMs = 1000;  // for every queue at once
    // Connections one Poll takes in, and failed accepts it puts up with,
    // before it leaves the rest to the next call.
    static constexpr int kAcceptsPerPoll = 8;
    static constexpr int kFailedAcceptLimit = 64;
    // What all the port's queues may hold together; past it the client
    // furthest behind is dropped first.
    static constexpr uint32_t kQueueBudget = 32 * 1024 * 1024;

    TcpDevice() = default;
    // Only a test ever ends a device; the port task's lives as long as the
    // process.
    ~TcpDevice();
    TcpDevice(const TcpDevice&) = delete;
    TcpDevice& operator=(const TcpDevice&) = delete;

    void Start();

    void Open() override {}
    // Takes in waiting connections (at most kAcceptsPerPoll) and sends each
    // its first prompt, advances the logins whose answers came or whose time
    // ran out, and hands the queued output on as the clients take it; false
    // when a connection was waiting. The port loop calls it on every pass.
    bool Poll() override;
    // At most one input byte, from the logged-in client with the lowest
    // index that has one ready: an escape byte waits (in later calls) for
    // the five bytes after it, and then gives the byte they name.
    void Read(uint8_t* buffer, uint16_t* count) override;
    // Hands every client what waits for it and then data, queueing what it
    // does not take; then waits, at most TerminalClient::kHoldLimitMs, for
    // the clients over the high mark that are worth waiting for, serving the
    // terminal meanwhile.
    void Write(const uint8_t* data, uint16_t length) override;
    void Close() override {}
    // Gives the clients at most kDismountDrainMs to take their queued
    // output, then closes every connection and the listener.
    void Dismount() override;

    int32_t SendLoginNotice();

    // Frees the entries of logged-in clients whose connections ended while
    // nobody read or wrote, so that the table grows only with clients still
    // there; the lowest free index, or clientCount when none is free.
    uint32_t FreeEndedEntries();

    // The local IPv4 address (host byte order) the listener binds to, set
    // before Start; none when the configured one is no address at all, and
    // then the port listens nowhere rather than everywhere.
    std::optional<uint32_t> listenAddress = kelmor::platform::kEveryLocalAddress;
    // The most clients served at once, set before Start; 0 for no limit.
    uint32_t maxClients = 0;
    // What all the port's queues may hold together.
    uint32_t queueBudget = kQueueBudget;
    kelmor::platform::SocketHandle listenSocket = kelmor::platform::kInvalidSocket;

    // The client table as it stands, to look at: an entry's index is the one
    // Read's order and FreeEndedEntries speak of.
    std::span<const TerminalClient> Clients() const { return {clients, clientCount}; }

private:
    uint32_t clientCount = 0;
    TerminalClient* clients = nullptr;  // general-purpose heap; see TerminalClient::Free

    bool TakeWaitingConnections();
    void Admit(kelmor::platform::SocketHandle socket);
    bool AtClientLimit();
    uint32_t LiveClients() const;
    // The entry for a new connection; when the table cannot grow, the
    // connection is closed and the result is null.
    TerminalClient* TakeEntry(kelmor::platform::SocketHandle socket);
    void ServeClients(TerminalClient::Clock::time_point until);
    bool Deliver(TerminalClient& client, const uint8_t* data, uint32_t length, TerminalClient::Clock::time_point now);
    bool MakeRoom(TerminalClient& growing, uint32_t growth);
    uint32_t QueuesHold() const;
    TerminalClient* FurthestBehind();
    void WaitForReaders(TerminalClient::Clock::time_point now);
    bool AnyWorthWaitingFor(TerminalClient::Clock::time_point now) const;
    void DrainQueues();
};
