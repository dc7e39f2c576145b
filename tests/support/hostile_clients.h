// The hostile-clients fixture: a port task serving a TCP port through a
// held device, with the controller writing and a read pending, and the
// clients the tests set on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "held_tcp_device.h"
#include "private_network.h"
#include "reading_client.h"
#include "runtime/runtime.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace hostile {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kTask = 188;
constexpr auto kLoginBound = std::chrono::milliseconds(2 * TerminalClient::kLoginAnswerLimitMs);
constexpr auto kStallBound = std::chrono::milliseconds(TerminalClient::kStallLimitMs);
constexpr auto kMargin = 3s;
// No client makes a request wait: a wait on one would show as seconds,
// while a port that waits on none answers in milliseconds. The fine
// figures are the benchmark's.
constexpr auto kAnswerBound = 1s;

// Sends bytes over and over on a thread of its own until told to stop.
class Flood {
public:
    Flood(TcpClient& client, std::string pattern) {
        thread_ = std::thread([this, &client, pattern] {
            std::string block;
            while (block.size() < 4096) {
                block += pattern;
            }
            const auto deadline = Clock::now() + 60s;
            while (!stop_ && Clock::now() < deadline) {
                if (client.Send(block)) {
                    sent_ += block.size();
                } else {
                    // Nothing taken for the client's send limit: the device
                    // reads slower than this sends. Go on sending.
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint64_t Sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
};

class HostileClientsTest : public PrivateNetworkTest {
protected:
    HostileClientsTest() = default;
    // readPending false: the port starts with no read pending (KeepAReadPending starts one).
    explicit HostileClientsTest(bool readPending) : readPendingAtStart_(readPending) {}

    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Kernel().StartSink(kLoginNoticeTask, "login notices", [this](const Packet&, int) { ++notices_; });
        Kernel().SetEventSink([](const runtime::KernelEvent&) {});
        descriptorsBefore_ = CountDescriptors();
        StartLoop(kTask, &HeldTcpDevice);
        ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
        if (readPendingAtStart_) {
            KeepAReadPending();
        }
    }

    // Queues a read; each answer to it is taken and the read queued again.
    void KeepAReadPending() { read_ = Send(kTask, F_READ, "", 1); }

    void TearDown() override {
        PrivateNetworkTest::TearDown();
        heldTcpPort.Forget();
        Kernel().SetEventSink(nullptr);
    }

    // Writes data as one request and waits (at most limit) for its answer;
    // answers to the pending read that come first are collected and the read
    // is queued again. How long the answer took.
    Clock::duration Write(const std::string& data, std::chrono::milliseconds limit = 40s) {
        const auto started = Clock::now();
        Packet* write = Send(kTask, F_WRITE, data);
        for (;;) {
            Packet* answer = Answer(limit);
            if (answer == nullptr) {
                ADD_FAILURE() << "a write was not answered within " << limit.count() << " ms";
                return limit;
            }
            if (TookRead(answer)) {
                continue;
            }
            EXPECT_EQ(answer, write);
            EXPECT_EQ(answer->actual, data.size());
            Release(answer);
            written_ += data;
            return Clock::now() - started;
        }
    }

    // An answer to the pending read: its byte is delivered and the read queued again.
    bool TookRead(Packet* answer) {
        if (answer == nullptr || answer != read_) {
            return false;
        }
        TakeRead();
        return true;
    }

    // Reads answered within limit, until count bytes were delivered.
    void ReadAtLeast(size_t count, std::chrono::milliseconds limit = 5s) {
        while (delivered_.size() < count) {
            Packet* answer = Answer(limit);
            ASSERT_EQ(answer, read_) << "after " << delivered_.size() << " bytes";
            TakeRead();
        }
    }

    // The port still greets a newcomer and sends it the next write.
    void ExpectANewcomerIsServed() {
        TcpClient newcomer(kFirstTerminalPort);
        ASSERT_TRUE(newcomer.Send("late\rpw\r"));
        EXPECT_EQ(newcomer.Receive(kLoginPromptsSize, 10s), kLoginPrompts);
        Write("welcome\r\n");
        EXPECT_EQ(newcomer.Receive(9), "welcome\r\n");
    }

    // Once every client is gone (but the connections the test still holds):
    // the port ends, nothing of it stays open.
    void ExpectDescriptorsBack(size_t heldByTheTest = 0) {
        Packet* dismount = Send(kTask, F_DISMOUNT);
        for (Packet* answer = Answer(); answer != dismount; answer = Answer()) {
            ASSERT_EQ(answer, read_) << "no answer to the dismount";
            Release(read_);
            read_ = nullptr;
        }
        Release(dismount);
        ASSERT_TRUE(Kernel().WaitTaskEnded(kTask, kAnswerLimit));
        if (read_ != nullptr) {
            Release(read_);  // left pending, so ours again
        }
        EXPECT_EQ(CountDescriptors(), descriptorsBefore_ + heldByTheTest);
    }

    std::atomic<int> notices_{0};
    std::string delivered_;
    std::string written_;

private:
    void TakeRead() {
        EXPECT_EQ(read_->actual, 1);
        delivered_.push_back(static_cast<char>(read_->buffer[0]));
        Release(read_);
        read_ = Send(kTask, F_READ, "", 1);
    }

    bool readPendingAtStart_ = true;
    Packet* read_ = nullptr;
    size_t descriptorsBefore_ = 0;
};


}  // namespace hostile
}  // namespace kelmor::test
