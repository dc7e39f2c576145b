// Port tasks when Windows runs out of something: a file port's folder that
// is not there, handles while clients connect to a TCP port, memory for the
// client table. No busy loop, requests answered as always, and service back
// once the resource is. Handles and memory run out through the Win32 call
// table, where the device meets them.
#include <winsock.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "held_tcp_device.h"
#include "open_descriptors.h"
#include "private_network.h"
#include "tcp_client.h"
#include "test_files.h"
#include "win32_call_record.h"

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kP1 = 188;
constexpr uint8_t kP3 = 190;
constexpr int kIdleWaitMs = 24;

class ResourcesTest : public KernelTest {
protected:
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

    // P1 on TCP, with login notices counted.
    void StartTerminalPort() {
        Kernel().StartSink(kLoginNoticeTask, "login notices", [this](const Packet&, int) { ++notices; });
        StartLoop(kP1, &HeldTcpDevice);
        ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
    }
    // The first client, logged in.
    void LogIn(TcpClient& reader) {
        ASSERT_TRUE(reader.Send("r\rp\r"));
        ASSERT_EQ(reader.Receive(kLoginPromptsSize), kLoginPrompts);
        ASSERT_TRUE(WaitUntil([this] { return notices.load() == 1; }));
    }

    std::atomic<int> notices{0};
};

TEST_F(ResourcesTest, FilePortWhoseFolderIsMissingAnswersEveryWriteInFullAndWritesOnceItIsThere) {
    const std::string folder = ::testing::TempDir() + "kelmor-gone-" + std::to_string(GetCurrentProcessId());
    const std::string path = folder + "\\P3.TXT";
    RemoveDirectoryA(folder.c_str());
    const size_t handlesBefore = CountDescriptors();
    MapPort("P3", path);
    StartPortTask(kP3);
    const std::string big(20000, 'b');  // more than the stream buffer holds
    for (const std::string& data : {std::string("lost\r\n"), big, std::string()}) {
        ExpectWriteAnswered(kP3, data);
        EXPECT_EQ(Kernel().OpenFiles(), 0u) << "closed again after a failed write";
        EXPECT_EQ(CountDescriptors(), handlesBefore) << "no file handle left open";
    }

    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ExpectWriteAnswered(kP3, "kept\r\n");
    EXPECT_EQ(ReadWholeFile(path), "kept\r\n");
    Dismount(kP3);
    EXPECT_EQ(Kernel().LivePackets(), 0u);
    EXPECT_EQ(Kernel().LiveBuffers(), 0u);
    DeleteFileA(path.c_str());
    RemoveDirectoryA(folder.c_str());
}

// Clients on a TCP port: in the program's own network.
using TcpResourcesTest = InPrivateNetwork<ResourcesTest>;

TEST_F(TcpResourcesTest, OutOfHandlesMeansNoBusyLoopAndTheWaitingClientsComeInLater) {
    Win32CallRecord record;
    ASSERT_NO_FATAL_FAILURE(StartTerminalPort());
    TcpClient reader(kFirstTerminalPort);
    ASSERT_NO_FATAL_FAILURE(LogIn(reader));

    record.Fail("accept", 0, WSAEMFILE);
    TcpClient late[2] = {TcpClient(kFirstTerminalPort), TcpClient(kFirstTerminalPort)};
    for (TcpClient& client : late) {
        EXPECT_TRUE(client.Send("u\rp\r"));
    }
    const auto accepts = [&] { return record.CallsOf("accept").size(); };

    // Connections wait, accept fails; the loop still waits between its tries.
    ASSERT_TRUE(WaitUntil([&] { return accepts() >= TcpDevice::kFailedAcceptLimit; }));
    const size_t acceptsBefore = accepts();
    const auto started = Clock::now();
    std::this_thread::sleep_for(500ms);
    const size_t tries = accepts() - acceptsBefore;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    // Each pass tries at most 64 times and then waits the idle wait.
    EXPECT_LE(tries, static_cast<size_t>(TcpDevice::kFailedAcceptLimit) * (elapsed / kIdleWaitMs + 2));
    EXPECT_GT(tries, 0u) << "the waiting connections are tried again";
    ExpectWriteAnswered(kP1, "still here\r\n");
    EXPECT_EQ(reader.Receive(12), "still here\r\n") << "the clients already in are served";
    EXPECT_EQ(late[0].Receive(1, 100ms), "") << "not greeted without a handle";

    record.Succeed("accept");
    for (TcpClient& client : late) {
        EXPECT_EQ(client.Receive(kLoginPromptsSize, 5s), kLoginPrompts) << "greeted once handles are back";
    }
    EXPECT_TRUE(WaitUntil([&] { return notices.load() == 3; }));
    ExpectWriteAnswered(kP1, "all\r\n");
    EXPECT_EQ(late[1].Receive(5, 3s), "all\r\n");
    RecordProperty("accepts_in_500ms", std::to_string(tries));
}

TEST_F(TcpResourcesTest, ClientTableThatCannotGrowTurnsTheNewClientAwayUngreetedAndServesOn) {
    Win32CallRecord record;
    ASSERT_NO_FATAL_FAILURE(StartTerminalPort());
    TcpClient reader(kFirstTerminalPort);
    ASSERT_NO_FATAL_FAILURE(LogIn(reader));

    record.Fail("realloc", 0, ERROR_NOT_ENOUGH_MEMORY);
    TcpClient turnedAway(kFirstTerminalPort);
    ASSERT_TRUE(turnedAway.Send("u\rp\r"));
    std::string received;
    EXPECT_TRUE(turnedAway.ReceiveUntilClosed(received)) << "the connection is closed";
    EXPECT_EQ(received, "") << "no prompts";
    EXPECT_FALSE(record.CallsOf("realloc").empty()) << "the table was to grow";
    ExpectWriteAnswered(kP1, "still here\r\n");
    EXPECT_EQ(reader.Receive(12), "still here\r\n");
    EXPECT_EQ(notices.load(), 1) << "no notice for the client turned away";
    EXPECT_EQ(heldTcpPort.Table().live, 1u);

    record.Succeed("realloc");
    TcpClient later(kFirstTerminalPort);
    ASSERT_TRUE(later.Send("l\rp\r"));
    EXPECT_EQ(later.Receive(kLoginPromptsSize, 5s), kLoginPrompts);
    EXPECT_TRUE(WaitUntil([&] { return notices.load() == 2; }));
    ExpectWriteAnswered(kP1, "both\r\n");
    EXPECT_EQ(reader.Receive(6), "both\r\n");
    EXPECT_EQ(later.Receive(6), "both\r\n");
}

}  // namespace
}  // namespace kelmor::test
