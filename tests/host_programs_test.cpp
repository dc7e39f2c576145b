// kelmor-host's own programs, run as a user runs them.
#include <sys/wait.h>

#include <algorithm>

#include "child_process.h"
#include "host_process.h"
#include "json_fields.h"
#include "harness.h"
#include "private_network.h"

namespace kelmor::test {
namespace {

struct HostRun {
    int exitCode;
    std::string out;
    std::string err;
};

// Prepends the host binary and its --library option, so each test passes only its own options. It
// waits up to 20 s for the process to end. When it does not end, the EXPECT fails and the exit
// code becomes -1, so the caller's exit-code expectation fails too instead of reading an empty
// status.
HostRun RunHost(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {KELMOR_HOST_PATH, "--library", KELMOR_LIBRARY_PATH});
    ChildProcess host(arguments);
    const auto status = host.Wait(20s);
    EXPECT_TRUE(status) << "kelmor-host did not end";
    return {status ? ExitCode(*status) : -1, host.Stdout(), host.Stderr()};
}

TEST(HostScriptTest, WritesToAFilePortAndReportsEachStepAsJson) {
    const std::string file = PrivateTempPath("script-p3.txt");
    const std::string script = WriteTempFile("file.kel",
                                             "# a file port\n"
                                             "write P3 \"one\\r\\n\"\n"
                                             "write 190 two\n"
                                             "file-expect " + file + " \"one\\r\\ntwo\"\n"
                                             "request P3 25\n");
    const HostRun run = RunHost({"--map", "P3=" + file, "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Each expected JSON line is matched as a substring of stdout, so its field order and spelling
    // must match the host's output exactly.
    EXPECT_NE(run.out.find(R"({"line":2,"command":"write","port":"P3","status":0,"actual":5,"ok":true})"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(R"({"line":5,"command":"request","port":"P3","status":0,"actual":0,"ok":true})"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(R"({"event":"script-end","ok":true})"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(file), "one\r\ntwo");
}

// "read P1 1 100" wants one byte and none comes. The failure goes to stderr as path:line: message
// and the exit code is 1.
TEST(HostScriptTest, AFailedExpectationNamesItsLineAndExitsOne) {
    const std::string script = WriteTempFile("fails.kel", "write P1 x\nread P1 1 100\nwrite P1 never\n");
    const HostRun run = RunHost({"--script", script});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(script + ":2: only 0 of 1 bytes came"), std::string::npos) << run.err;
    // Absence of any "line":3 record shows the third line never ran.
    EXPECT_EQ(run.out.find("\"line\":3"), std::string::npos) << "the script stops at the failure";
}

TEST(HostScriptTest, MistakesInTheScriptStopTheHostBeforeItStarts) {
    const std::string script = WriteTempFile("bad.kel", "write P1 ok\nfly P1\n");
    const HostRun run = RunHost({"--script", script});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(script + ":2: unknown command fly"), std::string::npos) << run.err;
}

// Each case is a set of options the host must refuse with exit code 2 and a message on stderr.
// Only a prefix of the message is matched where several mistakes share one wording.
TEST(HostOptionsTest, RepeatedOrHostKeptTasksAndWrongInjectionsExitTwoNamingWhatIsWrong) {
    const struct {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"--tasks", "188,188"}, "--tasks: task 188 is given twice"},
        {{"--tasks", "188-190,189"}, "--tasks: task 189 is given twice"},
        {{"--tasks", "75"}, "--tasks: task 75 is the host's own"},
        {{"--tasks", "31,68"}, "--tasks: task 68 is the host's own"},
        {{"--tasks", "1"}, "--tasks: task 1 is the host's own"},
        {{"--tasks", "2"}, "--tasks: task 2 is the host's own"},
        {{"--tasks", "12"}, "--tasks: task 12 is the host's own"},
        {{"--inject", "rt_fly:1"}, "--inject: no runtime operation rt_fly"},
        {{"--inject", "rt_alloc:0"}, "--inject wants OP:N[+][:PORT] or fault:PORT[:N]"},
        {{"--inject", "rt_alloc"}, "--inject wants"},
        {{"--inject", "fault:P3:2+"}, "--inject wants"},
        {{"--inject", "rt_alloc:every:0"}, "--inject wants"},
        {{"--inject", "rt_alloc:every"}, "--inject wants"},
        {{"--inject", "rt_alloc:every:2:"}, "--inject wants"},
        {{"--inject", "rt_alloc:2:P3:4"}, "--inject wants"},
        {{"--inject", "rt_alloc:every:2:P9"}, "--inject: no port P9"},
        {{"--inject", "fault:P9"}, "--inject: no port P9"},
        {{"--tasks", "190", "--inject", "rt_alloc:1:100"}, "--inject: no port 100"},
        {{"--stream", "P3:fly"}, "--stream wants PORT:write|read"},
        {{"--stream", "P3:write:0"}, "--stream wants"},
        {{"--stream", "P3:write:64:65"}, "--stream wants"},
        {{"--stream", "P9:read"}, "--stream: no port P9"},
        {{"--load", "10", "--stream", "P3:read"}, "--load and --stream do not go together"},
    };
    // Each case gets --duration 0 appended, so a case the host wrongly accepts ends at once
    // instead of running until RunHost's 20 s wait runs out.
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--duration", "0"});
        // The last argument of the case labels any failure, since it is the value that is wrong in
        // every row.
        SCOPED_TRACE(c.arguments.back());
        const HostRun run = RunHost(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    }
}

// The host's lines until one holds text; empty when none came within limit.
std::string AwaitHostLine(tools::HostProcess& host, const std::string& text, std::chrono::milliseconds limit) {
    // WaitUntil polls the lambda until a line read from the host contains text or the limit
    // passes.
    std::vector<std::string> lines;
    const bool found = WaitUntil(
        [&] {
            host.ReadLines(lines);
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        },
        limit);
    // The predicate only answers yes or no, so the matching line is searched for again here. On
    // timeout the result is an empty string, and a caller's find on it fails.
    return found ? *std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& line) { return line.find(text) != std::string::npos; })
                 : std::string();
}

// "--stream P3:write:8:2" makes the host write 8-byte records to P3 with two requests in flight.
// "count" and "start" are orders sent to the running host, and each count is answered by a JSON
// line.
TEST(HostStreamTest, KeepsItsWritesInFlightFromStartAndCountsWhatWasAnswered) {
    const std::string file = PrivateTempPath("stream-p3.txt");
    tools::HostProcess host({KELMOR_HOST_PATH, "--library", KELMOR_LIBRARY_PATH, "--tasks", "190", "--map",
                             "P3=" + file, "--stream", "P3:write:8:2"},
                            1024, PrivateTempPath("stream.err"));
    host.Order("count");
    const std::string before = AwaitHostLine(host, "\"event\":\"count\"", 5s);
    // A count taken before "start" must show nothing answered and no bytes.
    EXPECT_NE(before.find("\"answered\":0,\"bytes\":0,"), std::string::npos) << "nothing goes before start: " << before;
    host.Order("start");
    // 800 bytes is 100 writes of 8 bytes each.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(file).size() >= 800; }, 5s)) << "100 writes in 5 s";
    host.Order("count");
    const std::string counted = AwaitHostLine(host, "\"event\":\"count\"", 5s);
    const int64_t answered = tools::JsonNumber(counted, "answered").value_or(0);
    // Each write reaches the file before its answer: all but the two in flight were answered.
    EXPECT_GE(answered, 98) << counted;
    // bytes must be exactly answered times 8. JsonNumber returns an optional, and it only compares
    // equal when the field is present.
    EXPECT_EQ(tools::JsonNumber(counted, "bytes"), answered * 8) << counted;
    EXPECT_GT(tools::JsonNumber(counted, "max_us").value_or(0), 0) << counted;
    host.Order("stop");
    // After "stop" the host must end by itself and exit 0.
    const std::optional<int> status = host.Wait(10000);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 0);
    // Two requests in flight, each carrying its own letter, every answered one written whole.
    const std::string written = ReadWholeFile(file);
    // A size that is not a multiple of 8 would mean a record was written only in part.
    EXPECT_EQ(written.size() % 8, 0u);
    // The file can hold more records than the count said were answered, since writes in flight at
    // or after the count still reach the file.
    EXPECT_GE(static_cast<int64_t>(written.size() / 8), answered);
    for (size_t at = 0; at < written.size(); at += 8) {
        const std::string record = written.substr(at, 8);
        // Each record must be all one letter. A mix of A and B inside one record would mean the
        // two in-flight writes interleaved.
        ASSERT_TRUE(record == std::string(8, 'A') || record == std::string(8, 'B')) << "at " << at << ": " << record;
    }
}

// Task 100 is named by number on --tasks and in the script, and the JSON reports its port as
// "100".
TEST(HostScriptTest, DrivesATaskOutsideThePortTableByItsNumber) {
    const std::string script = WriteTempFile("task100.kel", "write 100 hello\nrequest 100 25\n");
    const HostRun run = RunHost({"--tasks", "100,31", "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(R"({"line":1,"command":"write","port":"100","status":0,"actual":5,"ok":true})"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(R"({"line":2,"command":"request","port":"100","status":0,"actual":0,"ok":true})"),
              std::string::npos)
        << run.out;
}

// The host runs tasks 190 (P3) and 191 (P4) and injects a fault into P3. "ended P3 10000" waits
// for P3's task to end. The write to P4 afterwards must still succeed.
TEST(HostInjectTest, AFaultInOnePortTaskDeletesItTheOtherKeepsServingAndTheHostSaysSo) {
    const std::string script = WriteTempFile("fault.kel", "ended P3 10000\nwrite P4 after\n");
    const HostRun run = RunHost({"--tasks", "190,191", "--inject", "fault:P3", "--log-json", "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The fault-handled expectation stops before the closing quote, so any text after that prefix
    // matches. "serving":1 says one port task is still running after P3's ended.
    for (const char* expected : {
             R"({"line":1,"command":"ended","port":"P3","ok":true})",
             R"({"line":2,"command":"write","port":"P4","status":0,"actual":5,"ok":true})",
             R"({"event":"fault-handled","task":190,"text":"kelmor fault handled)",
             R"({"event":"task-ended","task":190,"port":"P3","cause":"fault","serving":1})",
         }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // Omitting the closing brace matches a task-ended event for 191 with any cause.
    EXPECT_EQ(run.out.find(R"("event":"task-ended","task":191)"), std::string::npos)
        << "P4 ends by the host's dismount, no fault of its own";
}

// An answer that cannot be sent is given back to the runtime; when that fails
// too, the library asserts and serves the next request.
TEST(HostInjectTest, AnAnswerThatCannotBeSentNorGivenBackIsAssertedAndThePortGoesOn) {
    // The first rt_send_packet on P3 fails, and so does the first delete_packet of task 190, so
    // the request's answer can be neither sent nor given back. The host must log the assertion and
    // still serve the next write.
    const std::string file = PrivateTempPath("inject-p3.txt");
    const std::string script = WriteTempFile("inject.kel", "request P3 7 lost\n"
                                                           "write P3 kept\n"
                                                           "file-expect " + file + " lostkept\n");
    const HostRun run = RunHost({"--tasks", "190", "--map", "P3=" + file, "--inject", "rt_send_packet:1:P3",
                                 "--inject", "delete_packet:1:190", "--log-json", "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The assert event is matched up to "at ", so any location text after it passes.
    for (const char* expected : {
             R"({"line":1,"command":"request","port":"P3","answered":false,"ok":true})",
             R"({"event":"assert","task":190,"text":"assert(!sm_Status) failed at )",
             R"({"line":2,"command":"write","port":"P3","status":0,"actual":4,"ok":true})",
         }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    // The lost request's data still reached the file, before the write that followed it.
    EXPECT_EQ(ReadWholeFile(file), "lostkept");
}

// Every second answer of P3 cannot be sent: the first, third and fifth
// requests are answered, the others only reach the file.
TEST(HostInjectTest, AnInjectionEveryNthCallFailsThoseCallsAndNoOthers) {
    // Each line carries one digit, so "12345" in the file shows every write and request reached
    // it, in script order, whether or not it was answered.
    const std::string file = PrivateTempPath("every-p3.txt");
    const std::string script = WriteTempFile("every.kel", "write P3 1\nrequest P3 7 2\nwrite P3 3\nrequest P3 7 4\n"
                                                          "write P3 5\nfile-expect " + file + " 12345\n");
    const HostRun run = RunHost({"--tasks", "190", "--map", "P3=" + file, "--inject", "rt_send_packet:every:2:P3",
                                 "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* expected : {
             R"({"line":1,"command":"write","port":"P3","status":0,"actual":1,"ok":true})",
             R"({"line":2,"command":"request","port":"P3","answered":false,"ok":true})",
             R"({"line":3,"command":"write","port":"P3","status":0,"actual":1,"ok":true})",
             R"({"line":4,"command":"request","port":"P3","answered":false,"ok":true})",
             R"({"line":5,"command":"write","port":"P3","status":0,"actual":1,"ok":true})",
         }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

// With --check the host only checks its configuration. Any warning goes to stdout and makes the
// exit code 1. A clean configuration exits 0 and prints no "warning" at all.
TEST(HostCheckTest, WarnsAboutTheMistakesTheSelectionRulesLetPass) {
    const struct {
        std::vector<std::string> arguments;
        const char* expected;  // "" when no warning is expected
    } cases[] = {
        {{"--map", "P4=COM2"}, "warning: P4: \"COM2\" has no colon"},
        {{"--map", "P4=COM5:"}, "warning: P4: \"COM5:\" is not one of COM1: to COM4:"},
        {{"--map", "P4= NUL:"}, "warning: P4: the blanks around \" NUL:\" make it a file name"},
        {{"--map", "P4=" + std::string(50, 'x')}, "warning: P4: the value is 50 characters"},
        {{"--map", "P1=TCP:", "--wait", "p1"}, "warning: Wait: \"p1\" is in lower case"},
        {{"--map", "P2=NUL:", "--wait", "P2"}, "warning: Wait: P2 is not on \"TCP:\""},
        {{"--map", "P3=/nonexistent-kelmor/p3.txt"}, "does not exist, so its writes are lost"},
        {{"--map", "P1=TCP:", "--listen", "not-an-address"}, "warning: Listen: \"not-an-address\" is not an IPv4 address"},
        {{"--map", "P1=TCP:", "--listen", "1.2.3"}, "warning: Listen: \"1.2.3\" is not an IPv4 address"},
        {{"--map", "P1=TCP:", "--listen", "10.9.9.9"},
         "warning: Listen: \"10.9.9.9\" is not an address of this machine, so no \"TCP:\" port listens"},
        {{"--map", "P1=TCP:", "--max-clients", "P1=x,P3=4"},
         "warning: MaxClients: the entry for P1 in \"P1=x,P3=4\" is not a count (1 to 9 digits, no sign, no "
         "leading zero), so P1 takes any number of clients"},
        {{"--map", "P1=TCP:", "--max-clients", "P1=1,P1=2"}, "warning: MaxClients: \"P1=1,P1=2\" names P1 more than once"},
        {{"--map", "P1=TCP:", "--max-clients", "P9=1"}, "warning: MaxClients: \"P9=1\" has an entry that names no port"},
        {{"--map", "P2=NUL:", "--max-clients", "P2=3"}, "warning: MaxClients: P2 is not on \"TCP:\""},
        {{"--map", "P1=TCP:", "--max-clients", "P1=1," + std::string(45, ' ')}, "warning: MaxClients: the value cannot be read"},
        {{"--map", "P1=tcp:", "--wait", "P1", "--map", "P2=com2:", "--map", "P3=log.txt"}, ""},
        {{"--map", "P1=TCP:", "--listen", "127.0.0.1"}, ""},
        {{"--map", "P1=TCP:", "--listen", ""}, ""},
        {{"--map", "P1=TCP:", "--map", "P3=TCP:", "--max-clients", "P1=1, p3=4,"}, ""},
        {{"--map", "P1=TCP:", "--max-clients", "P1=0"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--check");
        // arguments[1] is the value given to the first option, such as "P4=COM2", which identifies
        // the case.
        SCOPED_TRACE(arguments[1]);
        const HostRun run = RunHost(arguments);
        // An empty expected text selects the branch that wants no warning and exit code 0.
        if (*c.expected == '\0') {
            EXPECT_EQ(run.exitCode, 0) << run.out;
            EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.exitCode, 1) << run.out;
            EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
        }
    }
}

// The registry file maps P1 to "TCP:" with Wait on P1, and P4 to "COM2" without a colon. --map
// then adds P2 on COM2:, which --com puts on a device path.
TEST(HostCheckTest, ShowsWhatEachPortGets) {
    const std::string reg = WriteTempFile("check.reg",
                                          "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorva\\Zorva Robotics Veltrane "
                                          "V6.20\\Port Map]\r\n\"P1\"=\"TCP:\"\r\n\"P4\"=\"COM2\"\r\n\"Wait\"=\"P1\"\r\n");
    const HostRun run = RunHost({"--registry", reg, "--com", "2=/dev/kelmor-line", "--map", "P2=COM2:", "--check"});
    // Exit code 1 comes from the warning about P4's "COM2" having no colon, as in the first
    // warning case.
    EXPECT_EQ(run.exitCode, 1);
    // Rows have fixed-width columns, so the blanks between task, port, number and value must match
    // exactly.
    EXPECT_NE(run.out.find("188   P1   2       \"TCP:\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TCP terminal on every interface, waits for a first client"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("serial line COM2: on /dev/kelmor-line"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("31    P0   255     (none)"), std::string::npos) << run.out;
    // Without its colon, "COM2" is shown as a file name rather than a serial line.
    EXPECT_NE(run.out.find("file \"COM2\""), std::string::npos) << run.out;
}

// --listen applies to every TCP port, so each expected description must appear twice, once for P1
// and once for P5. "localhost" is not an IPv4 address, so no port listens.
TEST(HostCheckTest, ShowsWhereEachTcpPortListens) {
    const struct {
        const char* listen;
        const char* expected;
    } cases[] = {
        {nullptr, "TCP terminal on every interface"},
        {"127.0.0.1", "TCP terminal on 127.0.0.1 only"},
        {"10.9.9.9", "TCP terminal on 10.9.9.9 only"},
        {"localhost", "TCP terminal on no address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen != nullptr ? c.listen : "(none)");
        std::vector<std::string> arguments{"--map", "P1=TCP:", "--map", "P5=TCP:", "--check"};
        if (c.listen != nullptr) {
            arguments.insert(arguments.end(), {"--listen", c.listen});
        }
        const std::string out = RunHost(arguments).out;
        const auto first = out.find(c.expected);
        ASSERT_NE(first, std::string::npos) << out;
        // Searching again from one past the first match finds the second TCP port's row.
        EXPECT_NE(out.find(c.expected, first + 1), std::string::npos) << "both TCP ports: " << out;
    }
}

// P1 and P3 get counts from --max-clients, and P5 has no entry, so it takes any number of clients.
// Only P3 is the one --wait names.
TEST(HostCheckTest, ShowsTheMostClientsEachTcpPortServes) {
    const HostRun run = RunHost({"--map", "P1=TCP:", "--map", "P3=TCP:", "--map", "P5=TCP:", "--wait", "P3",
                                 "--max-clients", "P1=1,P3=4", "--check"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Each expected row ends in its newline, so the client count must be the last thing in the
    // description.
    for (const char* expected : {"188   P1   2       \"TCP:\"                       TCP terminal on every interface, at most 1 client\n",
                                 "TCP terminal on every interface, waits for a first client, at most 4 clients\n",
                                 "TCP terminal on every interface, any number of clients\n"}) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

// With --attach P3, each line of standard input becomes a write to P3, newline included. The end
// of input stops the host with exit code 0.
TEST(HostAttachTest, InputLinesBecomeWritesAndTheEndOfInputStopsTheHost) {
    const std::string file = PrivateTempPath("attach-p3.txt");
    const std::string input = WriteTempFile("attach.in", "first line\nsecond\n");
    // The shell is only there to redirect the input file to the host's standard input.
    ChildProcess host({"/bin/sh", "-c",
                       std::string(KELMOR_HOST_PATH) + " --map P3=" + file + " --attach P3 < " + input});
    const auto status = host.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
    EXPECT_EQ(ReadWholeFile(file), "first line\nsecond\n");
}

// Task 100 is started by --tasks and is outside the port table. Attaching by its number must work
// without a "no port" error.
TEST(HostAttachTest, AttachesToAStartedTaskOutsideThePortTableByItsNumber) {
    const std::string input = WriteTempFile("attach100.in", "to the null device\n");
    ChildProcess host({"/bin/sh", "-c", std::string(KELMOR_HOST_PATH) + " --tasks 100 --attach 100 < " + input});
    const auto status = host.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
    EXPECT_EQ(host.Stderr().find("no port"), std::string::npos) << host.Stderr();
}

// A user's session on the console over TCP, with the script as the user.
constexpr const char* kConsoleSession =
    "client open user 9100\n"
    "client expect user \"login: \"\n"
    "client send user \"robot\\r\"\n"
    "client expect user \"password: \"\n"
    "client send user \"secret\\r\\n\"\n"
    "client expect user \"Type help for the commands.\\r\\n> \"\n"
    "client send user \"echx\\x7fo ABC\\r\"\n"
    "client expect user \"echx\\x08 \\x08o ABC\\r\\nABC\\r\\n> \"\n";

// The console session logs in over TCP port 9100 on P1. "send P3 from the console" sends "from the
// console" plus a newline, 16 + 1 = 17 bytes, which is why the file ends in "\n" after the
// script's own write.
TEST(HostConsoleTest, ScriptWritesAFilePortAndTheConsoleAnswersOverTcp) {
    // Tests that need the private network are skipped with the reason given when it is
    // unavailable.
    if (!PrivateNetworkUnavailable().empty()) {
        GTEST_SKIP() << PrivateNetworkUnavailable();
    }
    const std::string file = PrivateTempPath("console-p3.txt");
    const std::string script = WriteTempFile("console.kel", std::string(kConsoleSession) +
                                                                "write P3 \"from the script;\"\n"
                                                                "client send user \"send P3 from the console\\r\"\n"
                                                                "client expect user \"sent 17 bytes to P3\"\n"
                                                                "file-expect " + file +
                                                                " \"from the script;from the console\\n\"\n"
                                                                "client send user \"ports\\r\"\n"
                                                                "client expect user \" 190 P3   file\"\n");
    const HostRun run = RunHost({"--map", "P1=TCP:", "--console", "P1", "--map", "P3=" + file, "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The ready line appears on stdout once the console listens.
    EXPECT_NE(run.out.find("[KELMOR] Ready for connections at 9100\n"), std::string::npos) << run.out;
}

// --demo needs no port options. It sets up the console on TCP port 9100 that the shared session
// logs into.
TEST(HostConsoleTest, DemoGreetsAClientThatLogsIn) {
    if (!PrivateNetworkUnavailable().empty()) {
        GTEST_SKIP() << PrivateNetworkUnavailable();
    }
    const std::string script = WriteTempFile("demo.kel", kConsoleSession);
    const HostRun run = RunHost({"--demo", "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("telnet localhost 9100 (any login and password)"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("\"Console/SMON\" on TCP port 9100"), std::string::npos) << run.err;
}

// The session is followed by connect, write and disconnect on P1 with the JSON log on. Each kind
// of kernel event must appear at least once. The write's packet shows "copied" as 6 bytes of data.
TEST(HostLogTest, JsonLogCarriesEveryKindOfKernelEvent) {
    if (!PrivateNetworkUnavailable().empty()) {
        GTEST_SKIP() << PrivateNetworkUnavailable();
    }
    const std::string script = WriteTempFile("log.kel", std::string(kConsoleSession) +
                                                            "connect P1\n"
                                                            "write P1 copied\n"
                                                            "disconnect P1\n");
    const HostRun run = RunHost(
        {"--log-json", "--map", "P1=TCP:", "--console", "P1", "--function", "P1=8", "--tasks", "188", "--script", script});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* expected : {
             R"({"event":"console","task":188,"text":"[KELMOR] Ready for connections at 9100\n"})",
             R"({"event":"announce","task":188,"text":"service 2 \"Host Com\" on TCP port 9100"})",
             R"({"event":"packet","to":68,"from":188,"link":0,"request":25,"status":0,"param1":1,"actual":23,"param2":2147483647,"param3":0})",
             R"({"event":"packet","to":75,"from":188,"request":7,"length":6,"data":"copied"})",
             R"({"event":"debug","text":"[Kelmor] F_CONNECT request from TELNET\n"})",
             R"({"event":"debug","text":"Kelmor receive F_DISMOUNT\n"})",
         }) {
        EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
}

}  // namespace
}  // namespace kelmor::test
