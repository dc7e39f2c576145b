/*
 * Tests FileDevice against the test kernel that KernelTest provides, which counts file operations,
 * reports open handles and can make a chosen operation fail. Start leaves the configured file
 * empty, creating it if needed, and closed. Each request is bracketed by Open and Close, and each
 * Write appends to the file. The last test drives the device through the port task with packets
 * instead of direct calls. Every path handed out by Unique is recorded in made_ and removed in
 * TearDown in list order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "child_process.h"
#include "config/port_map.h"
#include "devices/file_device.h"
#include "harness.h"

namespace kelmor::test {
namespace {

using runtime::Injection;
using runtime::Op;

// Task number that serves port P3; the host tests pass the same number for P3.
constexpr uint8_t kP3Task = 190;

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

class FileDeviceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The mixed case in the name lets each test notice if the device changed the case of the
        // path.
        path_ = Unique("port.Log");
    }
    void TearDown() override {
        KernelTest::TearDown();
        // std::remove also removes an empty folder, so a file listed ahead of its folder goes
        // first.
        for (const std::string& path : made_) {
            std::remove(path.c_str());
        }
    }

    // A path in the temporary folder that no other test process uses.
    std::string Unique(const std::string& name) {
        // The process id keeps parallel test runs from sharing files.
        made_.push_back(::testing::TempDir() + "kf" + std::to_string(getpid()) + "-" + name);
        return made_.back();
    }

    // One write request as the service loop brackets it.
    static void WriteRequest(FileDevice& device, const std::string& data) {
        device.Open();
        // The length is cut to 16 bits; the callers pass only short strings.
        device.Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()));
        device.Close();
    }

    std::string path_;
    std::vector<std::string> made_;
};

TEST_F(FileDeviceTest, StartLeavesTheFileThereEmptyAndClosed) {
    for (const char* before : {static_cast<const char*>("old contents"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(before != nullptr ? "file with contents" : "no file");
        if (before != nullptr) {
            WriteFile(path_, before);
        } else {
            // Second pass: Start must create the file when none exists.
            unlink(path_.c_str());
        }
        FileDevice device;
        device.Start(path_.c_str());
        EXPECT_TRUE(Exists(path_));
        EXPECT_EQ(ReadWholeFile(path_), "");
        // A file field of 0 means no handle is held after Start.
        EXPECT_EQ(device.file, 0u);
        EXPECT_EQ(Kernel().OpenFiles(), 0u);
    }
}

TEST_F(FileDeviceTest, WriteRequestsAppendInOrderAndAnEmptyOneAddsNothing) {
    FileDevice device;
    device.Start(path_.c_str());
    WriteRequest(device, "ab");
    WriteRequest(device, "cd");
    EXPECT_EQ(ReadWholeFile(path_), "abcd");

    const uint64_t opens = Kernel().Calls(Op::FileOpen);
    const uint64_t closes = Kernel().Calls(Op::FileClose);
    WriteRequest(device, "");
    // Even an empty request opens and closes the file exactly once each.
    EXPECT_EQ(Kernel().Calls(Op::FileOpen), opens + 1);
    EXPECT_EQ(Kernel().Calls(Op::FileClose), closes + 1);
    EXPECT_EQ(ReadWholeFile(path_), "abcd");
    EXPECT_EQ(Kernel().OpenFiles(), 0u);
}

TEST_F(FileDeviceTest, ReadDeliversNothingAndLeavesTheBuffer) {
    FileDevice device;
    device.Start(path_.c_str());
    WriteRequest(device, "x");
    // The sentinel values 0x5A and 9 reveal any change Read makes.
    uint8_t buffer = 0x5A;
    uint16_t count = 9;
    device.Open();
    device.Read(&buffer, &count);
    device.Close();
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, 0x5A);
    EXPECT_EQ(ReadWholeFile(path_), "x");
}

TEST_F(FileDeviceTest, PathIsCutToFiftyCharacters) {
    const std::string folder = ::testing::TempDir();
    // Unique("") adds "kf", the pid and a dash to the folder, and all of that must fit within the
    // 50 characters kept.
    if (folder.size() > 30) {
        GTEST_SKIP() << "temporary folder " << folder << " leaves no room for a 50-character name";
    }
    for (size_t length : {50u, 60u}) {
        SCOPED_TRACE(length);
        std::string text = Unique("");
        // At 60 the device must keep only the first 50 characters; at 50 the name is kept whole.
        text.resize(length, 'n');
        const std::string kept = text.substr(0, 50);
        // The cut name is recorded so TearDown removes the file the device made.
        made_.push_back(kept);
        FileDevice device;
        device.Start(text.c_str());
        EXPECT_EQ(device.path, kept);
        WriteRequest(device, "z");
        EXPECT_EQ(ReadWholeFile(kept), "z");
        if (text != kept) {
            // The full 60-character name is never created.
            EXPECT_FALSE(Exists(text));
        }
    }
}

TEST_F(FileDeviceTest, OpenTwiceOpensOnceAndCloseClosesIt) {
    FileDevice device;
    device.Start(path_.c_str());
    const uint64_t opens = Kernel().Calls(Op::FileOpen);
    device.Open();
    // A second Open while a file is open must not open it again.
    device.Open();
    EXPECT_EQ(Kernel().Calls(Op::FileOpen), opens + 1);
    EXPECT_EQ(Kernel().OpenFiles(), 1u);
    device.Close();
    EXPECT_EQ(device.file, 0u);
    EXPECT_EQ(Kernel().OpenFiles(), 0u);
}

TEST_F(FileDeviceTest, DismountClosesAnOpenFileAndOtherwiseDoesNothing) {
    FileDevice device;
    device.Start(path_.c_str());
    const uint64_t closes = Kernel().Calls(Op::FileClose);
    device.Dismount();
    // Dismount with no open file calls no close.
    EXPECT_EQ(Kernel().Calls(Op::FileClose), closes);

    device.Open();
    device.Dismount();
    EXPECT_EQ(device.file, 0u);
    EXPECT_EQ(Kernel().Calls(Op::FileClose), closes + 1);
    EXPECT_EQ(Kernel().OpenFiles(), 0u);
}

TEST_F(FileDeviceTest, FileThatCannotBeOpenedLosesThatWriteAndEveryOpenTriesAgain) {
    const std::string folder = Unique("later");
    const std::string path = folder + "/p.txt";
    // Put at the front so it is removed before the folder that Unique recorded.
    made_.insert(made_.begin(), path);  // removed before its folder
    FileDevice device;
    device.Start(path.c_str());
    // The folder does not exist yet, so Start can make no file and has nothing to close.
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Kernel().Calls(Op::FileClose), 0u) << "no file, nothing to close";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    // The injected failure makes the open in the next request fail.
    Kernel().Inject(Injection{Op::FileOpen});
    WriteRequest(device, "lost");
    EXPECT_EQ(device.file, 0u);
    // After a failed open the write is dropped and no close follows; the counts start from this
    // test's kernel setup.
    EXPECT_EQ(Kernel().Calls(Op::FileWrite), 0u) << "nothing to write to";
    EXPECT_EQ(Kernel().Calls(Op::FileClose), 0u) << "nothing to close";
    // The next Open tries again, and only the second write reaches the file.
    WriteRequest(device, "kept");
    EXPECT_EQ(ReadWholeFile(path), "kept");
}

TEST_F(FileDeviceTest, PortTaskAppendsEveryWriteToTheFileNamedWithItsCase) {
    const std::string path = Unique("Mixed.Log");
    // MapPort stores the path as a config text, which must fit with its terminator.
    if (path.size() >= kConfigTextSize) {
        GTEST_SKIP() << path << " is longer than a device text can be";
    }
    // "old" must be gone once the port task starts.
    WriteFile(path, "old");
    MapPort("P3", path);
    StartPortTask(kP3Task);
    for (const char* data : {"ab", "cd", ""}) {
        Packet* sent = Send(kP3Task, F_WRITE, data);
        Packet* answer = Answer();
        ASSERT_EQ(answer, sent);
        // The answer is the same packet, with actual equal to the data length, so 0 for the empty
        // write.
        EXPECT_EQ(answer->actual, std::strlen(data));
        Release(answer);
        // No handle stays open between requests served by the loop.
        EXPECT_EQ(Kernel().OpenFiles(), 0u) << "closed between requests";
    }
    EXPECT_EQ(ReadWholeFile(path), "abcd");
    Dismount(kP3Task);
    EXPECT_EQ(Kernel().OpenFiles(), 0u);
}

}  // namespace
}  // namespace kelmor::test
