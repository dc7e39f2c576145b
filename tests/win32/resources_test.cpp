// Port tasks when Windows runs out of something: a file port's folder that
// is not there, handles while clients connect to a TCP port, memory for the
// client table. No busy loop, requests answered as always, and service back
// once the resource is. Handles and memory run out through the Win32 call
// table, where the device meets them.
#include <winsock.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "private_network.h"
#include "resources_fixture.h"
#include "tcp_client.h"
#include "win32_call_record.h"

namespace kelmor::test {
namespace {

constexpr uint8_t kP1 = 188;

using ResourcesTest = ResourcesFixture;

TEST_F(ResourcesTest, FilePortWhoseFolderIsMissingAnswersEveryWriteInFullAndWritesOnceItIsThere) {
    const std::string folder = ::testing::TempDir() + "kelmor-gone-" + std::to_string(GetCurrentProcessId());
    RemoveDirectoryA(folder.c_str());
    ExpectFilePortLosesWritesUntilThereIsRoom(folder + "\\P3.TXT",
                                              [&] { ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)); });
    RemoveDirectoryA(folder.c_str());
}

// P1 on TCP, in the program's own network, with its calls recorded, login
// notices counted and a first client, the reader, logged in.
class TcpResourcesTest : public InPrivateNetwork<ResourcesTest> {
protected:
    void SetUp() override {
        InPrivateNetwork<ResourcesTest>::SetUp();
        if (IsSkipped()) {
            return;
        }
        Kernel().StartSink(kLoginNoticeTask, "login notices", [this](const Packet&, int) { ++notices; });
        StartLoop(kP1, &HeldTcpDevice);
        ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
        reader.emplace(kFirstTerminalPort);
        ASSERT_TRUE(reader->Send("r\rp\r"));
        ASSERT_EQ(reader->Receive(kLoginPromptsSize), kLoginPrompts);
        ASSERT_TRUE(WaitUntil([this] { return notices.load() == 1; }));
    }

    Win32CallRecord record;  // before the port starts, after it ends
    std::atomic<int> notices{0};
    std::optional<TcpClient> reader;
};

TEST_F(TcpResourcesTest, OutOfHandlesMeansNoBusyLoopAndTheWaitingClientsComeInLater) {
    record.Fail("accept", 0, WSAEMFILE);
    TcpClient late[2] = {TcpClient(kFirstTerminalPort), TcpClient(kFirstTerminalPort)};
    for (TcpClient& client : late) {
        EXPECT_TRUE(client.Send("u\rp\r"));
    }
    const auto accepts = [&] { return static_cast<uint64_t>(record.CallsOf("accept").size()); };

    const uint64_t tries = ExpectAcceptTriesBoundedWhileServing(kP1, *reader, accepts);
    EXPECT_EQ(late[0].Receive(1, 100ms), "") << "not greeted without a handle";

    record.Succeed("accept");
    ExpectLateClientsComeIn(kP1, late, [this] { return notices.load(); }, 3);
    RecordProperty("accepts_in_500ms", std::to_string(tries));
}

TEST_F(TcpResourcesTest, ClientTableThatCannotGrowTurnsTheNewClientAwayUngreetedAndServesOn) {
    record.Fail("realloc", 0, ERROR_NOT_ENOUGH_MEMORY);
    TcpClient turnedAway(kFirstTerminalPort);
    ASSERT_TRUE(turnedAway.Send("u\rp\r"));
    std::string received;
    EXPECT_TRUE(turnedAway.ReceiveUntilClosed(received)) << "the connection is closed";
    EXPECT_EQ(received, "") << "no prompts";
    EXPECT_FALSE(record.CallsOf("realloc").empty()) << "the table was to grow";
    ExpectWriteAnswered(kP1, "still here\r\n");
    EXPECT_EQ(reader->Receive(12), "still here\r\n");
    EXPECT_EQ(notices.load(), 1) << "no notice for the client turned away";
    EXPECT_EQ(heldTcpPort.Table().live, 1u);

    record.Succeed("realloc");
    TcpClient later[1] = {TcpClient(kFirstTerminalPort)};
    ASSERT_TRUE(later[0].Send("l\rp\r"));
    ExpectLateClientsComeIn(kP1, later, [this] { return notices.load(); }, 2);
    EXPECT_EQ(reader->Receive(5), "all\r\n");
}

}  // namespace
}  // namespace kelmor::test
