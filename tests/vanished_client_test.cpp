// A client whose network vanishes (nftables drops its packets in the test's
// network namespace): the port frees its entry once keepalive ends the
// connection. Linux only, for nft and /proc/self/net/tcp.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "child_process.h"
#include "hostile_clients.h"
#include "socket_calls.h"

namespace kelmor::test {
namespace {

using namespace hostile;

// A client whose network vanishes: from a moment on every packet it sends
// is dropped, so it neither answers nor closes. Keepalive is shortened to
// 1 s of silence, 1 s between probes and 2 probes, so the kernel ends the
// port's side of such a connection about 3 s after the client's last packet.
constexpr platform::KeepaliveTimes kQuickKeepalive = {1, 1, 2};
constexpr auto kKeepaliveGivesUp = 20s;  // generous
constexpr const char* kNft = "/usr/sbin/nft";

class VanishedClientTest : public HostileClientsTest {
protected:
    VanishedClientTest() : HostileClientsTest(false) {}

    void SetUp() override {
        platform::UseKeepaliveTimes(&kQuickKeepalive);
        HostileClientsTest::SetUp();
    }

    void TearDown() override {
        HostileClientsTest::TearDown();
        platform::UseKeepaliveTimes(nullptr);
        if (dropping_) {
            RunNft("delete table inet vanished");
        }
    }

    // A client that has logged in, with the port's entry for it noted and
    // everything the port sent it acknowledged: keepalive probes only a
    // connection with nothing in flight.
    std::unique_ptr<TcpClient> LoggedIn() {
        auto client = std::make_unique<TcpClient>(kFirstTerminalPort);
        EXPECT_TRUE(client->Send("soon gone\rpw\r"));
        EXPECT_EQ(client->Receive(kLoginPromptsSize), kLoginPrompts);
        EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 1; }));
        const uint16_t port = client->LocalPort();
        EXPECT_TRUE(WaitUntil([&] { return UnacknowledgedTo(port) == 0u; })) << "the prompts were never acknowledged";
        return client;
    }

    // From now on every packet sent from port (on loopback, inside this
    // test's network namespace) is dropped.
    void DropPacketsFrom(uint16_t port) {
        dropping_ = true;
        RunNft("add table inet vanished; "
               "add chain inet vanished out { type filter hook output priority 0; }; "
               "add rule inet vanished out tcp sport " + std::to_string(port) + " drop");
    }

    // What the kernel shows of the port's side of its connection to the
    // client at clientPort: how many bytes it sent that are not acknowledged
    // yet; nothing once the connection has ended.
    static std::optional<unsigned> UnacknowledgedTo(uint16_t clientPort) {
        std::ifstream table("/proc/self/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            unsigned local = 0;
            unsigned remote = 0;
            unsigned unacknowledged = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %x", &local, &remote, &unacknowledged) == 3 &&
                local == kFirstTerminalPort && remote == clientPort) {
                return unacknowledged;
            }
        }
        return std::nullopt;
    }

    // Passes of the port task's loop, counted by its receives.
    static uint64_t Passes() { return Kernel().Calls(runtime::Op::ReceivePacket, kTask); }

private:
    static void RunNft(const std::string& commands) {
        ASSERT_EQ(access(kNft, X_OK), 0) << kNft << " is missing; scripts/install-deps installs nftables";
        ChildProcess nft({kNft, commands});
        const auto status = nft.Wait(10s);
        ASSERT_TRUE(status) << "nft " << commands << " did not end";
        ASSERT_EQ(ExitCode(*status), 0) << "nft " << commands << ": " << nft.Stderr();
    }

    bool dropping_ = false;
};

TEST_F(VanishedClientTest, PendingReadFreesTheEntryOfAClientWhoseNetworkVanished) {
    KeepAReadPending();
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));
    const size_t withIt = CountDescriptors();

    // The controller writes nothing; the idle passes read.
    EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 0; }, kKeepaliveGivesUp))
        << "the vanished client still holds its entry";
    EXPECT_FALSE(UnacknowledgedTo(port)) << "the kernel has ended the connection";
    EXPECT_EQ(CountDescriptors(), withIt - 1) << "its descriptor is closed";
    EXPECT_EQ(heldTcpPort.Table().entries, 1u);

    vanishing.reset();
    ExpectANewcomerIsServed();
    ExpectDescriptorsBack();
}

TEST_F(VanishedClientTest, WriteFreesTheEntryOfAClientWhoseNetworkVanishedWithOutputInFlight) {
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));

    // Output the client never acknowledges: keepalive does not probe then, so
    // only the time limit on unacknowledged data ends the connection.
    Write("into the void\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !UnacknowledgedTo(port); }, kKeepaliveGivesUp))
        << "the connection outlived its unacknowledged output";
    const size_t withIt = CountDescriptors();
    Write("after\r\n");
    EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 0; })) << "the next write keeps the entry";
    EXPECT_EQ(CountDescriptors(), withIt - 1) << "its descriptor is closed";

    vanishing.reset();
    ExpectDescriptorsBack();
}

TEST_F(VanishedClientTest, TableGrowthFreesTheEntryOfAClientWhoseNetworkVanished) {
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));
    ASSERT_TRUE(WaitUntil([&] { return !UnacknowledgedTo(port); }, kKeepaliveGivesUp))
        << "keepalive never ended the connection";
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "nothing has looked at the entry yet";
    const size_t withIt = CountDescriptors();

    // Neither reads nor writes: only the newcomer's login finds it ended.
    TcpClient newcomer(kFirstTerminalPort);
    ASSERT_TRUE(newcomer.Send("new\rpw\r"));
    ASSERT_EQ(newcomer.Receive(kLoginPromptsSize, 10s), kLoginPrompts);
    ASSERT_TRUE(WaitUntil([&] { return notices_.load() == 2; }));
    const uint64_t passes = Passes();
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= passes + 2; })) << "the table was never noted after the login";
    EXPECT_EQ(heldTcpPort.Table().entries, 1u) << "the newcomer takes the vanished client's entry";
    EXPECT_EQ(heldTcpPort.Table().live, 1u);
    EXPECT_EQ(CountDescriptors(), withIt + 1) << "the newcomer's two ends in, the vanished connection's out";

    newcomer.Close();
    vanishing.reset();
    ExpectDescriptorsBack();
}

}  // namespace
}  // namespace kelmor::test
