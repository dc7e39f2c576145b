// What the TCP terminal device hands Windows Sockets, read back call by
// call: the library start, the listener and its port search, the looks that
// must not wait, the non-blocking mode and options of each connection, the
// prompts and peeks of a login, the escape sequence, the closes at
// dismount; and what happens when the options are refused or a client stops
// taking bytes.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/tcp_device.h"
#include "harness.h"
#include "win32_call_record.h"
#include "winsock_client.h"

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kNone = 0xFFFFFFFF;  // a set or time limit select was not given
constexpr const char* kReady = "[KELMOR] Ready for connections at ";
constexpr const char* kNoPort = "[KELMOR] Can't bind to any available ports\n";

// The address the listener must be bound with: 16 bytes, all zero but the
// family and the port.
std::string AnyAddress(uint16_t port) {
    std::string address(16, '\0');
    address[0] = AF_INET;
    address[2] = static_cast<char>(port >> 8);
    address[3] = static_cast<char>(port & 0xFF);
    return address;
}

uint16_t PortOf(const Win32Call& bind) {
    return bind.data.size() < 4 ? 0 : static_cast<uint16_t>(static_cast<uint8_t>(bind.data[2]) << 8 |
                                                            static_cast<uint8_t>(bind.data[3]));
}

std::string SocketBytes(SOCKET socket) { return std::string(reinterpret_cast<const char*>(&socket), sizeof socket); }

// The binds of a stand-in port search: the errors of the first binds in
// order, then success.
std::vector<int> bindErrors;
size_t bindsMade = 0;

int WINAPI BindWithErrors(SOCKET, const sockaddr*, int) {
    if (bindsMade < bindErrors.size()) {
        WSASetLastError(bindErrors[bindsMade++]);
        return SOCKET_ERROR;
    }
    return 0;
}
int WINAPI ListenAnyway(SOCKET, int) { return 0; }

int WINAPI LastErrorOtherThanStartups() { return WSANOTINITIALISED; }

// What the process writes to its standard output meanwhile.
class StandardOutput {
public:
    StandardOutput() {
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        GetTempFileNameA(directory, "out", 0, path_);
        std::fflush(stdout);
        saved_ = _dup(1);
        const int file = _open(path_, _O_WRONLY | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        _dup2(file, 1);
        _close(file);
    }
    ~StandardOutput() {
        Restore();
        DeleteFileA(path_);
    }
    std::string Text() {
        Restore();
        std::ifstream file(path_, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            _dup2(saved_, 1);
            _close(saved_);
            saved_ = -1;
        }
    }
    char path_[MAX_PATH] = {};
    int saved_ = -1;
};

// A client with a small receive window, so that the bytes it leaves unread
// soon hold up the device's sends; it answers both prompts as it connects.
class SmallWindowClient {
public:
    explicit SmallWindowClient(int port) : socket_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        const int size = 4096;
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     send(socket_, "u\rp\r", 4, 0) == 4;
    }
    ~SmallWindowClient() {
        stop_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        closesocket(socket_);
    }
    bool Connected() const { return connected_; }

    // Up to count bytes, as they come within limit.
    std::string Take(size_t count, std::chrono::milliseconds limit = kAnswerLimit) {
        std::string got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count && Clock::now() < deadline) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(socket_, &readable);
            timeval wait{0, 50000};
            char chunk[4096];
            if (select(0, &readable, nullptr, nullptr, &wait) != 1) {
                continue;
            }
            const int taken = recv(socket_, chunk, static_cast<int>(std::min(count - got.size(), sizeof chunk)), 0);
            if (taken <= 0) {
                break;
            }
            got.append(chunk, static_cast<size_t>(taken));
        }
        return got;
    }

    // From now on takes bytes at a slow pace on a thread of its own.
    void ReadSlowly(size_t bytesPer100Ms) {
        reader_ = std::thread([this, bytesPer100Ms] {
            const auto deadline = Clock::now() + 60s;
            while (!stop_ && Clock::now() < deadline) {
                std::string chunk = Take(bytesPer100Ms, 100ms);
                {
                    std::lock_guard lock(mutex_);
                    received_ += chunk;
                }
                std::this_thread::sleep_for(100ms);  // the pace, not a wait for anything
            }
        });
    }
    // What the slow reader took, once count bytes came or limit passed.
    std::string Received(size_t count, std::chrono::milliseconds limit) {
        WaitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return received_.size() >= count;
            },
            limit);
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    SOCKET socket_;
    bool connected_ = false;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
};

class TcpCallsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        Kernel().CreateTask(kLoginNoticeTask, "login notices");
        bindErrors.clear();
        bindsMade = 0;
    }

    // A device as the port map makes it for "P1".
    static void Name(TcpDevice& device) {
        std::strcpy(device.name, "P1");
        device.service = 2;
    }

    // Starts a device on the network and returns the port it took.
    int StartListening(TcpDevice& device) {
        Name(device);
        device.Start();
        const std::string console = Kernel().ConsoleText();
        const auto at = console.rfind(kReady);
        EXPECT_NE(at, std::string::npos) << console;
        return at == std::string::npos ? 0 : std::stoi(console.substr(at + std::strlen(kReady)));
    }

    // Connects, answers both prompts at once and lets Poll take the client
    // and later Polls its answers.
    SOCKET LogIn(TcpDevice& device, WinsockClient& client, int port) {
        EXPECT_TRUE(client.Connect(static_cast<uint16_t>(port)));
        EXPECT_TRUE(client.Send("op\rpw\r"));
        EXPECT_FALSE(device.Poll());
        EXPECT_TRUE(WaitUntil([&] {
            device.Poll();
            return device.Clients().back().LoggedIn();
        }));
        EXPECT_TRUE(client.Expect("login: password: "));
        return device.Clients().back().socket;
    }

    // The next Read that delivers a byte, its calls from the record.
    int ReadByte(TcpDevice& device) {
        uint8_t buffer[1] = {};
        uint16_t count = 0;
        WaitUntil([&] {
            record_.Clear();
            device.Read(buffer, &count);
            return count == 1;
        });
        return count == 1 ? buffer[0] : -1;
    }

    Win32CallRecord record_;
};

TEST_F(TcpCallsTest, StartAsksForVersionOneOneAndSearchesTheRangeOnlyWhileThePortIsInUse) {
    record_.behind.bind = &BindWithErrors;
    record_.behind.listen = &ListenAnyway;
    struct Case {
        std::vector<int> bindErrors;
        std::vector<uint16_t> portsTried;
        std::string console;
    };
    std::vector<uint16_t> wholeRange;
    for (uint16_t port = 9100; port < 9200; ++port) {
        wholeRange.push_back(port);
    }
    const Case cases[] = {
        {{}, {9100}, "[KELMOR] Ready for connections at 9100\n"},
        {{WSAEADDRINUSE, WSAEADDRINUSE}, {9100, 9101, 9102}, "[KELMOR] Ready for connections at 9102\n"},
        {{WSAEADDRINUSE, WSAEADDRINUSE, WSAEACCES}, {9100, 9101, 9102}, kNoPort},
        {{WSAEINVAL}, {9100}, kNoPort},
        {std::vector<int>(100, WSAEADDRINUSE), wholeRange, kNoPort},
        {std::vector<int>(101, WSAEADDRINUSE), wholeRange, kNoPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console + " after " + std::to_string(c.bindErrors.size()) + " refusals");
        bindErrors = c.bindErrors;
        bindsMade = 0;
        record_.Clear();
        const std::string consoleBefore = Kernel().ConsoleText();
        const size_t announcementsBefore = Kernel().Announcements().size();
        TcpDevice device;
        Name(device);
        device.Start();

        const auto startups = record_.CallsOf("WSAStartup");
        ASSERT_EQ(startups.size(), 1u);
        EXPECT_EQ(startups[0].args, std::vector<uint32_t>{0x0101});
        const auto sockets = record_.CallsOf("socket");
        ASSERT_EQ(sockets.size(), 1u);
        EXPECT_EQ(sockets[0].args, (std::vector<uint32_t>{2, 1, 6}));
        const auto binds = record_.CallsOf("bind");
        ASSERT_EQ(binds.size(), c.portsTried.size()) << Listing(record_.Calls());
        SOCKET listener = INVALID_SOCKET;
        for (size_t i = 0; i < binds.size(); ++i) {
            listener = binds[i].args.at(0);
            EXPECT_EQ(binds[i].args, (std::vector<uint32_t>{listener, 16}));
            EXPECT_EQ(binds[i].data, AnyAddress(c.portsTried[i])) << "port " << PortOf(binds[i]);
        }
        for (const Win32Call& call : record_.CallsOf("htonl")) {
            EXPECT_EQ(call.args, std::vector<uint32_t>{INADDR_ANY});
        }
        EXPECT_EQ(Kernel().ConsoleText(), consoleBefore + c.console);
        const bool bound = c.console != kNoPort;
        if (bound) {
            ExpectCalls(record_.CallsOf("listen"), {{"listen", {listener, 10}}});
            EXPECT_EQ(record_.CallsOf("closesocket").size(), 0u);
            EXPECT_EQ(device.listenSocket, listener);
        } else {
            EXPECT_EQ(record_.CallsOf("listen").size(), 0u);
            ExpectCalls(record_.CallsOf("closesocket"), {{"closesocket", {listener}}});
            EXPECT_EQ(device.listenSocket, INVALID_SOCKET);
        }
        EXPECT_EQ(Kernel().Announcements().size(), announcementsBefore + (bound ? 1 : 0));
    }
}

TEST_F(TcpCallsTest, AFailedLibraryStartIsReportedOnStandardOutputWithBothValues) {
    record_.Fail("WSAStartup", 1, WSASYSNOTREADY);
    record_.behind.wsaGetLastError = &LastErrorOtherThanStartups;
    StandardOutput output;
    TcpDevice device;
    Name(device);
    device.Start();
    EXPECT_EQ(output.Text(), "[KELMOR] WSAStartup error 0x276b, 0x276d\n");
    static_assert(WSASYSNOTREADY == 0x276b && WSANOTINITIALISED == 0x276d);
    ExpectCalls(record_.Calls(), {{"WSAStartup", {0x0101}}, {"WSAGetLastError", {}}});
    EXPECT_EQ(device.listenSocket, INVALID_SOCKET);
    EXPECT_EQ(Kernel().ConsoleText(), "");
    EXPECT_TRUE(Kernel().Announcements().empty());
}

TEST_F(TcpCallsTest, PollLooksWithoutWaitingThenGreetsEachClientAndPeeksAtItsAnswers) {
    TcpDevice device;
    const int port = StartListening(device);
    ASSERT_NE(port, 0);
    const SOCKET listener = device.listenSocket;

    record_.Clear();
    EXPECT_TRUE(device.Poll());
    ExpectCalls(record_.Calls(), {{"select", {1, kNone, kNone, 0, 0}, SocketBytes(listener) + "|-"}});

    WinsockClient client;
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port)));
    record_.Clear();
    EXPECT_FALSE(device.Poll());
    EXPECT_TRUE(client.Expect("login: "));
    ASSERT_EQ(device.Clients().size(), 1u);
    const SOCKET taken = device.Clients()[0].socket;
    ExpectCalls(record_.CallsOf("accept"), {{"accept", {listener, 0, 0}}});
    ExpectCalls(record_.CallsOf("ioctlsocket"), {{"ioctlsocket", {taken, static_cast<uint32_t>(FIONBIO), 1}}});
    ExpectCalls(record_.CallsOf("setsockopt"), {{"setsockopt", {taken, SOL_SOCKET, SO_SNDBUF, 65536, 4}},
                                                {"setsockopt", {taken, SOL_SOCKET, SO_KEEPALIVE, 1, 4}}});
    ExpectCalls(record_.CallsOf("send"), {{"send", {taken, 7, 0}, "login: "}});

    // One segment with both answers: each is peeked at, then taken up to its
    // carriage return.
    ASSERT_TRUE(client.Send("op\rpw\r"));
    record_.Clear();
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[0].LoggedIn();
    }));
    EXPECT_TRUE(client.Expect("password: "));
    for (const Win32Call& call : record_.CallsOf("select")) {
        EXPECT_TRUE(call.args.at(3) == 0 && call.args.at(4) == 0) << "a look that may wait: " << call.ToString();
    }
    ExpectCalls(record_.CallsOf("send"), {{"send", {taken, 10, 0}, "password: "}});
    ExpectCalls(record_.CallsOf("recv"), {{"recv", {taken, 256, MSG_PEEK}},
                                          {"recv", {taken, 3, 0}},
                                          {"recv", {taken, 256, MSG_PEEK}},
                                          {"recv", {taken, 3, 0}}});
    const auto notice = Kernel().Await(kLoginNoticeTask, kAnswerLimit);
    ASSERT_TRUE(notice);
    EXPECT_EQ(rt_delete_packet(notice->packet), 0);
    device.Dismount();
}

// Input is taken a chunk at a time: one receive serves an escape sequence
// and the byte after it.
TEST_F(TcpCallsTest, ReadReceivesAChunkAtATimeLookingFirstOnlyAtSeveralClients) {
    TcpDevice device;
    const int port = StartListening(device);
    WinsockClient client;
    const SOCKET taken = LogIn(device, client, port);

    uint8_t buffer[1] = {};
    uint16_t count = 9;
    record_.Clear();
    device.Read(buffer, &count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(record_.CallsOf("select").empty()) << "one client's receive is the look";
    constexpr uint32_t kChunk = TerminalClient::kInputChunk;
    ExpectCalls(record_.CallsOf("recv"), {{"recv", {taken, kChunk, 0}}});

    ASSERT_TRUE(client.Send("\x8F" "abc41" "z"));
    EXPECT_EQ(ReadByte(device), 0x41);
    EXPECT_TRUE(record_.CallsOf("select").empty());
    ExpectCalls(record_.CallsOf("recv"), {{"recv", {taken, kChunk, 0}}});  // one took the sequence
    EXPECT_EQ(ReadByte(device), 'z');
    EXPECT_TRUE(record_.Calls().empty()) << "and the byte after it";

    WinsockClient second;
    LogIn(device, second, port);
    record_.Clear();
    device.Read(buffer, &count);
    EXPECT_EQ(count, 0);
    const auto calls = record_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].name, "select");
    EXPECT_EQ(calls[0].args, (std::vector<uint32_t>{2, kNone, kNone, 0, 0})) << "a look that does not wait";
    EXPECT_TRUE(record_.CallsOf("recv").empty()) << "neither client had input";
    device.Dismount();
}

TEST_F(TcpCallsTest, WriteSendsTheWholeDataToEachClientAndDismountClosesEachLiveOneAndTheListener) {
    TcpDevice device;
    const int port = StartListening(device);
    const SOCKET listener = device.listenSocket;
    WinsockClient leaving;
    LogIn(device, leaving, port);
    WinsockClient staying;
    const SOCKET stayer = LogIn(device, staying, port);
    leaving.Close();
    // The next read finds the closed connection and frees its entry.
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t buffer[1];
        uint16_t count = 0;
        device.Read(buffer, &count);
        return device.Clients()[0].Free();
    }));

    record_.Clear();
    const std::string data = "to all\r\n";
    device.Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()));
    ExpectCalls(record_.CallsOf("send"), {{"send", {stayer, 8, 0}, data}});
    EXPECT_TRUE(staying.Expect(data));

    record_.Clear();
    device.Dismount();
    ExpectCalls(record_.Calls(), {{"closesocket", {stayer}}, {"closesocket", {listener}}});
    EXPECT_TRUE(staying.ClosedByPeer());
}

TEST_F(TcpCallsTest, RefusedOptionsCostNeitherThePromptsNorTheClient) {
    record_.Fail("setsockopt", 0, WSAENOPROTOOPT);
    TcpDevice device;
    const int port = StartListening(device);
    WinsockClient client;
    const SOCKET taken = LogIn(device, client, port);  // both prompts came
    EXPECT_EQ(record_.CallsOf("setsockopt").size(), 2u);

    for (const std::string data : {"first\r\n", "second\r\n"}) {
        device.Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()));
        EXPECT_TRUE(client.Expect(data));
        EXPECT_EQ(device.Clients()[0].socket, taken);
    }
    device.Dismount();
}

// A connection that would block is one the device could wait on: it is
// closed ungreeted, and the next one is served.
TEST_F(TcpCallsTest, ConnectionThatCannotBeMadeNonBlockingIsClosedUngreeted) {
    record_.Fail("ioctlsocket", 1, WSAEINVAL);
    TcpDevice device;
    const int port = StartListening(device);
    WinsockClient refused;
    ASSERT_TRUE(refused.Connect(static_cast<uint16_t>(port)));
    record_.Clear();
    EXPECT_FALSE(device.Poll());
    const auto accepts = record_.CallsOf("accept");
    ASSERT_FALSE(accepts.empty());
    EXPECT_TRUE(refused.ClosedByPeer());
    EXPECT_TRUE(record_.CallsOf("send").empty()) << "no prompt";
    EXPECT_EQ(device.Clients().size(), 0u);

    WinsockClient served;
    LogIn(device, served, port);
    EXPECT_EQ(device.Clients().size(), 1u);
    device.Dismount();
}

// What a client has not taken when the port is dismounted gets at most the
// drain time, waited for with select on the write set, never on a read.
TEST_F(TcpCallsTest, DismountWaitsForRoomOnTheWriteSetForAtMostTheDrainTime) {
    TcpDevice device;
    const int port = StartListening(device);
    SmallWindowClient stalled(port);
    ASSERT_TRUE(stalled.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients().size() == 1 && device.Clients()[0].LoggedIn();
    }));
    const SOCKET stalledSocket = device.Clients()[0].socket;
    const SOCKET listener = device.listenSocket;
    const std::string block(16384, 'q');
    for (int i = 0; i < 100 && device.Clients()[0].output.Empty(); ++i) {
        device.Write(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint16_t>(block.size()));
    }
    ASSERT_FALSE(device.Clients()[0].output.Empty()) << "output is queued";

    // A client with output waiting is offered what waits, once, before a
    // write queues behind it; a pass costs one look at the write set,
    // whatever it holds.
    record_.Clear();
    device.Write(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint16_t>(block.size()));
    EXPECT_EQ(record_.CallsOf("send").size(), 1u) << Listing(record_.Calls());
    record_.Clear();
    EXPECT_TRUE(device.Poll());
    ExpectCalls(record_.Calls(), {{"select", {1, kNone, kNone, 0, 0}, SocketBytes(listener) + "|-"},
                                  {"select", {kNone, 1, kNone, 0, 0}, "-|" + SocketBytes(stalledSocket)}});

    record_.Clear();
    const auto started = Clock::now();
    device.Dismount();
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(TcpDevice::kDismountDrainMs) - 20ms) << "the client had its time";
    EXPECT_LT(took, std::chrono::milliseconds(TcpDevice::kDismountDrainMs) + 1s);
    const auto selects = record_.CallsOf("select");
    ASSERT_FALSE(selects.empty());
    for (const Win32Call& call : selects) {
        EXPECT_EQ(call.args.at(0), kNone) << "no read set: " << call.ToString();
        EXPECT_EQ(call.args.at(1), 1u) << call.ToString();
        EXPECT_EQ(call.args.at(3), 0u) << "at most a fraction of a second a look: " << call.ToString();
    }
    // Between the passes that hand output on (their looks do not wait), the
    // drain waits for room rather than spins.
    const auto waits = std::count_if(selects.begin(), selects.end(), [](const Win32Call& call) { return call.args.at(4) > 0; });
    EXPECT_GE(waits, static_cast<std::ptrdiff_t>(selects.size() / 2)) << Listing(selects);
    const auto closes = record_.CallsOf("closesocket");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].args.at(0), stalledSocket);
    EXPECT_EQ(closes[1].args.at(0), listener);
}

// Writes never wait: what a client does not take waits in its queue. One
// that keeps taking bytes, however slowly, gets them all; one that takes
// nothing for the stall limit is dropped then, and not before.
TEST_F(TcpCallsTest, AClientThatStopsTakingBytesIsDroppedAfterTheLimitOneThatTakesThemSlowlyIsKept) {
    TcpDevice device;
    const int port = StartListening(device);
    SmallWindowClient slow(port);
    ASSERT_TRUE(slow.Connected());
    SmallWindowClient stalled(port);
    ASSERT_TRUE(stalled.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients().size() == 2 && device.Clients()[0].LoggedIn() && device.Clients()[1].LoggedIn();
    }));
    EXPECT_EQ(slow.Take(17), "login: password: ");
    EXPECT_EQ(stalled.Take(17), "login: password: ");
    const SOCKET stalledSocket = device.Clients()[1].socket;

    std::string written;
    slow.ReadSlowly(16384);  // twice what is written
    record_.Clear();
    auto longest = Clock::duration::zero();
    const auto started = Clock::now();
    for (size_t i = 0; !device.Clients()[1].Free() && Clock::now() - started < 60s; ++i) {
        std::string block(8192, static_cast<char>('a' + i % 26));
        const auto before = Clock::now();
        device.Write(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint16_t>(block.size()));
        longest = std::max(longest, Clock::now() - before);
        written += block;
        const auto next = before + 100ms;
        while (Clock::now() < next) {  // the idle loop's pace between writes
            device.Poll();
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(device.Clients()[1].Free()) << "the stalled client was kept";
    EXPECT_FALSE(device.Clients()[0].Free()) << "the slow client was dropped";
    EXPECT_LT(longest, 1s) << "a write waited on a client";
    const auto limit = std::chrono::milliseconds(TerminalClient::kStallLimitMs);
    Clock::time_point stalledClosed{};
    for (const Win32Call& call : record_.CallsOf("closesocket")) {
        if (call.args.at(0) == stalledSocket) {
            stalledClosed = call.at;
        }
    }
    ASSERT_NE(stalledClosed, Clock::time_point{});
    const auto stalledFor = stalledClosed - device.Clients()[1].lastProgress;
    EXPECT_GE(stalledFor, limit);
    EXPECT_LE(stalledFor, limit + 1s);
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[0].output.Empty();
    }));
    EXPECT_EQ(slow.Received(written.size(), 30s), written);
    device.Dismount();
}

}  // namespace
}  // namespace kelmor::test
