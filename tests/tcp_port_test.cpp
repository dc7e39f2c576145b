// Ports mapped to "TCP:" as the controller uses them: a real port task behind
// its loop, and kelmor-host with real client programs (telnet driven by
// expect, socat).
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "child_process.h"
#include "private_network.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace {

constexpr uint8_t kP1 = 188;
constexpr uint8_t kP2 = 189;
// Both prompts a client sees, in order and with nothing between them; each test reads exactly this
// many bytes after sending a user name and password.
constexpr const char* kPrompts = "login: password: ";
// The length of kPrompts: "login: " is 7 bytes and "password: " is 10, so 17.
constexpr size_t kPromptsSize = 17;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A client connected as soon as the port listens.
std::unique_ptr<TcpClient> ConnectWhenListening(uint16_t port) {
    std::unique_ptr<TcpClient> client;
    // Each attempt builds a fresh client, because a failed connect cannot be retried on the same
    // one. If WaitUntil gives up, the last unconnected client is still returned, so callers assert
    // Connected themselves.
    WaitUntil([&] {
        client = std::make_unique<TcpClient>(port);
        return client->Connected();
    });
    return client;
}

class TcpPortTest : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (!IsSkipped()) {
            Kernel().CreateTask(kLoginNoticeTask, "login notices");
        }
    }

    // Returns false if nothing reaches the login notice task within limit. Otherwise it checks
    // that the delivered packet is a login notice and deletes it, so each successful call consumes
    // exactly one notice.
    bool NoticeQueued(std::chrono::milliseconds limit) {
        auto delivery = Kernel().Await(kLoginNoticeTask, limit);
        if (!delivery) {
            return false;
        }
        EXPECT_EQ(delivery->packet->request, F_LOGIN_NOTICE);
        EXPECT_EQ(rt_delete_packet(delivery->packet), 0);
        return true;
    }
};

TEST_F(TcpPortTest, PortTaskGreetsClientsAndCarriesTheirInputAndItsOutput) {
    MapPort("P1", "TCP:");
    StartPortTask(kP1);
    auto client = ConnectWhenListening(9100);
    ASSERT_TRUE(client->Connected());
    // Both answers go out before any prompt is read, so the port task must take buffered input;
    // the notice only follows once both lines are in.
    ASSERT_TRUE(client->Send("operator\r\nsecret\r"));
    EXPECT_EQ(client->Receive(kPromptsSize), kPrompts);
    EXPECT_TRUE(NoticeQueued(kAnswerLimit));
    // The console must hold exactly one line, so any extra message from the port task fails here.
    EXPECT_EQ(Kernel().ConsoleText(), "[KELMOR] Ready for connections at 9100\n");

    // A one-byte read is outstanding before the client types, so Answer() can only return once the
    // 'x' arrives.
    Packet* read = Send(kP1, F_READ, "", 1);
    ASSERT_TRUE(client->Send("x"));
    ASSERT_EQ(Answer(), read);
    EXPECT_EQ(read->actual, 1);
    EXPECT_EQ(read->buffer[0], 'x');
    Release(read);

    Packet* write = Send(kP1, F_WRITE, "ready\r\n");
    ASSERT_EQ(Answer(), write);
    Release(write);
    EXPECT_EQ(client->Receive(7), "ready\r\n");

    // Dismounting the port task must drop the client, which ReceiveUntilClosed reports by
    // returning true once the peer closes.
    Dismount(kP1);
    std::string rest;
    EXPECT_TRUE(client->ReceiveUntilClosed(rest));
}

TEST_F(TcpPortTest, TwoTcpPortsTakeConsecutivePortNumbers) {
    MapPort("P1", "TCP:");
    // Lower-case "tcp:" must map the same way as "TCP:".
    MapPort("P2", "tcp:");
    StartPortTask(kP1);
    // Waiting for the first announcement before starting P2 fixes which task gets 9100 and which
    // 9101.
    ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
    StartPortTask(kP2);
    ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 2; }));
    const auto announced = Kernel().Announcements();
    EXPECT_EQ(announced[0].task, kP1);
    EXPECT_EQ(announced[0].service, 2);
    EXPECT_EQ(announced[0].tcpPort, 9100);
    EXPECT_EQ(announced[1].task, kP2);
    EXPECT_EQ(announced[1].service, 3);
    EXPECT_EQ(announced[1].tcpPort, 9101);
    EXPECT_EQ(announced[1].text, "Unknown");
}

TEST_F(TcpPortTest, TcpPortsStartingAtOnceTakeDifferentPorts) {
    MapPort("P1", "TCP:");
    MapPort("P2", "TCP:");
    StartPortTask(kP1);
    StartPortTask(kP2);
    ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 2; }));
    const auto announced = Kernel().Announcements();
    // The sum and the inequality together allow only the pair {9100, 9101}, in either order, since
    // the two tasks race.
    EXPECT_EQ(announced[0].tcpPort + announced[1].tcpPort, 9100 + 9101);
    EXPECT_NE(announced[0].tcpPort, announced[1].tcpPort);
}

// With a client wait, the loop serves a packet queued at start only after
// the first client's login (which ends the wait); without one it serves the
// packet before it ever polls. The port task's own calls tell the order: a
// notice starts with rt_create_packet, the answer is a plain rt_send_packet.
TEST_F(TcpPortTest, WaitingPortLetsItsFirstClientLogInBeforeServingPackets) {
    const struct {
        const char* wait;
        bool noticeFirst;
    } cases[] = {{"P0,P1", true}, {"P2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wait);
        // Each case starts from a reset kernel, so the controller thread, the notice task and
        // tracing are set up again inside the loop.
        Kernel().Reset();
        Kernel().AttachThread(kController);
        Kernel().CreateTask(kLoginNoticeTask);
        Kernel().SetTracing(true);
        MapPort("P1", "TCP:");
        MapPort("Wait", c.wait);
        Kernel().CreateTask(kP1);
        // The packet is queued before StartPortTask, so it is already waiting when the loop
        // begins; this needs the task created just above.
        Packet* early = Send(kP1, 0);
        StartPortTask(kP1);
        auto client = ConnectWhenListening(9100);
        ASSERT_TRUE(client->Send("u\rp\r"));
        ASSERT_EQ(Answer(), early);
        Release(early);
        EXPECT_EQ(client->Receive(kPromptsSize), kPrompts);
        EXPECT_TRUE(NoticeQueued(kAnswerLimit));
        Dismount(kP1);

        bool noticeFirst = false;
        // Only the port task's first create or send counts: a create means the login notice went
        // out before the early packet was answered.
        for (const auto& [task, op] : Kernel().Trace()) {
            if (task == kP1 && (op == runtime::Op::CreatePacket || op == runtime::Op::SendPacket)) {
                noticeFirst = op == runtime::Op::CreatePacket;
                break;
            }
        }
        EXPECT_EQ(noticeFirst, c.noticeFirst);
    }
}

TEST_F(TcpPortTest, WaitingPortWithoutAClientWaitsItsFullTime) {
    MapPort("P1", "TCP:");
    MapPort("Wait", "P1");
    Kernel().CreateTask(kP1);
    Packet* early = Send(kP1, 0);
    const auto started = std::chrono::steady_clock::now();
    StartPortTask(kP1);
    ASSERT_EQ(Answer(), early);
    // The answer may only come after the whole wait of 16 * 15ms, that is 240 ms, since no client
    // ever connects to end it early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 16 * 15ms);
    Release(early);
}

// "Listen" keeps a port off every address but one; a value that names no
// address of this machine keeps it off all of them, never on every one.
TEST_F(TcpPortTest, ListenValueDecidesWhichAddressesReachThePort) {
    constexpr const char* kNoPort = "[KELMOR] Can't bind to any available ports\n";
    constexpr const char* kReady = "[KELMOR] Ready for connections at 9100\n";
    const struct {
        std::optional<std::string> listen;
        bool reachedOnFirst;   // through 127.0.0.1
        bool reachedOnSecond;  // through 127.0.0.2
    } cases[] = {
        {std::nullopt, true, true},       {"", true, true},
        {"127.0.0.1", true, false},       {"127.0.0.2", false, true},
        {"not-an-address", false, false}, {"10.9.9.9", false, false},
        {"1.2.3", false, false},          {"127.0.0.1 ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Listen " + (c.listen ? "\"" + *c.listen + "\"" : std::string("(none)")));
        Kernel().Reset();
        Kernel().AttachThread(kController);
        Kernel().CreateTask(kLoginNoticeTask);
        MapPort("P1", "TCP:");
        if (c.listen) {
            MapPort("Listen", *c.listen);
        }
        StartPortTask(kP1);
        // A case that reaches neither address expects no listener at all, only the "Can't bind"
        // console line.
        const bool listens = c.reachedOnFirst || c.reachedOnSecond;
        // The console line comes first, the announcement after it.
        ASSERT_TRUE(WaitUntil(
            [&] { return !Kernel().ConsoleText().empty() && (!listens || !Kernel().Announcements().empty()); }));
        EXPECT_EQ(Kernel().ConsoleText(), listens ? kReady : kNoPort);
        EXPECT_EQ(Kernel().Announcements().size(), listens ? 1u : 0u);
        for (const auto& [address, reached] : {std::pair{"127.0.0.1", c.reachedOnFirst},
                                                std::pair{"127.0.0.2", c.reachedOnSecond}}) {
            SCOPED_TRACE(address);
            // A client is tried on each loopback address, and the connect result alone shows
            // whether the port is bound there.
            TcpClient client(address, 9100);
            ASSERT_EQ(client.Connected(), reached);
            if (reached) {
                ASSERT_TRUE(client.Send("u\rp\r"));
                EXPECT_EQ(client.Receive(kPromptsSize), kPrompts);
                // Each successful login yields one notice, which is consumed here so the next
                // address starts with an empty queue.
                EXPECT_TRUE(NoticeQueued(kAnswerLimit));
            }
        }
        Dismount(kP1);
    }
}

// kelmor-host with real client programs.

class TcpHostTest : public PrivateNetworkTest {
protected:
    // Checks only that the path is executable by this process; a program elsewhere on PATH is not
    // found.
    static bool Installed(const char* program) { return access(program, X_OK) == 0; }

    static std::string WriteScript(const std::string& name, const std::string& text) {
        const std::string path = PrivateTempPath(name);
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete before expect reads it.
        std::ofstream(path) << text;
        return path;
    }

    static void ExpectCleanExit(ChildProcess& child, std::chrono::milliseconds limit) {
        const auto status = child.Wait(limit);
        ASSERT_TRUE(status) << "did not end";
        // On a nonzero exit the child's stdout and stderr are printed to show why.
        EXPECT_EQ(ExitCode(*status), 0) << child.Stdout() << child.Stderr();
    }
};

// The lines in which the host's task 68 logs a login notice, each checked
// for the notice's fields.
constexpr const char* kNoticeLine = "[host] task 68 got request 25";

size_t LoggedNotices(const std::string& log) {
    size_t notices = 0;
    // Searching again from at + 1 steps past the match just found, so every occurrence is counted
    // once.
    for (size_t at = log.find(kNoticeLine); at != std::string::npos; at = log.find(kNoticeLine, at + 1)) {
        // With no newline after the last match, npos - at is clamped by substr to the rest of the
        // log.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        for (const char* field : {"status 0 ", "param1 1 ", "actual 23 ", "param3 0"}) {
            EXPECT_TRUE(Contains(line, field)) << line;
        }
        // The host may print param2 in decimal or in hex, so either form is accepted.
        EXPECT_TRUE(Contains(line, "param2 2147483647") || Contains(line, "param2 0x7FFFFFFF")) << line;
        ++notices;
    }
    return notices;
}

TEST_F(TcpHostTest, TelnetClientLogsInAndIsClosedWhenTheHostStops) {
    if (!Installed("/usr/bin/expect") || !Installed("/usr/bin/telnet")) {
        GTEST_SKIP() << "needs expect and telnet (scripts/install-deps installs them)";
    }
    ChildProcess host({KELMOR_HOST_PATH, "--library", KELMOR_LIBRARY_PATH, "--map", "P1=TCP:", "--tasks", "188",
                       "--duration", "60"});
    // The port must be listening before telnet is spawned, or the connect would fail.
    ASSERT_TRUE(host.WaitForOutput("[KELMOR] Ready for connections at 9100\n", 10s)) << host.Stderr();

    // The script exits 2, 3 or 4 depending on which step timed out, and 0 only when the host
    // itself closes the connection.
    const std::string script = WriteScript("telnet-login.exp", R"(
set timeout 10
spawn /usr/bin/telnet 127.0.0.1 9100
expect {
    timeout { exit 2 }
    "login: "
}
send "robot\r"
expect {
    timeout { exit 3 }
    "password: "
}
send "secret\r"
set timeout 20
expect {
    timeout { exit 4 }
    "Connection closed by foreign host"
}
exit 0
)");
    ChildProcess telnet({"/usr/bin/expect", script});
    // SIGTERM is only sent once the host has logged the notice, so the login is known to be done.
    ASSERT_TRUE(host.WaitForOutput(kNoticeLine, 15s, true)) << host.Stderr() << telnet.Stdout();
    host.Signal(SIGTERM);
    // The host must stop first; its stopping is what closes telnet's connection and lets the
    // script reach exit 0.
    ExpectCleanExit(host, 10s);
    ExpectCleanExit(telnet, 15s);
    // Telnet's output shows the typed user name after the prompt, proving the prompt was received
    // before the name was sent.
    EXPECT_TRUE(Contains(telnet.Stdout(), "login: robot")) << telnet.Stdout();
    EXPECT_TRUE(Contains(telnet.Stdout(), "password: ")) << telnet.Stdout();
    EXPECT_EQ(LoggedNotices(host.Stderr()), 1u) << host.Stderr();
}

TEST_F(TcpHostTest, SocatClientsAreGreetedOnBothOfTwoTcpPorts) {
    if (!Installed("/usr/bin/socat")) {
        GTEST_SKIP() << "needs socat (scripts/install-deps installs it)";
    }
    ChildProcess host({KELMOR_HOST_PATH, "--library", KELMOR_LIBRARY_PATH, "--map", "P1=TCP:", "--map", "P2=TCP:",
                       "--tasks", "188,189", "--duration", "60"});
    ASSERT_TRUE(host.WaitForOutput("[KELMOR] Ready for connections at 9100\n", 10s)) << host.Stderr();
    ASSERT_TRUE(host.WaitForOutput("[KELMOR] Ready for connections at 9101\n", 10s)) << host.Stdout();
    for (const char* port : {"9100", "9101"}) {
        SCOPED_TRACE(port);
        ChildProcess socat({"/bin/sh", "-c",
                            std::string("printf 'user\\r\\npass\\r\\n' | /usr/bin/socat -t 1 - TCP:127.0.0.1:") + port});
        ExpectCleanExit(socat, 15s);
        // The client output must be exactly the two prompts; any echo or greeting would fail the
        // comparison.
        EXPECT_EQ(socat.Stdout(), kPrompts);
    }
    host.Signal(SIGTERM);
    ExpectCleanExit(host, 10s);
    // One login per port, so two notices must appear in the log.
    EXPECT_EQ(LoggedNotices(host.Stderr()), 2u) << host.Stderr();
}

}  // namespace
}  // namespace kelmor::test
