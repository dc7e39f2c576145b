// A TCP terminal device for a port loop that a test starts with StartLoop,
// held where the test can see its client table: after each device call the
// port task notes how many entries the table has and how many of them hold
// a connection, and the test reads that note, never the table itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "devices/tcp_device.h"
#include "open_descriptors.h"

namespace kelmor::test {

// The port the first TCP port task listens on, and what every client is sent
// before its answers are read.
inline constexpr uint16_t kFirstTerminalPort = 9100;
inline constexpr const char* kLoginPrompts = "login: password: ";
inline constexpr size_t kLoginPromptsSize = 17;
inline constexpr size_t kLoginPromptSize = 7;  // the first of them

// Entries that hold a connection.
inline uint32_t LiveEntries(const TcpDevice& device) {
    return static_cast<uint32_t>(
        std::ranges::count_if(device.Clients(), [](const TerminalClient& entry) { return !entry.Free(); }));
}

struct ClientTable {
    uint32_t entries = 0;
    uint32_t live = 0;
};

class HeldTcpPort final : public PortDevice {
public:
    void Open() override { Noted([&] { device_->Open(); }); }
    bool Poll() override {
        bool nothingNew = true;
        Noted([&] { nothingNew = device_->Poll(); });
        return nothingNew;
    }
    void Read(uint8_t* buffer, uint16_t* count) override { Noted([&] { device_->Read(buffer, count); }); }
    void Write(const uint8_t* data, uint16_t length) override { Noted([&] { device_->Write(data, length); }); }
    void Close() override { Noted([&] { device_->Close(); }); }
    void Dismount() override { Noted([&] { device_->Dismount(); }); }

    // Starts the device as P1's would be started, with the queue budget
    // set for the next start.
    void Start() {
        std::strcpy(device_->name, "P1");
        device_->service = 2;
        device_->queueBudget = queueBudget;
        Noted([&] { device_->Start(); });
    }
    ClientTable Table() {
        std::lock_guard lock(mutex_);
        return table_;
    }
    // After the loop has ended: the device gives its memory back and a new
    // one takes its place, with the usual budget.
    void Forget() {
        device_.emplace();
        queueBudget = TcpDevice::kQueueBudget;
        std::lock_guard lock(mutex_);
        table_ = {};
    }

    std::atomic<uint32_t> queueBudget{TcpDevice::kQueueBudget};

private:
    template <typename Call>
    void Noted(Call call) {
        call();
        const ClientTable now{static_cast<uint32_t>(device_->Clients().size()), LiveEntries(*device_)};
        std::lock_guard lock(mutex_);
        table_ = now;
    }

    std::optional<TcpDevice> device_{std::in_place};
    std::mutex mutex_;
    ClientTable table_;
};

inline HeldTcpPort heldTcpPort;

// The factory for StartLoop.
inline PortDevice* HeldTcpDevice() {
    heldTcpPort.Start();
    return &heldTcpPort;
}

}  // namespace kelmor::test
