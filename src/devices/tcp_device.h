#pragma once

#include <cstdint>
#include <optional>

#include "devices/port_device.h"
#include "platform/platform.h"
#include "platform/sockets.h"

// A port served as a small TCP terminal on the first free port 9100..9199
// of every local address, or of the one configured:
// login exchange, one input byte at a time, output to every client.
class TcpDevice final : public PortDevice {
public:
    // How long a client may keep the port task waiting, at each place where
    // the task waits on one client.
    static constexpr uint32_t kLoginAnswerLimitMs = 10000;  // per prompt
    static constexpr uint32_t kSendStallLimitMs = 5000;     // per send without progress
    static constexpr uint32_t kEscapeTailLimitMs = 200;     // the five bytes after 0x8F
    // Failed accepts one Poll puts up with before it gives up until next time.
    static constexpr int kFailedAcceptLimit = 64;

    void Start();

    void Open() override {}
    // Takes in and greets at most one waiting connection a call, so the
    // packets queued during a login are served before the next one; false
    // when a connection was waiting.
    bool Poll() override;
    void Read(uint8_t* buffer, uint16_t* count) override;
    void Write(const uint8_t* data, uint16_t length) override;
    void Close() override {}
    void Dismount() override;

    int32_t SendLoginNotice();

    // Frees the entries of connections that ended while nobody read or wrote,
    // so that the table grows only with clients still there; the lowest
    // freed index, or clientCount when none was.
    uint32_t FreeEndedEntries();

    // The local IPv4 address (host byte order) the listener binds to, set
    // before Start; none when the configured one is no address at all, and
    // then the port listens nowhere rather than everywhere.
    std::optional<uint32_t> listenAddress = kelmor::platform::kEveryLocalAddress;
    // The most clients served at once, set before Start; 0 for no limit.
    uint32_t maxClients = 0;
    kelmor::platform::SocketHandle listenSocket = kelmor::platform::kInvalidSocket;
    uint32_t clientCount = 0;
    kelmor::platform::SocketHandle* clients = nullptr;  // general-purpose heap; -1 is a free entry
    uint8_t escapeTail[5] = {};                         // the bytes that follow an escape byte

private:
    // Puts a new connection into the table; when the table cannot grow, the
    // connection is closed and the result is false.
    bool TakeEntry(kelmor::platform::SocketHandle client);
};
