// What the resource tests of both platforms share: a fixture whose TCP port
// is the held one, a write answered in full, a file port that cannot write,
// and the looks at a TCP port whose accept keeps failing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "held_tcp_device.h"
#include "open_descriptors.h"
#include "tcp_client.h"
#include "test_files.h"

namespace kelmor::test {

class ResourcesFixture : public KernelTest {
protected:
    static constexpr int kIdleWaitMs = 24;

    void TearDown() override {
        KernelTest::TearDown();
        heldTcpPort.Forget();
    }

    // Sends a write and expects it answered in full.
    void ExpectWriteAnswered(uint8_t task, const std::string& data) {
        Packet* write = Send(task, F_WRITE, data);
        Packet* answer = Answer();
        ASSERT_EQ(answer, write);
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(answer->actual, data.size());
        Release(answer);
    }

    // P3 mapped to path, where every write fails until makeRoom (if any) is
    // called: every write is answered in full, the file is closed again
    // after each, and once there is room the next write is kept.
    void ExpectFilePortLosesWritesUntilThereIsRoom(const std::string& path, const std::function<void()>& makeRoom) {
        constexpr uint8_t kP3 = 190;
        const size_t descriptorsBefore = CountDescriptors();
        MapPort("P3", path);
        StartPortTask(kP3);
        const std::string big(20000, 'b');  // more than the stream buffer holds
        for (const std::string& data : {std::string("lost\r\n"), big, std::string()}) {
            ExpectWriteAnswered(kP3, data);
            EXPECT_EQ(Kernel().OpenFiles(), 0u) << "closed again after a failed write";
            EXPECT_EQ(CountDescriptors(), descriptorsBefore) << "nothing left open";
        }
        if (makeRoom) {
            makeRoom();
            ExpectWriteAnswered(kP3, "kept\r\n");
            EXPECT_EQ(ReadWholeFile(path), "kept\r\n");
            std::remove(path.c_str());
        }
        Dismount(kP3);
        EXPECT_EQ(Kernel().LivePackets(), 0u);
        EXPECT_EQ(Kernel().LiveBuffers(), 0u);
    }

    // With connections waiting and every accept failing: the loop still waits
    // between its tries, tries again, and serves the reader already in on
    // task's port. Gives the tries made in 500 ms; accepts counts them.
    uint64_t ExpectAcceptTriesBoundedWhileServing(uint8_t task, TcpClient& reader,
                                                  const std::function<uint64_t()>& accepts) {
        using Clock = std::chrono::steady_clock;
        EXPECT_TRUE(WaitUntil([&] { return accepts() >= TcpDevice::kFailedAcceptLimit; }));
        const uint64_t acceptsBefore = accepts();
        const auto started = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t tries = accepts() - acceptsBefore;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        // Each pass tries at most 64 times and then waits the idle wait.
        EXPECT_LE(tries, static_cast<uint64_t>(TcpDevice::kFailedAcceptLimit) * (elapsed / kIdleWaitMs + 2));
        EXPECT_GT(tries, 0u) << "the waiting connections are tried again";
        ExpectWriteAnswered(task, "still here\r\n");
        EXPECT_EQ(reader.Receive(12), "still here\r\n") << "the clients already in are served";
        return tries;
    }

    // Once accept works again: every late client is greeted and logs in, so
    // that notices reaches expectedNotices, and takes what is written next.
    template <typename Client, size_t count>
    void ExpectLateClientsComeIn(uint8_t task, Client (&late)[count], const std::function<int()>& notices,
                                 int expectedNotices) {
        for (Client& client : late) {
            EXPECT_EQ(client.Receive(kLoginPromptsSize, std::chrono::seconds(5)), kLoginPrompts)
                << "greeted once accept works again";
        }
        EXPECT_TRUE(WaitUntil([&] { return notices() == expectedNotices; }));
        ExpectWriteAnswered(task, "all\r\n");
        for (Client& client : late) {
            EXPECT_EQ(client.Receive(5, std::chrono::seconds(3)), "all\r\n");
        }
    }
};

}  // namespace kelmor::test
