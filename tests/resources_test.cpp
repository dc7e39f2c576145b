// Port tasks when the PC runs out of something: descriptors while clients
// connect to a TCP port, space or a folder under a file port, the line under
// a serial port. No crash, no busy loop, requests answered as always, and
// service back once the resource is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "held_tcp_device.h"
#include "posix_call_record.h"
#include "private_network.h"
#include "pty_pair.h"
#include "resources_fixture.h"
#include "runtime/runtime.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;
using runtime::Op;

constexpr uint8_t kP1 = 188;
constexpr uint8_t kP2 = 189;

// A client socket made now and connected later, when no descriptor is left.
class LateClient {
public:
    LateClient() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~LateClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool Connect() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kFirstTerminalPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
               send(fd_, "u\rp\r", 4, MSG_NOSIGNAL) == 4;
    }
    // Whatever came within limit, up to count bytes.
    std::string Receive(size_t count, std::chrono::milliseconds limit) {
        std::string got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 10) == 1) {
                char chunk[64];
                const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, count - got.size()), MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                got.append(chunk, static_cast<size_t>(n));
            }
        }
        return got;
    }

private:
    int fd_;
};

using ResourcesTest = ResourcesFixture;

// Clients on a TCP port: in the program's own network.
using TcpResourcesTest = InPrivateNetwork<ResourcesTest>;

TEST_F(TcpResourcesTest, NoDescriptorsLeftMeansNoBusyLoopAndTheWaitingClientsComeInLater) {
    std::atomic<int> notices{0};
    Kernel().StartSink(kLoginNoticeTask, "login notices", [&](const Packet&, int) { ++notices; });
    Kernel().SetEventSink([](const runtime::KernelEvent&) {});
    PosixCallRecord record;  // counts the accepts
    StartLoop(kP1, &HeldTcpDevice);
    ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
    TcpClient reader(kFirstTerminalPort);
    ASSERT_TRUE(reader.Send("r\rp\r"));
    ASSERT_EQ(reader.Receive(kLoginPromptsSize), kLoginPrompts);
    LateClient late[2];
    // What the test does while no descriptor is left, it does once before:
    // the first check of a type by UndefinedBehaviorSanitizer needs one.
    ExpectWriteAnswered(kP1, "first\r\n");
    ASSERT_EQ(reader.Receive(7), "first\r\n");

    // The lowest free descriptor becomes the limit: the next one made fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (LateClient& client : late) {
        EXPECT_TRUE(client.Connect());
    }

    const uint64_t tries = ExpectAcceptTriesBoundedWhileServing(kP1, reader, [&] { return record.Count("accept4"); });
    EXPECT_EQ(late[0].Receive(1, 100ms), "") << "not greeted without a descriptor";

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ExpectLateClientsComeIn(kP1, late, [&] { return notices.load(); }, 3);
    RecordProperty("accepts_in_500ms", std::to_string(tries));
    Dismount(kP1);  // before the record goes
    Kernel().SetEventSink(nullptr);
}

// Connects flood clients to the TCP port from a process of its own (so
// their descriptors are not the port's), each answering both prompts at
// once, and holds them until told. Forked before any port task starts; the
// child makes only system calls.
class FloodProcess {
public:
    static constexpr int kClients = 1500;

    FloodProcess() {
        if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            Flood();
        }
        close(go_[0]);
        close(done_[1]);
    }
    ~FloodProcess() {
        close(go_[1]);  // lets the clients go
        close(done_[0]);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Go() { EXPECT_EQ(write(go_[1], "g", 1), 1); }
    // Whether every client connected (or was turned away) within limit.
    bool Connected(std::chrono::milliseconds limit) {
        pollfd ready{done_[0], POLLIN, 0};
        char byte = 0;
        return poll(&ready, 1, static_cast<int>(limit.count())) == 1 && read(done_[0], &byte, 1) == 1;
    }

private:
    [[noreturn]] void Flood() {
        static int clients[kClients];
        close(go_[1]);  // so that the parent's close ends the wait below
        close(done_[0]);
        const rlimit roomy{kClients + 64, kClients + 64};
        char byte = 0;
        if (setrlimit(RLIMIT_NOFILE, &roomy) != 0 || read(go_[0], &byte, 1) != 1) {
            _exit(1);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kFirstTerminalPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // In batches that fit the listener's queue of 10, each taken in (a
        // prompt, or the close of a connection turned away) before the next:
        // a connect that finds the queue full waits a second for its retry.
        constexpr int kBatch = 8;
        for (int first = 0; first < kClients; first += kBatch) {
            const int end = first + kBatch < kClients ? first + kBatch : kClients;
            for (int i = first; i < end; ++i) {
                clients[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(clients[i], reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    send(clients[i], "u\rp\r", 4, MSG_NOSIGNAL);
                }
            }
            for (int i = first; i < end; ++i) {
                pollfd takenIn{clients[i], POLLIN, 0};
                poll(&takenIn, 1, 5000);
            }
        }
        const bool told = write(done_[1], "c", 1) == 1;
        while (told && read(go_[0], &byte, 1) > 0) {
        }
        _exit(0);  // the clients close with the process
    }

    int go_[2] = {-1, -1};
    int done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(TcpResourcesTest, FloodOfClientsLeavesAFilePortTheDescriptorsItNeeds) {
    constexpr uint8_t kP3 = 190;
    const rlimit debianLogin{1024, 1024};
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < debianLogin.rlim_max) {
        GTEST_SKIP() << "the hard descriptor limit is below 1024";
    }
    FloodProcess flood;
    ASSERT_TRUE(flood.Started());
    rlimit lowered = saved;
    lowered.rlim_cur = debianLogin.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::string path = PrivateTempPath("flood-p3.txt");
    MapPort("P1", "TCP:");
    MapPort("P3", path);
    StartPortTask(kP1);
    StartPortTask(kP3);
    ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));

    // Lines go to the file port all through the flood and after it.
    flood.Go();
    std::string expected;
    int line = 0;
    const auto writeLine = [&] {
        const std::string text = "line " + std::to_string(line++) + "\r\n";
        ExpectWriteAnswered(kP3, text);
        expected += text;
    };
    const auto floodEnds = Clock::now() + 60s;
    while (!flood.Connected(0ms) && Clock::now() < floodEnds) {
        writeLine();
    }
    ASSERT_LT(Clock::now(), floodEnds) << "the flood never connected";
    for (int i = 0; i < 200; ++i) {
        writeLine();
    }
    ExpectWriteAnswered(kP1, "to every client\r\n");
    EXPECT_EQ(ReadWholeFile(path), expected) << "a line written during the flood was lost";
    RecordProperty("lines", line);
    Dismount(kP1);
    Dismount(kP3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::remove(path.c_str());
}

// A tmpfs of 64 KiB in a mount namespace of this process's own, filled up.
class FullFileSystem {
public:
    FullFileSystem() {
        folder_ = "/tmp/kelmor-full-" + std::to_string(getpid());
        if (unshare(CLONE_NEWNS) != 0) {
            problem_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || mkdir(folder_.c_str(), 0755) != 0 ||
            mount("kelmor-full", folder_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            problem_ = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        FILE* filler = std::fopen(Filler().c_str(), "w");
        const std::string block(4096, 'f');
        while (filler != nullptr && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        if (filler != nullptr) {
            std::fclose(filler);
        }
    }
    ~FullFileSystem() {
        if (mounted_) {
            umount(folder_.c_str());
        }
        rmdir(folder_.c_str());
    }
    const std::string& Problem() const { return problem_; }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    void MakeRoom() const { std::remove(Filler().c_str()); }

private:
    std::string Filler() const { return Path("filler"); }

    std::string folder_;
    std::string problem_;
    bool mounted_ = false;
};

TEST_F(ResourcesTest, FilePortWithoutRoomOrFolderAnswersEveryWriteInFullAndWritesOnceThereIsRoom) {
    const std::string missingFolder = "/tmp/kelmor-gone-" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> makeRoom;  // null: there never is any
    };
    const Case cases[] = {
        {"/dev/full", "/dev/full", nullptr},
        {"missing folder", missingFolder + "/p3.txt", [&] { mkdir(missingFolder.c_str(), 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFilePortLosesWritesUntilThereIsRoom(c.path, c.makeRoom);
        Kernel().Reset();  // the next case starts the same task afresh
        Kernel().AttachThread(kController);
    }
    rmdir(missingFolder.c_str());
}

TEST_F(ResourcesTest, FilePortOnAFullFileSystemAnswersEveryWriteInFullAndWritesOnceThereIsRoom) {
    FullFileSystem full;
    if (!full.Problem().empty()) {
        GTEST_SKIP() << full.Problem();
    }
    ExpectFilePortLosesWritesUntilThereIsRoom(full.Path("p3.txt"), [&] { full.MakeRoom(); });
}

TEST_F(ResourcesTest, SerialLineWhosePeerWentAwayAnswersWritesAndDoesNotSpin) {
    PtyPair pty;
    if (!pty.Problem().empty()) {
        GTEST_SKIP() << pty.Problem();
    }
    setenv("KELMOR_COM2", pty.Ours().c_str(), 1);
    MapPort("P2", "COM2:");
    StartPortTask(kP2);
    ASSERT_EQ(pty.ReadPeer(1, kAnswerLimit), std::string(1, '\0'));
    Packet* read = Send(kP2, F_READ, "", 1);
    pty.Stop();  // socat ends and the line hangs up

    ExpectWriteAnswered(kP2, "anyone there?\r\n");
    const uint64_t passesBefore = Kernel().Calls(Op::ReceivePacket, kP2);
    const auto started = Clock::now();
    std::this_thread::sleep_for(500ms);
    const uint64_t passes = Kernel().Calls(Op::ReceivePacket, kP2) - passesBefore;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    EXPECT_LE(passes, static_cast<uint64_t>(elapsed / kIdleWaitMs + 3)) << "each idle pass waits the idle wait";
    EXPECT_GT(passes, 0u);
    EXPECT_EQ(Answer(0ms), nullptr) << "a dead line delivers nothing";
    ExpectWriteAnswered(kP2, "still?\r\n");
    Dismount(kP2);
    Release(read);
    unsetenv("KELMOR_COM2");
}

}  // namespace
}  // namespace kelmor::test
