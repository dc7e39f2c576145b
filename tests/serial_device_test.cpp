#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "comm_calls.h"
#include "devices/serial_device.h"
#include "harness.h"
#include "pty_pair.h"

namespace kelmor::test {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;

constexpr uint8_t kP2Task = 189;
const std::string kNul(1, '\0');

// What SpoilLine does to a line: cooked, and wrong in each setting the
// device owns, plus VINTR, which it must keep.
void Spoil(termios& line) {
    cfsetispeed(&line, B38400);
    cfsetospeed(&line, B38400);
    line.c_cflag = (line.c_cflag & ~(CSIZE | CLOCAL)) | CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
    line.c_iflag = (line.c_iflag & ~(IXON | IXOFF)) | INPCK | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IXANY |
                   IGNPAR;
    line.c_oflag |= OPOST | ONLCR;
    line.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    line.c_cc[VSTART] = 'a';
    line.c_cc[VSTOP] = 'b';
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 5;
    line.c_cc[VINTR] = 0x07;
}

// 9600 8N1, raw, XON/XOFF both ways, no input checking, reads that never
// wait, VINTR as Spoil left it.
void ExpectLineSetUp(const termios& line) {
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
    struct Flag {
        const char* name;
        tcflag_t termios::*field;
        tcflag_t mask;
        tcflag_t wanted;
    };
    const Flag flags[] = {
        {"cs8", &termios::c_cflag, CSIZE, CS8},
        {"-parenb -parodd", &termios::c_cflag, PARENB | PARODD, 0},
        {"-cstopb", &termios::c_cflag, CSTOPB, 0},
        {"-crtscts", &termios::c_cflag, CRTSCTS, 0},
        {"clocal cread", &termios::c_cflag, CLOCAL | CREAD, CLOCAL | CREAD},
        // No parity, so no input checking: a byte with a framing error
        // reaches the controller unchanged, neither NUL, dropped nor marked.
        {"-inpck -ignpar -parmrk", &termios::c_iflag, INPCK | IGNPAR | PARMRK, 0},
        {"ixon ixoff -ixany", &termios::c_iflag, IXON | IXOFF | IXANY, IXON | IXOFF},
        {"no CR/LF translation", &termios::c_iflag, ICRNL | INLCR | IGNCR, 0},
        {"-istrip", &termios::c_iflag, ISTRIP, 0},
        {"-opost", &termios::c_oflag, OPOST, 0},
        {"-icanon -echo -echonl -isig -iexten", &termios::c_lflag, ICANON | ECHO | ECHONL | ISIG | IEXTEN, 0},
    };
    for (const Flag& flag : flags) {
        EXPECT_EQ(line.*flag.field & flag.mask, flag.wanted) << flag.name;
    }
    EXPECT_EQ(line.c_cc[VSTART], 0x11);
    EXPECT_EQ(line.c_cc[VSTOP], 0x13);
    EXPECT_EQ(line.c_cc[VMIN], 0) << "reads must not wait for a byte";
    EXPECT_EQ(line.c_cc[VTIME], 0) << "reads must not wait for a time";
    EXPECT_EQ(line.c_cc[VINTR], 0x07) << "kept";
}

// What the serial layer asked of the system, step by step.
struct LineCallRecord {
    std::vector<std::string> steps;  // "dtr down", "settings", "write 1", ...
    std::vector<termios> settings;   // each tcsetattr's, as given
    std::vector<std::string> opened;
};

// Puts recording calls in the serial layer's table while it lives. The line
// reads as Spoil left it, whatever the pty kept, until the device sets it;
// the settings and writes still reach the pty, and a path is opened only if
// it is the pty's.
class LineCallRecorder {
public:
    LineCallRecorder() {
        calls_.open = &Open;
        calls_.ioctl = &Ioctl;
        calls_.tcgetattr = &GetAttributes;
        calls_.tcsetattr = &SetAttributes;
        calls_.write = &Write;
        platform::UseCommCalls(&calls_);
    }
    ~LineCallRecorder() { platform::UseCommCalls(nullptr); }
    LineCallRecorder(const LineCallRecorder&) = delete;
    LineCallRecorder& operator=(const LineCallRecorder&) = delete;

    LineCallRecord Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(record_, {});
    }

private:
    static void Note(const std::function<void(LineCallRecord&)>& change) {
        std::lock_guard lock(mutex_);
        change(record_);
    }
    static int Open(const char* path, int flags) {
        Note([&](LineCallRecord& record) { record.opened.push_back(path); });
        const char* pty = std::getenv("KELMOR_COM2");
        return pty != nullptr && std::strcmp(path, pty) == 0 ? open(path, flags) : (errno = ENOENT, -1);
    }
    static int Ioctl(int fd, unsigned long request, int* argument) {
        if (request == TIOCMBIS || request == TIOCMBIC) {
            const std::string line = *argument == TIOCM_DTR ? "dtr" : *argument == TIOCM_RTS ? "rts" : "other";
            Note([&](LineCallRecord& record) { record.steps.push_back(line + (request == TIOCMBIS ? " up" : " down")); });
        }
        return platform::SystemCommCalls().ioctl(fd, request, argument);
    }
    static int GetAttributes(int fd, termios* line) {
        const int result = tcgetattr(fd, line);
        Spoil(*line);
        std::lock_guard lock(mutex_);
        if (!record_.settings.empty()) {
            *line = record_.settings.back();
        }
        return result;
    }
    static int SetAttributes(int fd, int when, const termios* line) {
        Note([&](LineCallRecord& record) {
            record.steps.push_back("settings");
            record.settings.push_back(*line);
        });
        return tcsetattr(fd, when, line);
    }
    static ssize_t Write(int fd, const void* data, size_t length) {
        Note([&](LineCallRecord& record) { record.steps.push_back("write " + std::to_string(length)); });
        return write(fd, data, length);
    }

    platform::CommCalls calls_ = platform::SystemCommCalls();
    static inline std::mutex mutex_;
    static inline LineCallRecord record_;
};

class SerialDeviceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        if (!pty_.Problem().empty()) {
            GTEST_SKIP() << pty_.Problem();
        }
        setenv("KELMOR_COM2", pty_.Ours().c_str(), 1);
        SpoilLine();
    }
    void TearDown() override {
        KernelTest::TearDown();
        unsetenv("KELMOR_COM2");
        unsetenv("KELMOR_COM3");
    }

    // Every test begins with the line spoiled; a pty keeps 8 data bits and
    // no parity whatever it is asked, which LineCallRecorder makes up for.
    void SpoilLine() {
        const int fd = open(pty_.Ours().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios line{};
        ASSERT_EQ(tcgetattr(fd, &line), 0);
        Spoil(line);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &line), 0);
        close(fd);
    }

    // Starts device on COM2 and takes the NUL byte it sends from the peer.
    void StartOnCom2(SerialDevice& device) {
        device.Start(2);
        ASSERT_NE(device.handle, platform::kInvalidCommHandle);
        ASSERT_EQ(pty_.ReadPeer(1, kAnswerLimit), kNul);
    }

    // Runs call on a thread of its own. Should it still be blocked after
    // limit, socat is ended: its hang-up makes the blocked read or write return.
    bool ReturnsWithin(const std::function<void()>& call, std::chrono::milliseconds limit) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(limit) == std::future_status::ready) {
            return true;
        }
        pty_.Stop();
        done.wait();
        return false;
    }

    // Whether the tty is in exclusive mode, which keeps out programs that
    // take no lock. Only root may open it then, so a refusal also says yes.
    bool LineIsExclusive() {
        const int fd = open(pty_.Ours().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return errno == EBUSY;
        }
        int exclusive = 0;
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        close(fd);
        return exclusive != 0;
    }

    // No handle; writes go nowhere, reads deliver nothing, dismount is harmless.
    static void ExpectBehavesAsMissingLine(SerialDevice& device) {
        EXPECT_EQ(device.handle, platform::kInvalidCommHandle);
        device.Write(reinterpret_cast<const uint8_t*>("data"), 4);
        uint8_t byte = 0x5A;
        uint16_t count = 9;
        device.Read(&byte, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(byte, 0x5A);
        device.Dismount();
    }

    PtyPair pty_;
};

TEST_F(SerialDeviceTest, StartSendsOneNulBeforeAnythingElse) {
    SerialDevice device;
    device.Start(2);
    EXPECT_EQ(device.comNumber, 2);
    EXPECT_EQ(device.baudRate, 9600u);
    ASSERT_NE(device.handle, platform::kInvalidCommHandle);
    device.Write(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(pty_.ReadPeer(2, kAnswerLimit), "\0x"s);
    device.Dismount();
}

TEST_F(SerialDeviceTest, StartSetsTheLineUpAndKeepsWhatItDoesNotName) {
    SerialDevice device;
    StartOnCom2(device);
    termios line{};
    ASSERT_EQ(tcgetattr(device.handle, &line), 0);
    ExpectLineSetUp(line);
    device.Dismount();
}

// The same check on what the device hands tcsetattr, from a line that reads
// as spoiled in every flag, character size and parity included, which this
// machine's ptys refuse to take; and the order of the steps around it.
TEST_F(SerialDeviceTest, StartAsksForEverySettingEvenWhereThePtyRefusesIt) {
    LineCallRecorder recorder;
    SerialDevice device;
    StartOnCom2(device);
    const LineCallRecord record = recorder.Take();
    EXPECT_THAT(record.steps, ElementsAre("dtr down", "rts down", "settings", "dtr up", "rts up", "settings",
                                          "write 1"));
    ASSERT_EQ(record.settings.size(), 2u);
    ExpectLineSetUp(record.settings.back());
    device.Dismount();
}

// An empty variable counts as none; a path is taken as it is, even one
// that looks like a format; one too long for the layer is refused, not cut.
TEST_F(SerialDeviceTest, ComNOpensItsVariablesPathOrWithoutOneTtySOneBelowN) {
    LineCallRecorder recorder;
    unsetenv("KELMOR_COM1");
    setenv("KELMOR_COM2", "", 1);
    setenv("KELMOR_COM3", "/tmp/line%d%s", 1);
    setenv("KELMOR_COM4", ("/dev/" + std::string(300, 'l')).c_str(), 1);
    for (int number = 1; number <= 4; ++number) {
        SerialDevice device;
        device.Start(number);
        EXPECT_EQ(device.handle, platform::kInvalidCommHandle) << "nothing opened but through the record";
    }
    unsetenv("KELMOR_COM4");
    EXPECT_THAT(recorder.Take().opened, ElementsAre("/dev/ttyS0", "/dev/ttyS1", "/tmp/line%d%s"));
}

TEST_F(SerialDeviceTest, PeerBytesComeOutOfReadOneACallInOrderUntranslated) {
    SerialDevice device;
    StartOnCom2(device);
    // Line-editing, signal and end-of-file bytes too; XON and XOFF belong to
    // the line's flow control and never reach a reader.
    const std::string sent = "a\r\nb\0\x03\x04\x16\x1a\x7f\xff"s;
    ASSERT_TRUE(pty_.WritePeer(sent));
    std::string received;
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t buffer[2] = {0, 0xEE};
        uint16_t count = 0xBEEF;
        device.Read(buffer, &count);
        EXPECT_LE(count, 1);
        EXPECT_EQ(buffer[1], 0xEE) << "one byte a call";
        received.append(reinterpret_cast<const char*>(buffer), count == 1 ? 1 : 0);
        return received.size() >= sent.size() || count > 1;
    })) << "got " << received.size() << " of " << sent.size();
    EXPECT_EQ(received, sent);
    device.Dismount();
}

TEST_F(SerialDeviceTest, ReadWithNothingWaitingReturnsAtOnceWithZero) {
    SerialDevice device;
    StartOnCom2(device);
    uint8_t buffer = 0x5A;
    uint16_t count = 7;
    ASSERT_TRUE(ReturnsWithin([&] { device.Read(&buffer, &count); }, kAnswerLimit)) << "Read waited for input";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer, 0x5A);
    device.Dismount();
}

// A line that takes a write a byte or three at a time, and a signal that
// interrupts it once: every byte reaches the peer once and in order. A
// caller going round in circles meets a failure, so the test ends.
std::atomic<int> writeCalls{0};
ssize_t WriteInPieces(int fd, const void* data, size_t length) {
    const int call = writeCalls.fetch_add(1);
    if (call == 1 || call > 64) {
        errno = call == 1 ? EINTR : EIO;
        return -1;
    }
    return write(fd, data, std::min<size_t>(length, call % 2 == 0 ? 1 : 3));
}

TEST_F(SerialDeviceTest, WriteTheLineTakesInPiecesArrivesOnceInOrder) {
    SerialDevice device;
    StartOnCom2(device);
    platform::CommCalls calls = platform::SystemCommCalls();
    calls.write = &WriteInPieces;
    writeCalls = 0;
    platform::UseCommCalls(&calls);
    device.Write(reinterpret_cast<const uint8_t*>("abcdefghij"), 10);
    platform::UseCommCalls(nullptr);
    EXPECT_EQ(pty_.ReadPeer(10, kAnswerLimit), "abcdefghij");
    EXPECT_EQ(pty_.ReadPeer(1, 100ms), "") << "nothing more";
    device.Dismount();
}

TEST_F(SerialDeviceTest, LongestWriteArrivesWhole) {
    SerialDevice device;
    StartOnCom2(device);
    std::string data(65535, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i % 251);
    }
    auto arrived = std::async(std::launch::async, [&] { return pty_.ReadPeer(data.size(), 30s); });
    EXPECT_TRUE(ReturnsWithin(
        [&] { device.Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size())); },
        30s));
    const std::string got = arrived.get();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ";
    device.Dismount();
}

TEST_F(SerialDeviceTest, OpenAndCloseLeaveTheLineOpenAndSetUp) {
    SerialDevice device;
    StartOnCom2(device);
    termios before{};
    ASSERT_EQ(tcgetattr(device.handle, &before), 0);
    for (int i = 0; i < 3; ++i) {
        device.Open();
        EXPECT_TRUE(device.Poll());
        device.Close();
    }
    termios after{};
    ASSERT_EQ(tcgetattr(device.handle, &after), 0);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc), 0);

    device.Write(reinterpret_cast<const uint8_t*>("w"), 1);
    EXPECT_EQ(pty_.ReadPeer(1, kAnswerLimit), "w");
    ASSERT_TRUE(pty_.WritePeer("r"));
    uint8_t byte = 0;
    uint16_t count = 0;
    EXPECT_TRUE(WaitUntil([&] {
        device.Read(&byte, &count);
        return count == 1;
    }));
    EXPECT_EQ(byte, 'r');
    device.Dismount();
}

TEST_F(SerialDeviceTest, SecondDeviceOnTheLineBehavesAsAMissingLineAndDismountReleasesIt) {
    SerialDevice first;
    StartOnCom2(first);
    EXPECT_TRUE(LineIsExclusive());
    SerialDevice second;
    second.Start(2);
    ExpectBehavesAsMissingLine(second);

    // Had the second device sent its NUL or its bytes, they would come first.
    first.Write(reinterpret_cast<const uint8_t*>("k"), 1);
    EXPECT_EQ(pty_.ReadPeer(1, kAnswerLimit), "k");
    first.Dismount();
    EXPECT_FALSE(LineIsExclusive());

    SerialDevice third;
    StartOnCom2(third);
    third.Dismount();
}

// A host started without standard input has descriptor 0 free, and the
// line may get it: that is a line too.
TEST_F(SerialDeviceTest, LineOnDescriptorZeroIsALine) {
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    SerialDevice device;
    device.Start(2);
    const platform::CommHandle handle = device.handle;
    const std::string greeting = pty_.ReadPeer(1, kAnswerLimit);
    device.Dismount();
    dup2(savedInput, 0);
    close(savedInput);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(greeting, kNul);
}

TEST_F(SerialDeviceTest, LineThatCannotBeOpenedDropsWritesAndReadsNothing) {
    const std::string plainFile = ::testing::TempDir() + "kelmor-not-a-line-" + std::to_string(getpid());
    std::ofstream(plainFile, std::ios::trunc).close();
    struct Case {
        const char* what;
        std::string path;
    };
    for (const Case& c : {Case{"missing", "/nonexistent/kelmor-line"}, Case{"not a terminal", plainFile}}) {
        SCOPED_TRACE(c.what);
        setenv("KELMOR_COM3", c.path.c_str(), 1);
        SerialDevice device;
        device.Start(3);
        EXPECT_EQ(device.comNumber, 3);
        ExpectBehavesAsMissingLine(device);
    }
    EXPECT_EQ(ReadWholeFile(plainFile), "");
}

TEST_F(SerialDeviceTest, PortTaskOnCom2AnswersReadsWithTheLinesBytes) {
    MapPort("P2", "com2:");
    StartPortTask(kP2Task);
    ASSERT_EQ(pty_.ReadPeer(1, kAnswerLimit), kNul);

    Packet* write = Send(kP2Task, F_WRITE, "hello");
    Packet* answer = Answer();
    ASSERT_EQ(answer, write);
    EXPECT_EQ(answer->actual, 5);
    Release(answer);
    EXPECT_EQ(pty_.ReadPeer(5, kAnswerLimit), "hello");

    Packet* read = Send(kP2Task, F_READ, "", 1);
    ASSERT_TRUE(pty_.WritePeer("q"));
    answer = Answer();
    ASSERT_EQ(answer, read);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->actual, 1);
    EXPECT_EQ(answer->buffer[0], 'q');
    Release(answer);

    Dismount(kP2Task);
    SerialDevice after;
    StartOnCom2(after);
    after.Dismount();
}

}  // namespace
}  // namespace kelmor::test
