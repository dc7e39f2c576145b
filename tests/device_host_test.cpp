// The serial and file devices behind the real kelmor-host.
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "child_process.h"
#include "devices/serial_device.h"
#include "harness.h"
#include "pty_pair.h"

namespace kelmor::test {
namespace {

using namespace std::string_literals;

// Runs the host until it ends by itself and expects a clean stop.
void RunHostBriefly(std::vector<std::string> options) {
    // With a duration of 0.3 the host ends without a signal; the caller's options follow these.
    std::vector<std::string> arguments{KELMOR_HOST_PATH, "--library", KELMOR_LIBRARY_PATH, "--duration", "0.3"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ChildProcess host(arguments);
    const auto status = host.Wait(10s);
    // An empty status means the host was still running after ten seconds.
    ASSERT_TRUE(status) << "host did not stop";
    EXPECT_EQ(ExitCode(*status), 0) << host.Stderr();
    // The host's log must show that the port task received a dismount, so shutdown went through
    // the service loop.
    EXPECT_NE(host.Stderr().find("Kelmor receive F_DISMOUNT"), std::string::npos) << host.Stderr();
}

TEST(DeviceHostTest, FilePortFromARegistryFileIsEmptiedAtStart) {
    const std::string base = ::testing::TempDir() + "kh" + std::to_string(getpid());
    // The mixed-case suffix checks that the host opens the path exactly as written in the registry
    // file.
    const std::string file = base + "-P3.Txt";  // the case must survive
    std::ofstream(file, std::ios::binary) << "left from last run";
    const std::string reg = base + ".reg";
    std::ofstream(reg, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorva\\Zorva Robotics Veltrane V6.20\\Port Map]\r\n"
           "\"P3\"=\"" << file << "\"\r\n";
    // Task 190 serves P3, the port that the registry file maps to the file.
    RunHostBriefly({"--registry", reg, "--tasks", "190"});
    // The old contents are gone, but the file must still exist, so it was truncated and not
    // deleted.
    EXPECT_EQ(ReadWholeFile(file), "");
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    unlink(file.c_str());
    unlink(reg.c_str());
}

TEST(DeviceHostTest, SerialPortOnAPtyGreetsThePeerWithOneNul) {
    PtyPair pty;
    if (!pty.Problem().empty()) {
        GTEST_SKIP() << pty.Problem();
    }
    // P2 goes to COM2, and --com points COM 2 at our end of the pty.
    RunHostBriefly({"--map", "P2=COM2:", "--com", "2=" + pty.Ours(), "--tasks", "189"});
    // Up to two bytes are read, so a second byte would make the result differ from a single NUL.
    EXPECT_EQ(pty.ReadPeer(2, 1s), "\0"s);
}

TEST(DeviceHostTest, LineHeldByThisProcessCannotBeTakenByTheHost) {
    PtyPair pty;
    if (!pty.Problem().empty()) {
        GTEST_SKIP() << pty.Problem();
    }
    // The environment variable reaches only the SerialDevice in this process, and it is unset
    // before the host runs.
    setenv("KELMOR_COM2", pty.Ours().c_str(), 1);
    SerialDevice holder;
    holder.Start(2);
    unsetenv("KELMOR_COM2");
    ASSERT_NE(holder.handle, platform::kInvalidCommHandle);
    // The holder's own greeting NUL is read here, so later reads see only what comes after it.
    ASSERT_EQ(pty.ReadPeer(1, kAnswerLimit), "\0"s);

    RunHostBriefly({"--map", "P2=COM2:", "--com", "2=" + pty.Ours(), "--tasks", "189"});
    // A NUL from the host would arrive before this byte.
    holder.Write(reinterpret_cast<const uint8_t*>("k"), 1);
    // Receiving "k" and nothing before it shows the host never wrote to the line.
    EXPECT_EQ(pty.ReadPeer(1, kAnswerLimit), "k");
    holder.Dismount();
}

}  // namespace
}  // namespace kelmor::test
