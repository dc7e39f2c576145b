/*
 * Starts the host binary as a child process and checks its life as a whole process. A stop signal
 * dismounts each port task and exits 0, a broken registry file stops start-up with exit code 2
 * naming the line, and --duration ends a run by itself. The soft open-file limit is raised to the
 * hard one, as read back from /proc. WriteRegFile builds the registry files, and Occurrences
 * counts dismount messages on stderr.
 */
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <utility>

#include "child_process.h"
#include "harness.h"

namespace kelmor::test {
namespace {

std::string WriteRegFile(const std::string& name, const std::string& values) {
    const std::string path = PrivateTempPath(name);
    std::ofstream file(path, std::ios::binary);
    file << "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorva\\Zorva Robotics Veltrane V6.20\\Port Map]\r\n"
         << values;
    return path;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search resumes one past each match's start, so overlapping occurrences are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(HostTest, StopSignalDismountsEveryPortTaskAndExitsCleanly) {
    const std::string reg = WriteRegFile("host-nul.reg", "\"P0\"=\"NUL:\"\r\n\"P4\"=\"nul:\"\r\n");
    // Both SIGINT and SIGTERM must lead to the same clean stop, each in a fresh host.
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        ChildProcess host({KELMOR_HOST_PATH, "--registry", reg, "--library", KELMOR_LIBRARY_PATH});
        ASSERT_TRUE(host.WaitForOutput("[host] 9 port tasks running", 10s, true)) << host.Stderr();
        host.Signal(signo);
        const auto status = host.Wait(5s);
        ASSERT_TRUE(status) << "host did not stop";
        EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
        // One dismount message per running port task: 9 tasks, 9 messages.
        EXPECT_EQ(Occurrences(host.Stderr(), "Kelmor receive F_DISMOUNT\n"), 9u) << host.Stderr();
    }
}

TEST(HostTest, MalformedRegistryFileIsAStartUpErrorNamingTheLine) {
    const std::string reg = WriteRegFile("host-bad.reg", "\"P1\"=\"TCP:\r\n");
    ChildProcess host({KELMOR_HOST_PATH, "--registry", reg});
    const auto status = host.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 2);
    EXPECT_NE(host.Stderr().find(reg + ":4: unterminated"), std::string::npos) << host.Stderr();
    EXPECT_EQ(host.Stderr().find("port tasks running"), std::string::npos);
}

TEST(HostTest, DurationEndsTheRunByItself) {
    // The range 188-189 starts two tasks, hence two dismounts after 0.2 s.
    ChildProcess host({KELMOR_HOST_PATH, "--duration", "0.2", "--tasks", "188-189"});
    const auto status = host.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
    EXPECT_EQ(Occurrences(host.Stderr(), "Kelmor receive F_DISMOUNT\n"), 2u);
}

// The soft and hard limits on open files of a running process, as /proc shows them.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
    const std::string row = "Max open files";
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind(row, 0) == 0) {
            // The soft and hard values follow the row name, separated by blanks that stream
            // extraction skips. If the row is missing, both strings are empty and the test's
            // comparisons fail.
            std::istringstream fields(line.substr(row.size()));
            std::string soft, hard;
            fields >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}

TEST(HostTest, RaisesItsSoftOpenFileLimitToTheHardOneBeforeThePortsStart) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    constexpr rlim_t kLowered = 256;
    ASSERT_GT(saved.rlim_max, kLowered) << "the hard limit leaves nothing to raise the soft one to";
    rlimit lowered = saved;
    lowered.rlim_cur = kLowered;
    // The host starts while this process's soft limit is lowered to 256, so it inherits it. The
    // limit is restored right after the start.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ChildProcess host({KELMOR_HOST_PATH, "--tasks", "188", "--library", KELMOR_LIBRARY_PATH});  // inherits it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(host.WaitForOutput("[host] 1 port tasks running", 10s, true)) << host.Stderr();

    const auto [soft, hard] = OpenFileLimits(host.Pid());
    EXPECT_EQ(hard, std::to_string(saved.rlim_max));
    // Equal soft and hard limits show the host raised its soft limit from the inherited 256.
    EXPECT_EQ(soft, hard);
    host.Signal(SIGTERM);
    const auto status = host.Wait(5s);
    ASSERT_TRUE(status) << "host did not stop";
    EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
}

}  // namespace
}  // namespace kelmor::test
