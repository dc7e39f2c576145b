// kelmor-host.exe's own programs, run as a user runs them on Windows: a
// controller script, the check of a port map, the console on a terminal port
// driven by a Windows Sockets client of the test's own, the JSON log with
// the library's debugger output captured from OutputDebugStringA, and the
// faults --inject puts into a port task or the runtime.
#include <string>
#include <vector>

#include "test_files.h"
#include "harness.h"
#include "private_network.h"
#include "tcp_client.h"
#include "windows_process.h"

namespace kelmor::test {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string HostCommand(const std::string& arguments) {
    return Quoted(ProgramFolder() + "kelmor-host.exe") + " " + arguments;
}

struct HostRun {
    long exitCode;
    std::string output;  // standard output and error together
};

HostRun RunHost(const std::string& arguments) {
    std::string output;
    const auto code = RunProgram(HostCommand(arguments), 30s, &output);
    EXPECT_TRUE(code) << "kelmor-host.exe did not end";
    return {code ? static_cast<long>(*code) : -1, output};
}

bool Holds(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

// The host's terminal ports listen on the machine's first free port from 9100:
// these tests need a network of their own.
class HostOnTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateNetworkUnavailable().empty()) {
            GTEST_SKIP() << PrivateNetworkUnavailable();
        }
    }
};

TEST(HostScriptTest, StepsReportAsJsonAndTheFirstFailureEndsTheRunWithOne) {
    const std::string file = ::testing::TempDir() + "host-script-p3.txt";
    const struct {
        std::string script;
        long exitCode;
        std::vector<std::string> expected;
    } cases[] = {
        {"write P3 \"one\\r\\n\"\nwrite 190 two\nfile-expect " + file + " \"one\\r\\ntwo\"\n",
         0,
         {R"({"line":1,"command":"write","port":"P3","status":0,"actual":5,"ok":true})",
          R"({"event":"script-end","ok":true})"}},
        {"write P1 x\nread P1 1 100\nwrite P1 never\n", 1, {":2: only 0 of 1 bytes came"}},
        {"fly P1\n", 2, {":1: unknown command fly"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string script = WriteTempFile("host-script.kel", c.script);
        const HostRun run = RunHost("--map " + Quoted("P3=" + file) + " --tasks 188,190 --script " + Quoted(script));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const std::string& text : c.expected) {
            EXPECT_TRUE(Holds(run.output, text)) << text << "\n" << run.output;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo") << "the file port got other bytes than were written";
        }
    }
}

TEST(HostCheckTest, ShowsWhatEachPortGetsAndWarnsAboutMistakes) {
    const struct {
        std::string arguments;
        long exitCode;
        std::string expected;
    } cases[] = {
        {"--map P1=TCP: --wait P1", 0, "waits for a first client"},
        {"--map P2=com2:", 0, "serial line COM2:"},
        {"--map P4=COM2", 1, "warning: P4: \"COM2\" has no colon"},
        {"--map P4=COM5:", 1, "warning: P4: \"COM5:\" is not one of COM1: to COM4:"},
        {"--map P1=TCP: --wait p1", 1, "warning: Wait: \"p1\" is in lower case"},
        {"--map P3=C:\\nonexistent-kelmor\\p3.txt", 1, "does not exist, so its writes are lost"},
        {"--map P1=TCP: --max-clients P1=2", 0, "TCP terminal on every interface, at most 2 clients"},
        {"--map P1=TCP: --max-clients P1=x", 1, "warning: MaxClients: the entry for P1 in \"P1=x\" is not a count"},
        {"--map P1=TCP: --listen 10.9.9.9", 1, "warning: Listen: \"10.9.9.9\" is not an address of this machine"},
        {"--map P1=TCP: --listen 127.0.0.1", 0, "TCP terminal on 127.0.0.1 only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const HostRun run = RunHost(c.arguments + " --check");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Holds(run.output, c.expected)) << run.output;
    }
}

// A user on the console over Windows Sockets, from outside the host: logs in,
// has a line echoed, sends the file port a word, and then the one that ends
// the host's script, which waits for both.
TEST_F(HostOnTcpTest, ConsoleServesAWinsockClientUntilTheScriptEnds) {
    const std::string file = ::testing::TempDir() + "host-console-p3.txt";
    const std::string script = WriteTempFile("host-console.kel", "file-expect " + file + " \"bye\\nend\" 30000\n");
    Program host(HostCommand("--map P1=TCP: --console P1 --map " + Quoted("P3=" + file) +
                             " --tasks 188,190 --script " + Quoted(script)));
    ASSERT_TRUE(host.WaitForOutput("[KELMOR] Ready for connections at 9100", 20s)) << host.Output();

    TcpClient user(9100);
    ASSERT_TRUE(user.Connected());
    EXPECT_EQ(user.Receive(7, 10s), "login: ");
    ASSERT_TRUE(user.Send("robot\r"));
    EXPECT_EQ(user.Receive(10, 10s), "password: ");
    ASSERT_TRUE(user.Send("secret\r"));
    const std::string prompt = "Type help for the commands.\r\n> ";
    const std::string greeting = user.Receive(200, 2s);
    EXPECT_TRUE(Holds(greeting, prompt)) << greeting;
    ASSERT_TRUE(user.Send("echo ABC\r"));
    EXPECT_EQ(user.Receive(17, 10s), "echo ABC\r\nABC\r\n> ");
    ASSERT_TRUE(user.Send("send P3 bye\r"));
    EXPECT_EQ(user.Receive(35, 10s), "send P3 bye\r\nsent 4 bytes to P3\r\n> ") << host.Output();
    ASSERT_TRUE(user.Send("send P3 end\r"));

    const auto code = host.Wait(20s);
    ASSERT_TRUE(code) << "the host's script did not end: " << host.Output();
    EXPECT_EQ(*code, 0u) << host.Output();
    EXPECT_EQ(ReadWholeFile(file), "bye\nend\n");
}

// The script waits for the user's first byte, so the user logs in first.
TEST_F(HostOnTcpTest, JsonLogCarriesTheLibrarysDebuggerOutput) {
    const std::string script = WriteTempFile("host-log.kel", "read P1 1 30000\n"
                                                             "connect P1\n"
                                                             "write P1 copied\n"
                                                             "disconnect P1\n");
    Program host(HostCommand("--log-json --map P1=TCP: --tasks 188 --script " + Quoted(script)));
    ASSERT_TRUE(host.WaitForOutput("Ready for connections at 9100", 20s)) << host.Output();
    TcpClient user(9100);
    ASSERT_TRUE(user.Send("robot\r\rx"));
    EXPECT_EQ(user.Receive(23, 10s), "login: password: copied");
    const auto code = host.Wait(20s);
    ASSERT_TRUE(code) << "the host's script did not end: " << host.Output();
    EXPECT_EQ(*code, 0u) << host.Output();
    for (const char* expected : {
             R"({"event":"console","task":188,"text":"[KELMOR] Ready for connections at 9100\n"})",
             R"({"event":"packet","to":75,"from":188,"request":7,"length":6,"data":"copied"})",
             R"({"event":"debug","text":"[Kelmor] F_CONNECT request from TELNET\n"})",
             R"({"event":"debug","text":"[Kelmor] F_DISCON request from TELNET\n"})",
             R"({"event":"debug","text":"Kelmor receive F_DISMOUNT\n"})",
         }) {
        EXPECT_TRUE(Holds(host.Output(), expected)) << expected << "\n" << host.Output();
    }
}

// Two file ports: a fault in P3's task is handled and deletes that task
// alone; P4 goes on taking writes.
TEST(HostInjectTest, AFaultInOnePortTaskDeletesItTheOtherKeepsServingAndTheHostSaysSo) {
    const std::string p3 = ::testing::TempDir() + "host-fault-p3.txt";
    const std::string p4 = ::testing::TempDir() + "host-fault-p4.txt";
    const std::string script =
        WriteTempFile("host-fault.kel", "ended P3 10000\nwrite P4 after\nfile-expect " + p4 + " after\n");
    const HostRun run = RunHost("--map " + Quoted("P3=" + p3) + " --map " + Quoted("P4=" + p4) +
                                " --tasks 190,191 --inject fault:P3 --log-json --script " + Quoted(script));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const char* expected : {
             R"({"line":1,"command":"ended","port":"P3","ok":true})",
             R"({"line":2,"command":"write","port":"P4","status":0,"actual":5,"ok":true})",
             R"({"line":3,"command":"file-expect")",
             R"({"event":"fault-handled","task":190,"text":"kelmor fault handled)",
             R"({"event":"task-ended","task":190,"port":"P3","cause":"fault","serving":1})",
         }) {
        EXPECT_TRUE(Holds(run.output, expected)) << expected << "\n" << run.output;
    }
    EXPECT_FALSE(Holds(run.output, R"("event":"task-ended","task":191)"))
        << "P4 ends by the host's dismount, no fault of its own\n" << run.output;
    EXPECT_EQ(ReadWholeFile(p4), "after");
}

// An answer that cannot be sent is given back to the runtime; when that fails
// too, the library asserts and serves the next request.
TEST(HostInjectTest, AnAnswerThatCannotBeSentNorGivenBackIsAssertedAndThePortGoesOn) {
    const std::string file = ::testing::TempDir() + "host-inject-p4.txt";
    const std::string script = WriteTempFile("host-inject.kel", "request P4 7 lost\n"
                                                                "write P4 kept\n"
                                                                "file-expect " + file + " lostkept\n");
    const HostRun run = RunHost("--map " + Quoted("P4=" + file) +
                                " --tasks 191 --inject rt_send_packet:1:P4 --inject delete_packet:1:191"
                                " --log-json --script " + Quoted(script));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    for (const char* expected : {
             R"({"line":1,"command":"request","port":"P4","answered":false,"ok":true})",
             R"({"event":"assert","task":191,"text":"assert(!sm_Status) failed at )",
             R"({"line":2,"command":"write","port":"P4","status":0,"actual":4,"ok":true})",
         }) {
        EXPECT_TRUE(Holds(run.output, expected)) << expected << "\n" << run.output;
    }
    EXPECT_EQ(ReadWholeFile(file), "lostkept");
}

}  // namespace
}  // namespace kelmor::test
