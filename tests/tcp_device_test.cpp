// The TCP terminal device, driven directly on the test's own thread (a
// controller task), with real clients on loopback. Nothing the device does
// waits on a client: logins advance over later Polls as answers arrive, and
// output a client does not take waits in its queue.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/tcp_device.h"
#include "open_descriptors.h"
#include "private_network.h"
#include "posix_call_record.h"
#include "reading_client.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace {

using runtime::Injection;
using runtime::Op;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kFirstPort = 9100;
constexpr const char* kPrompts = "login: password: ";
constexpr size_t kPromptsSize = 17;

// What the port writes, as the controller's write request hands it over.
void WriteText(TcpDevice& device, std::string_view text) {
    device.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
}

// The port a bind was asked for.
uint16_t PortOf(const PosixCall& bind) {
    sockaddr_in address{};
    std::memcpy(&address, bind.data.data(), std::min(bind.data.size(), sizeof address));
    return ntohs(address.sin_port);
}

class TcpDeviceTest : public PrivateNetworkTest {
protected:
    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Kernel().CreateTask(kLoginNoticeTask, "login notices");
    }

    void TearDown() override {
        record_.reset();
        for (TcpDevice& device : devices_) {
            device.Dismount();
        }
        for (int fd : heldPorts_) {
            close(fd);
        }
        PrivateNetworkTest::TearDown();
    }

    TcpDevice& StartDevice(const char* portName = "P1", int32_t service = 2) {
        TcpDevice& device = devices_.emplace_back();
        std::strcpy(device.name, portName);
        device.service = service;
        device.Start();
        return device;
    }

    // The socket layer's calls from the first use on.
    PosixCallRecord& Record() {
        if (!record_) {
            record_.emplace();
        }
        return *record_;
    }

    // A record with no calls and no failures.
    PosixCallRecord& FreshRecord() {
        record_.reset();
        return Record();
    }

    // From now on every poll the layer makes is looked at.
    void RecordPolls() { Record().Clear(); }

    // Whether every poll since RecordPolls was given no time to wait.
    bool NoPollWaited() {
        return std::ranges::all_of(Record().CallsOf("poll"), [](const PosixCall& poll) { return poll.args.at(1) == 0; });
    }

    // Every port a bind was asked for since the record began or was cleared, in order.
    std::vector<uint16_t> PortsTried() {
        std::vector<uint16_t> ports;
        for (const PosixCall& bind : Record().CallsOf("bind")) {
            ports.push_back(PortOf(bind));
        }
        return ports;
    }

    // Another program's listener on 127.0.0.1:port.
    void HoldPort(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << port;
        ASSERT_EQ(listen(fd, 1), 0);
        heldPorts_.push_back(fd);
    }

    static uint16_t BoundPort(const TcpDevice& device) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(device.listenSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        return ntohs(address.sin_port);
    }

    // A client that sends its answers to both prompts at once, taken in by
    // one Poll and logged in by the Polls until its answers came; it has
    // read the prompts when this returns.
    std::unique_ptr<TcpClient> LogIn(TcpDevice& device, std::string_view answers = "user\rpass\r",
                                     int receiveBuffer = 0) {
        auto client = std::make_unique<TcpClient>(BoundPort(device), receiveBuffer);
        DriveLogIn(device, *client, answers);
        return client;
    }

    // The same for a client that reads on a thread of its own once told to.
    std::unique_ptr<ReadingClient> LogInReader(TcpDevice& device, int receiveBuffer = 0) {
        auto reader = std::make_unique<ReadingClient>(BoundPort(device), receiveBuffer);
        DriveLogIn(device, reader->Connection(), "u\rp\r");
        return reader;
    }

    static void DriveLogIn(TcpDevice& device, TcpClient& client, std::string_view answers) {
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.Send(answers));
        EXPECT_FALSE(device.Poll()) << "a connection was waiting";
        EXPECT_TRUE(WaitUntil([&] {
            device.Poll();
            const TerminalClient* entry = EntryOf(device, client);
            return entry != nullptr && entry->LoggedIn();
        }));
        EXPECT_EQ(client.Receive(kPromptsSize), kPrompts);
    }

    // The device's entry for the client's connection, or null.
    static const TerminalClient* EntryOf(const TcpDevice& device, const TcpClient& client) {
        for (const TerminalClient& entry : device.Clients()) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (!entry.Free() && getpeername(entry.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                ntohs(peer.sin_port) == client.LocalPort()) {
                return &entry;
            }
        }
        return nullptr;
    }

    // Polls as an idle port loop does, for that long.
    static void PollFor(TcpDevice& device, Clock::duration span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            device.Poll();
            std::this_thread::sleep_for(5ms);
        }
    }

    static bool PollUntilNoLoginIsUnderWay(TcpDevice& device) {
        device.Poll();
        return std::ranges::none_of(device.Clients(), [](const TerminalClient& client) { return client.LoggingIn(); });
    }

    // The notices queued for task 68, taken off its queue.
    std::vector<Packet> TakeNotices() {
        std::vector<Packet> notices;
        while (auto delivery = Kernel().Await(kLoginNoticeTask, 50ms)) {
            notices.push_back(*delivery->packet);
            EXPECT_EQ(rt_delete_packet(delivery->packet), 0);
        }
        return notices;
    }

    // Waits until the connection in the given entry has input (or was closed).
    static bool WaitForInput(const TcpDevice& device, uint32_t entry) {
        pollfd watched{device.Clients()[entry].socket, POLLIN, 0};
        return poll(&watched, 1, 3000) == 1;
    }

    // What one Read delivers: a byte, or nothing.
    static std::string ReadOne(TcpDevice& device) {
        uint8_t byte = 0;
        uint16_t count = 99;
        device.Read(&byte, &count);
        return count == 1 ? std::string(1, static_cast<char>(byte)) : std::string();
    }

    // What successive Reads deliver until one delivers nothing.
    static std::string ReadAll(TcpDevice& device) {
        std::string delivered;
        for (;;) {
            uint8_t byte = 0;
            uint16_t count = 99;
            device.Read(&byte, &count);
            if (count == 0) {
                return delivered;
            }
            EXPECT_EQ(count, 1);
            delivered.push_back(static_cast<char>(byte));
        }
    }

    std::list<TcpDevice> devices_;

private:
    std::optional<PosixCallRecord> record_;
    std::vector<int> heldPorts_;
};

// Port search and announcement

TEST_F(TcpDeviceTest, ListensOnTheFirstPortNoOtherListenerHolds) {
    for (uint16_t taken : {0, 3}) {
        SCOPED_TRACE(std::to_string(taken) + " ports taken");
        for (uint16_t port = kFirstPort; port < kFirstPort + taken; ++port) {
            HoldPort(port);
        }
        Record().Clear();
        const size_t consoleBefore = Kernel().ConsoleText().size();
        TcpDevice& device = StartDevice("P1", 2);
        const uint16_t expected = kFirstPort + taken;
        EXPECT_EQ(BoundPort(device), expected);
        EXPECT_EQ(Kernel().ConsoleText().substr(consoleBefore),
                  "[KELMOR] Ready for connections at " + std::to_string(expected) + "\n");
        const std::vector<uint16_t> tried = PortsTried();
        EXPECT_EQ(tried.size(), taken + 1u);
        EXPECT_EQ(tried.back(), expected);
        ASSERT_FALSE(Kernel().Announcements().empty());
        const auto announced = Kernel().Announcements().back();
        EXPECT_EQ(announced.service, 2);
        EXPECT_EQ(announced.one, 1);
        EXPECT_EQ(announced.tcpPort, expected);
        device.Dismount();
    }
}

TEST_F(TcpDeviceTest, EveryPortTakenMeansNoListenerAndNoAnnouncement) {
    for (uint16_t port = kFirstPort; port < kFirstPort + 100; ++port) {
        HoldPort(port);
    }
    Record();
    const size_t descriptorsBefore = CountDescriptors();
    TcpDevice& device = StartDevice();
    EXPECT_EQ(CountDescriptors(), descriptorsBefore) << "the socket that found no port is closed";
    EXPECT_EQ(Kernel().ConsoleText(), "[KELMOR] Can't bind to any available ports\n");
    EXPECT_TRUE(Kernel().Announcements().empty());
    EXPECT_EQ(device.listenSocket, platform::kInvalidSocket);
    const std::vector<uint16_t> tried = PortsTried();
    ASSERT_EQ(tried.size(), 100u) << "9200 is never tried";
    EXPECT_EQ(tried.front(), 9100);
    EXPECT_EQ(tried.back(), 9199);

    // A device whose start failed is harmless.
    EXPECT_TRUE(device.Poll());
    uint8_t byte = 0;
    uint16_t count = 7;
    device.Read(&byte, &count);
    EXPECT_EQ(count, 0);
    WriteText(device, "x");
}

// On one address the search is the same: it moves on past a port held
// there and stops at any other refusal, such as an address this machine does
// not have; with no usable address it binds nothing.
TEST_F(TcpDeviceTest, ListenAddressKeepsThePortSearchAndEndsItWhenUnusable) {
    HoldPort(kFirstPort);  // on 127.0.0.1
    const struct {
        const char* what;
        std::optional<uint32_t> address;
        std::vector<uint16_t> tried;
        uint16_t bound;  // 0: none
    } cases[] = {
        {"127.0.0.1", 0x7F000001, {9100, 9101}, 9101},
        {"127.0.0.2", 0x7F000002, {9100}, 9100},
        {"10.9.9.9, not on this machine", 0x0A090909, {9100}, 0},
        {"no address at all", std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record().Clear();
        const size_t consoleBefore = Kernel().ConsoleText().size();
        const size_t announcedBefore = Kernel().Announcements().size();
        TcpDevice& device = devices_.emplace_back();
        std::strcpy(device.name, "P1");
        device.listenAddress = c.address;
        device.Start();
        EXPECT_EQ(PortsTried(), c.tried);
        EXPECT_EQ(BoundPort(device), c.bound);
        if (c.bound == 0) {
            EXPECT_EQ(device.listenSocket, platform::kInvalidSocket);
            EXPECT_EQ(Kernel().ConsoleText().substr(consoleBefore), "[KELMOR] Can't bind to any available ports\n");
            EXPECT_EQ(Kernel().Announcements().size(), announcedBefore);
        }
        device.Dismount();
    }
}

TEST_F(TcpDeviceTest, StartThatFailsEarlyIsReportedWhereTheDeviceSaysSo) {
    struct Case {
        const char* what;
        void (*fault)(PosixCallRecord&);
        std::string standardOutput;
        std::string console;
        size_t bindCalls;
    };
    const Case cases[] = {
        {"socket library does not start",
         [](PosixCallRecord& r) { r.Fail("startup", 0, 10091); },  // WSASYSNOTREADY
         "[KELMOR] WSAStartup error 0x276b, 0x276b\n", "", 0},
        {"no socket", [](PosixCallRecord& r) { r.Fail("socket", 0, EMFILE); }, "", "", 0},
        {"bind denied", [](PosixCallRecord& r) { r.Fail("bind", 0, EACCES); }, "",
         "[KELMOR] Can't bind to any available ports\n", 1},
    };
    // Console lines then reach only the kernel's record, not standard output.
    Kernel().SetEventSink([](const runtime::KernelEvent&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kernel().Reset();
        Kernel().AttachThread(kController);
        c.fault(FreshRecord());
        testing::internal::CaptureStdout();
        TcpDevice& device = StartDevice();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.standardOutput);
        EXPECT_EQ(Kernel().ConsoleText(), c.console);
        EXPECT_TRUE(Kernel().Announcements().empty());
        EXPECT_EQ(device.listenSocket, platform::kInvalidSocket);
        EXPECT_EQ(Record().CallsOf("bind").size(), c.bindCalls);
        EXPECT_TRUE(device.Poll());
    }
    Kernel().SetEventSink(nullptr);
}

TEST_F(TcpDeviceTest, TwoDevicesTakeConsecutivePorts) {
    TcpDevice& first = StartDevice("P1", 2);
    TcpDevice& second = StartDevice("P2", 3);
    EXPECT_EQ(BoundPort(first), 9100);
    EXPECT_EQ(BoundPort(second), 9101);
    EXPECT_EQ(Kernel().ConsoleText(),
              "[KELMOR] Ready for connections at 9100\n[KELMOR] Ready for connections at 9101\n");
}

TEST_F(TcpDeviceTest, AnnouncementNamesTheFunctionOfItsOwnSerialPort) {
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {{5, "Floppy"}, {4, "Floppy"},   {21, "TRQB protocol driver"}, {1, "None"},
                 {0, "Unknown"}, {22, "Unknown"}, {-1, "Unknown"}};
    for (int digit = 0; digit < 9; ++digit) {
        Kernel().SetPortFunction(digit, 8);  // "Host Com" everywhere else
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        Kernel().SetPortFunction(3, c.code);
        TcpDevice& device = StartDevice("P3", 4);
        ASSERT_FALSE(Kernel().Announcements().empty());
        const auto announced = Kernel().Announcements().back();
        EXPECT_EQ(announced.text, c.text);
        EXPECT_EQ(announced.service, 4);
        EXPECT_EQ(announced.tcpPort, 9100);
        device.Dismount();
    }
}

TEST_F(TcpDeviceTest, AnnouncementWithoutAPortFunctionSaysUnknown) {
    StartDevice("P3", 4).Dismount();  // no port setup table at all
    Kernel().SetPortFunction(3, 5);
    Injection noElement{Op::VarGetElement};
    Kernel().Inject(noElement);
    StartDevice("P3", 4).Dismount();
    const auto announced = Kernel().Announcements();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].text, "Unknown");
    EXPECT_EQ(announced[1].text, "Unknown");
    EXPECT_EQ(Kernel().Calls(Op::VarGetElement), 1u) << "no table, no lookup";
}

// Accepting clients

TEST_F(TcpDeviceTest, PollIsFalseExactlyWhenAConnectionWasWaiting) {
    TcpDevice& device = StartDevice();
    EXPECT_TRUE(device.Poll());
    auto client = LogIn(device);
    EXPECT_TRUE(device.Poll());
    EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(TcpDeviceTest, OnePollTakesInTheWaitingConnectionsAndLogsInThoseThatAnswered) {
    constexpr uint32_t kWaiting = 3;
    TcpDevice& device = StartDevice();
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (uint32_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<TcpClient>(BoundPort(device)));
        ASSERT_TRUE(clients.back()->Send("user\rpass\r"));
    }
    // Every connection is there once its client's connect returned.
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(device.Clients().size(), kWaiting);
    ASSERT_TRUE(WaitUntil([&] { return PollUntilNoLoginIsUnderWay(device); }));
    EXPECT_EQ(TakeNotices().size(), kWaiting);
    EXPECT_TRUE(device.Poll());
    for (auto& client : clients) {
        EXPECT_EQ(client->Receive(kPromptsSize), kPrompts);
    }
}

// More clients logging in than one look (a socket set) holds, and all but
// the last silent: the last one's answers are looked at as well, and it
// does not wait for the prompts' time limits.
TEST_F(TcpDeviceTest, ClientBehindAFullSocketSetOfSilentOnesLogsInWithoutWaitingForThePromptLimits) {
    TcpDevice& device = StartDevice();
    std::vector<std::unique_ptr<TcpClient>> silent;
    for (uint32_t i = 0; i < platform::kSocketSetSize; ++i) {
        silent.push_back(std::make_unique<TcpClient>(BoundPort(device)));
        ASSERT_TRUE(silent.back()->Connected());
        device.Poll();  // the listener's backlog is short
    }
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients().size() == platform::kSocketSetSize;
    }));
    TcpClient answering(BoundPort(device));
    ASSERT_TRUE(answering.Send("user\rpass\r"));
    ASSERT_TRUE(WaitUntil(
        [&] {
            device.Poll();
            return !TakeNotices().empty();
        },
        std::chrono::milliseconds(TerminalClient::kLoginAnswerLimitMs / 2)));
    EXPECT_EQ(answering.Receive(kPromptsSize), kPrompts);
}

// Stands in for a flood: every accept hands over one end of a new socket
// pair, and a real client keeps the listener readable.
std::vector<int> floodPeers;
int AcceptOneOfAFlood(int, sockaddr*, socklen_t*, int) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return -1;
    }
    floodPeers.push_back(pair[1]);
    return pair[0];
}

TEST_F(TcpDeviceTest, FloodOfConnectionsIsTakenInABoundedNumberAPoll) {
    TcpDevice& device = StartDevice();
    TcpClient keepsTheListenerReadable(BoundPort(device));
    ASSERT_TRUE(keepsTheListenerReadable.Connected());
    Record().behind.accept4 = AcceptOneOfAFlood;
    for (uint32_t poll = 1; poll <= 3; ++poll) {
        EXPECT_FALSE(device.Poll());
        EXPECT_EQ(floodPeers.size(), poll * TcpDevice::kAcceptsPerPoll);
        EXPECT_EQ(device.Clients().size(), poll * TcpDevice::kAcceptsPerPoll);
    }
    Record().behind.accept4 = platform::SystemSocketCalls().accept4;
    device.Dismount();
    for (int peer : floodPeers) {
        char prompt[8] = {};
        EXPECT_EQ(recv(peer, prompt, sizeof prompt, MSG_DONTWAIT), 7);
        EXPECT_STREQ(prompt, "login: ");
        close(peer);
    }
    floodPeers.clear();
}

TEST_F(TcpDeviceTest, LoginAcceptsAnyAnswersUpToTheirCarriageReturns) {
    const struct {
        const char* what;
        std::string answers;
        std::string firstInput;  // what Read delivers once the client sends 'Z'
    } cases[] = {
        {"CR", "robot\rsecret\r", "Z"},
        {"CR LF: the last LF stays as input", "robot\r\nsecret\r\n", "\nZ"},
        {"option bytes are just discarded", "\xFF\xFB\x01name\r\xFF\xFD\x03pw\r", "Z"},
        {"empty answers", "\r\r", "Z"},
    };
    TcpDevice& device = StartDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = LogIn(device, c.answers);
        EXPECT_EQ(TakeNotices().size(), 1u);
        ASSERT_TRUE(client->Send("Z"));
        std::string delivered;
        ASSERT_TRUE(WaitUntil([&] {
            delivered += ReadAll(device);
            return delivered.size() >= c.firstInput.size();
        }));
        EXPECT_EQ(delivered, c.firstInput);
        client.reset();
        ASSERT_TRUE(WaitForInput(device, 0));
        ReadAll(device);  // frees the entry
    }
}

TEST_F(TcpDeviceTest, LoginAdvancesAsItsAnswersArriveWithoutWaitingForThem) {
    TcpDevice& device = StartDevice();
    TcpClient client(BoundPort(device));
    ASSERT_TRUE(client.Connected());
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(client.Receive(7), "login: ");
    // The device's output while the login is under way waits for its end.
    WriteText(device, "early");

    // Each piece comes only once the device took the one before: a Poll
    // with nothing there changes nothing and takes no time worth noting.
    // "bot\r" ends with its carriage return: the device then finds nothing
    // more there, which must leave the password awaited.
    const char* const pieces[] = {"ro", "bot\r", "se", "cr", "et\r\nZ"};
    const char* const expectedPrompts[] = {"", "password: ", "", "", ""};
    for (size_t i = 0; i < std::size(pieces); ++i) {
        SCOPED_TRACE(pieces[i]);
        EXPECT_TRUE(TakeNotices().empty()) << "no notice before the password's carriage return";
        ASSERT_TRUE(client.Send(pieces[i]));
        ASSERT_TRUE(WaitUntil([&] {
            device.Poll();
            uint8_t probe[16];
            return recv(device.Clients()[0].socket, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT) < 0 ||
                   !device.Clients()[0].LoggingIn();
        })) << "the device took the piece";
        EXPECT_EQ(client.Receive(std::strlen(expectedPrompts[i]), 100ms), expectedPrompts[i]);
    }
    EXPECT_TRUE(device.Clients()[0].LoggedIn());
    EXPECT_EQ(TakeNotices().size(), 1u);
    EXPECT_EQ(client.Receive(5), "early") << "queued during the login, handed on after it";
    EXPECT_EQ(ReadAll(device), "\nZ") << "what followed the password's carriage return is input";
}

TEST_F(TcpDeviceTest, EachLoginSendsOneNoticeWithEveryField) {
    TcpDevice& device = StartDevice();
    for (uint32_t word : {0x12345678u, 0xCAFEu}) {
        Kernel().SetLoginWord(word);
        auto client = LogIn(device);
        const auto notices = TakeNotices();
        ASSERT_EQ(notices.size(), 1u);
        const Packet& notice = notices[0];
        EXPECT_EQ(notice.request, F_LOGIN_NOTICE);
        EXPECT_EQ(notice.link, 0u);
        EXPECT_EQ(notice.status, 0);
        EXPECT_EQ(notice.param1, 1);
        EXPECT_EQ(notice.actual, 23);
        EXPECT_EQ(notice.param2, 0x7FFFFFFF);
        EXPECT_EQ(static_cast<uint32_t>(notice.param3), word) << "read anew for each notice";
        EXPECT_EQ(notice.buffer, nullptr);
        EXPECT_EQ(notice.length, 0);
    }
    EXPECT_EQ(Kernel().LivePackets(), 0u);
}

TEST_F(TcpDeviceTest, NoticeThatCannotBeSentIsDeletedOrReported) {
    struct Case {
        const char* what;
        std::vector<Op> failing;
        bool asserted;
    };
    const Case cases[] = {
        {"no packet", {Op::CreatePacket}, false},
        {"send fails", {Op::SendPacket}, false},
        {"send and delete fail", {Op::SendPacket, Op::DeletePacket}, true},
    };
    TcpDevice& device = StartDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kernel().ClearInjections();
        for (Op op : c.failing) {
            Kernel().Inject(Injection{op});
        }
        const size_t assertsBefore = Kernel().Asserts().size();
        EXPECT_NE(device.SendLoginNotice(), 0);
        EXPECT_TRUE(TakeNotices().empty());
        const auto asserts = Kernel().Asserts();
        ASSERT_EQ(asserts.size(), assertsBefore + (c.asserted ? 1 : 0));
        if (c.asserted) {
            EXPECT_NE(asserts.back().file.find("controller_login.cpp"), std::string::npos);
            EXPECT_EQ(asserts.back().value, 0);
            EXPECT_EQ(asserts.back().text, "assert(!stat)");
        }
    }
    Kernel().ClearInjections();
    Kernel().Inject(Injection{Op::CreatePacket});
    auto client = LogIn(device);  // the login itself is not affected
    EXPECT_FALSE(device.Clients()[0].Free());
    EXPECT_EQ(device.SendLoginNotice(), 0);
    EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(TcpDeviceTest, ClientClosingDuringTheLoginStillCountsAsALogin) {
    TcpDevice& device = StartDevice();
    {
        TcpClient client(BoundPort(device));
        ASSERT_TRUE(client.Send("user\r"));
    }
    EXPECT_FALSE(device.Poll());
    ASSERT_EQ(device.Clients().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return PollUntilNoLoginIsUnderWay(device); }));
    EXPECT_EQ(TakeNotices().size(), 1u);
    EXPECT_FALSE(device.Clients()[0].Free()) << "freed by the next Read, not here";
    EXPECT_EQ(ReadAll(device), "");
    EXPECT_TRUE(device.Clients()[0].Free());

    // One that leaves while its password prompt waits ends its login at
    // once, not when the prompt's limit is up.
    TcpClient leaving(BoundPort(device));
    ASSERT_TRUE(leaving.Send("user\r"));
    std::string prompts;
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        prompts += leaving.Receive(kPromptsSize - prompts.size(), 10ms);
        return prompts.size() >= kPromptsSize;
    }));
    EXPECT_EQ(prompts, kPrompts);
    EXPECT_TRUE(TakeNotices().empty());
    leaving.Close();
    const auto promptLimit = std::chrono::milliseconds(TerminalClient::kLoginAnswerLimitMs);
    ASSERT_TRUE(WaitUntil([&] { return PollUntilNoLoginIsUnderWay(device); }, promptLimit / 2));
    EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(TcpDeviceTest, SilentClientGetsEachNextStepAfterAPromptLimitAndHoldsNobody) {
    const auto promptLimit = std::chrono::milliseconds(TerminalClient::kLoginAnswerLimitMs);
    TcpDevice& device = StartDevice();
    TcpClient silent(BoundPort(device));
    ASSERT_TRUE(silent.Connected());
    const auto started = Clock::now();
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(silent.Receive(7), "login: ");
    auto other = LogIn(device);  // logged in meanwhile, the silent one notwithstanding
    EXPECT_EQ(TakeNotices().size(), 1u);

    const auto stepAt = [&](size_t promptBytes, size_t notices) {
        std::string prompts;
        size_t noticed = 0;
        EXPECT_TRUE(WaitUntil([&] {
            device.Poll();
            prompts += silent.Receive(64, 10ms);
            noticed += TakeNotices().size();
            return prompts.size() >= promptBytes && noticed >= notices;
        }, promptLimit + 3s));
        return Clock::now() - started;
    };
    const auto passwordAt = stepAt(10, 0);
    EXPECT_GE(passwordAt, promptLimit - 20ms);  // a timer tick early at most
    const auto loginAt = stepAt(0, 1);
    EXPECT_GE(loginAt, 2 * promptLimit - 20ms);
    EXPECT_TRUE(device.Clients()[0].LoggedIn());
    ASSERT_TRUE(silent.Send("late\r"));
    EXPECT_TRUE(WaitForInput(device, 0)) << "the connection stays";
}

// A password that comes after its prompt's time is up, but before the Poll
// that would move the login on without it, logs the client in once.
TEST_F(TcpDeviceTest, PasswordThatComesAfterItsPromptLimitLogsTheClientInOnce) {
    TcpDevice& device = StartDevice();
    TcpClient client(BoundPort(device));
    ASSERT_TRUE(client.Send("user\r"));
    EXPECT_FALSE(device.Poll());
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[0].step == TerminalClient::Step::AwaitingPassword;
    }));
    // Its time runs out with no Poll to see it.
    std::this_thread::sleep_until(device.Clients()[0].promptSent +
                                  std::chrono::milliseconds(TerminalClient::kLoginAnswerLimitMs) + 1ms);
    ASSERT_TRUE(client.Send("pass\r"));
    ASSERT_TRUE(WaitForInput(device, 0));
    device.Poll();
    EXPECT_TRUE(device.Clients()[0].LoggedIn());
    EXPECT_EQ(TakeNotices().size(), 1u);
    EXPECT_EQ(client.Receive(kPromptsSize), kPrompts);
}

TEST_F(TcpDeviceTest, AcceptThatKeepsFailingEndsThePollAfterSixtyFourTries) {
    TcpDevice& device = StartDevice();
    TcpClient client(BoundPort(device));
    ASSERT_TRUE(client.Send("u\rp\r"));
    Record().Fail("accept4", 0, EMFILE);
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(Record().CallsOf("accept4").size(), static_cast<size_t>(TcpDevice::kFailedAcceptLimit));
    EXPECT_EQ(device.Clients().size(), 0u);

    Record().Succeed("accept4");
    EXPECT_FALSE(device.Poll()) << "the connection was still waiting";
    ASSERT_TRUE(WaitUntil([&] { return PollUntilNoLoginIsUnderWay(device); }));
    EXPECT_EQ(client.Receive(kPromptsSize), kPrompts);
    EXPECT_TRUE(device.Poll());
    EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(TcpDeviceTest, ClientTableThatCannotGrowTurnsTheClientAwayUngreeted) {
    TcpDevice& device = StartDevice();
    Record().Fail("realloc", 0, ENOMEM);
    TcpClient turnedAway(BoundPort(device));
    ASSERT_TRUE(turnedAway.Connected());
    EXPECT_FALSE(device.Poll());
    std::string received;
    EXPECT_TRUE(turnedAway.ReceiveUntilClosed(received));
    EXPECT_EQ(received, "") << "no prompts";
    EXPECT_TRUE(TakeNotices().empty());
    EXPECT_EQ(device.Clients().size(), 0u);
    EXPECT_EQ(device.Clients().data(), nullptr);

    Record().Succeed("realloc");
    auto welcome = LogIn(device);
    EXPECT_EQ(device.Clients().size(), 1u);
    EXPECT_EQ(TakeNotices().size(), 1u);
}

// Keepalive

// The options set on every accepted connection, and how each reads back.
struct AcceptedOption {
    const char* what;
    int level;
    int name;
    int readBack;  // what getsockopt reports of what the device set
};
constexpr int kUserTimeoutMs =  // unacknowledged output given up after the keepalive's time
    (platform::kKeepaliveTimes.idleSeconds + platform::kKeepaliveTimes.intervalSeconds * platform::kKeepaliveTimes.probes) * 1000;
constexpr AcceptedOption kAcceptedOptions[] = {
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
    {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, platform::kKeepaliveTimes.idleSeconds},
    {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, platform::kKeepaliveTimes.intervalSeconds},
    {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, platform::kKeepaliveTimes.probes},
    {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs},
    // The 64 KiB the README promises; Linux doubles a send buffer size for its own bookkeeping.
    {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 2 * 64 * 1024},
};

int OptionValue(int fd, const AcceptedOption& option) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, option.level, option.name, &value, &length) == 0 ? value : -1;
}

TEST_F(TcpDeviceTest, AcceptedConnectionsAreProbedSoAVanishedPeerEndsWithinTwoMinutesAndHoldLittleOutput) {
    const auto& times = platform::kKeepaliveTimes;
    EXPECT_LE(times.idleSeconds + times.intervalSeconds * times.probes, 120);
    TcpDevice& device = StartDevice();
    // Two of them: a test run alone may give the first the descriptor whose
    // number is also IPPROTO_TCP's, where a mixed-up call would still work.
    auto first = LogIn(device);
    auto second = LogIn(device);
    ASSERT_EQ(device.Clients().size(), 2u);
    for (size_t i = 0; i < device.Clients().size(); ++i) {
        for (const AcceptedOption& option : kAcceptedOptions) {
            EXPECT_EQ(OptionValue(device.Clients()[i].socket, option), option.readBack) << option.what << ", client " << i;
        }
    }
}

TEST_F(TcpDeviceTest, ClientWhoseOptionsCannotBeSetIsStillGreetedAndServed) {
    TcpDevice& device = StartDevice();
    std::vector<const AcceptedOption*> refused = {nullptr};  // none: every option
    for (const AcceptedOption& option : kAcceptedOptions) {
        refused.push_back(&option);
    }
    for (const AcceptedOption* refusedOption : refused) {
        SCOPED_TRACE(refusedOption == nullptr ? "every option" : refusedOption->what);
        const auto isRefused = [refusedOption](const PosixCall& setsockopt) {
            return refusedOption == nullptr ||
                   (setsockopt.args.at(1) == refusedOption->level && setsockopt.args.at(2) == refusedOption->name);
        };
        Record().Succeed("setsockopt");
        Record().Fail("setsockopt", 0, ENOPROTOOPT, isRefused);
        Record().Clear();
        auto client = LogIn(device);
        EXPECT_EQ(std::ranges::count_if(Record().CallsOf("setsockopt"), isRefused),
                  refusedOption == nullptr ? std::ssize(kAcceptedOptions) : 1);
        EXPECT_EQ(TakeNotices().size(), 1u);
        ASSERT_EQ(device.Clients().size(), 1u);
        const int accepted = device.Clients()[0].socket;
        for (const AcceptedOption& option : kAcceptedOptions) {
            const bool set = refusedOption != nullptr && refusedOption != &option;
            EXPECT_EQ(OptionValue(accepted, option) == option.readBack, set) << option.what << " set by the others";
        }
        ASSERT_TRUE(client->Send("k"));
        ASSERT_TRUE(WaitForInput(device, 0));
        EXPECT_EQ(ReadAll(device), "k");
        WriteText(device, "out");
        EXPECT_EQ(client->Receive(3), "out");
        client.reset();
        ASSERT_TRUE(WaitForInput(device, 0));
        ReadAll(device);  // frees the entry for the next case
    }
}

// Input

TEST_F(TcpDeviceTest, EscapeSequenceDeliversTheByteItsLastTwoDigitsName) {
    const struct {
        std::string input;
        std::string delivered;
    } cases[] = {
        {"\x8F" "abc41Z", "AZ"},
        {"\x8F" "xyzFF", "\xFF"},
        {"\x8F" "xyzAA", "\xAA"},  // 'A' (65) is the first code counted from 'A'
        {"\x8F" "xyzff", "\x1F"},  // lowercase digits count 32 too high, modulo 256
        {"\x8F" "00000", std::string(1, '\0')},
        {"a\x8F" "---7e" "b", "a\x9E" "b"},
        {"\x8F" "xyz@@", "\x10"},          // '@' (64) is the last code counted from '0'
        {"\x8F" "xyz\x80\x80", "\x50"},  // a digit of 0x80 counts as -128: (17 x -176) modulo 256
    };
    TcpDevice& device = StartDevice();
    auto client = LogIn(device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(client->Send(c.input));
        ASSERT_TRUE(WaitForInput(device, 0));
        std::string delivered;
        ASSERT_TRUE(WaitUntil([&] {
            delivered += ReadAll(device);
            return delivered.size() >= c.delivered.size();
        }));
        EXPECT_EQ(delivered, c.delivered);
    }
}

TEST_F(TcpDeviceTest, ShortEscapeSequenceDeliversTheEscapeByteAfterItsLimitAndDropsTheRest) {
    TcpDevice& device = StartDevice();
    auto client = LogIn(device);
    auto other = LogIn(device);
    RecordPolls();
    ASSERT_TRUE(client->Send("\x8F" "ab"));
    ASSERT_TRUE(WaitForInput(device, 0));
    const auto started = Clock::now();
    EXPECT_EQ(ReadAll(device), "") << "the rest may still come";
    EXPECT_LT(Clock::now() - started, 100ms) << "and nobody waits for it";
    ASSERT_TRUE(other->Send("o"));
    ASSERT_TRUE(WaitForInput(device, 1));
    EXPECT_EQ(ReadAll(device), "o") << "another client's input is not held up";
    std::string delivered;
    ASSERT_TRUE(WaitUntil([&] {
        delivered += ReadAll(device);
        return !delivered.empty();
    }));
    EXPECT_EQ(delivered, "\x8F");
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(TerminalClient::kEscapeTailLimitMs) - 20ms);
    ASSERT_TRUE(client->Send("Q"));
    ASSERT_TRUE(WaitForInput(device, 0));
    EXPECT_EQ(ReadAll(device), "Q") << "the connection stays";
    ASSERT_FALSE(Record().CallsOf("poll").empty());
    EXPECT_TRUE(NoPollWaited()) << "the escape's tail is looked for, never waited for";
}

TEST_F(TcpDeviceTest, EscapeSequenceSplitAcrossSegmentsStillDecodes) {
    const std::vector<std::vector<std::string>> splits = {
        {"\x8F" "ab", "c41Z"},
        {"\x8F", "a", "b", "c", "4", "1Z"},  // a byte a segment
    };
    TcpDevice& device = StartDevice();
    auto client = LogIn(device);
    for (const auto& segments : splits) {
        SCOPED_TRACE(segments.size());
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            ASSERT_TRUE(client->Send(segments[i]));
            ASSERT_TRUE(WaitForInput(device, 0));
            EXPECT_EQ(ReadAll(device), "");
        }
        ASSERT_TRUE(client->Send(segments.back()));
        std::string delivered;
        ASSERT_TRUE(WaitUntil([&] {
            delivered += ReadAll(device);
            return delivered.size() >= 2;
        }));
        EXPECT_EQ(delivered, "AZ");
    }
}

// A client that leaves in the middle of an escape settles it: the next Read
// delivers the escape byte, without waiting out the tail's limit.
TEST_F(TcpDeviceTest, EscapeCutShortByTheClientLeavingDeliversTheEscapeByteAtOnce) {
    TcpDevice& device = StartDevice();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        auto client = LogIn(device);
        ASSERT_FALSE(device.Clients()[0].Free());
        ASSERT_TRUE(client->Send("\x8F" "ab"));
        ASSERT_TRUE(WaitForInput(device, 0));
        EXPECT_EQ(ReadAll(device), "");
        client->Close(reset);
        ASSERT_TRUE(WaitForInput(device, 0));
        EXPECT_EQ(ReadAll(device), "\x8F");
        EXPECT_TRUE(device.Clients()[0].Free()) << "and the connection is dropped";
    }
}

// A client dropped by a write while its escape is under way still gives
// the escape byte to the next Read, as if it had left during the Read.
// Input the port took from a client before a write dropped it is still
// delivered, an escape under way as much as bytes taken with the one read.
TEST_F(TcpDeviceTest, InputTakenWhenAWriteDropsItsClientIsStillDelivered) {
    struct Case {
        const char* sent;
        const char* readBefore;  // what reads gave while it was connected
        const char* readAfter;
    };
    for (const Case& row : {Case{"\x8F" "ab", "", "\x8F"}, Case{"hello", "h", "ello"}}) {
        SCOPED_TRACE(row.sent);
        TcpDevice& device = StartDevice();
        auto client = LogIn(device);
        ASSERT_TRUE(client->Send(row.sent));
        ASSERT_TRUE(WaitForInput(device, 0));
        EXPECT_EQ(ReadOne(device), row.readBefore);
        client->Close(true);
        for (int i = 0; i < 100 && device.Clients()[0].LoggedIn(); ++i) {
            WriteText(device, "tick");
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(device.Clients()[0].LoggedIn()) << "the write dropped it";
        EXPECT_EQ(ReadAll(device), row.readAfter);
        EXPECT_TRUE(device.Clients()[0].Free()) << "its entry is free once its input is delivered";
    }
}

TEST_F(TcpDeviceTest, InputComesFromTheLowestIndexFirst) {
    TcpDevice& device = StartDevice();
    auto first = LogIn(device);
    auto second = LogIn(device);
    ASSERT_TRUE(second->Send("bb"));
    ASSERT_TRUE(first->Send("aa"));
    ASSERT_TRUE(WaitForInput(device, 0));
    ASSERT_TRUE(WaitForInput(device, 1));
    EXPECT_EQ(ReadAll(device), "aabb");
}

TEST_F(TcpDeviceTest, ClosedClientsEntriesAreFreedAndTakenFirstFirst) {
    TcpDevice& device = StartDevice();
    auto first = LogIn(device);
    auto second = LogIn(device);
    auto third = LogIn(device);
    const int secondSocket = device.Clients()[1].socket;
    first.reset();
    third.reset();
    ASSERT_TRUE(WaitForInput(device, 0));
    ASSERT_TRUE(WaitForInput(device, 2));
    EXPECT_EQ(ReadAll(device), "");
    EXPECT_TRUE(device.Clients()[0].Free());
    EXPECT_TRUE(device.Clients()[2].Free());
    EXPECT_EQ(device.Clients().size(), 3u);
    WriteText(device, "to the one left");
    EXPECT_EQ(second->Receive(15), "to the one left");
    EXPECT_EQ(device.Clients()[0].output.bytes, nullptr) << "a free entry holds no output";
    EXPECT_EQ(device.Clients()[2].output.bytes, nullptr);

    auto fourth = LogIn(device);
    EXPECT_FALSE(device.Clients()[0].Free()) << "the first free entry";
    EXPECT_TRUE(device.Clients()[2].Free());
    EXPECT_EQ(device.Clients()[1].socket, secondSocket);
    auto fifth = LogIn(device);
    EXPECT_FALSE(device.Clients()[2].Free());
    EXPECT_EQ(device.Clients().size(), 3u);
    ASSERT_TRUE(fourth->Send("4"));
    ASSERT_TRUE(WaitForInput(device, 0));
    EXPECT_EQ(ReadAll(device), "4");
}

// Several ended clients freed for one newcomer: it takes the first of them.
TEST_F(TcpDeviceTest, NewcomerTakesTheFirstOfTheEntriesFreedForIt) {
    TcpDevice& device = StartDevice();
    auto first = LogIn(device);
    auto second = LogIn(device);
    auto third = LogIn(device);
    second.reset();
    third.reset();
    ASSERT_TRUE(WaitForInput(device, 1));
    ASSERT_TRUE(WaitForInput(device, 2));
    auto newcomer = LogIn(device);
    EXPECT_EQ(EntryOf(device, *newcomer), &device.Clients()[1]);
    EXPECT_TRUE(device.Clients()[2].Free());
    EXPECT_EQ(device.Clients().size(), 3u);
}

// At the client limit, a client that left during its login makes room at
// once for a newcomer, and its login ends with its notice.
TEST_F(TcpDeviceTest, ClientThatLeftDuringItsLoginMakesRoomAtTheLimit) {
    TcpDevice& device = StartDevice();
    device.maxClients = 1;
    TcpClient leaving(BoundPort(device));
    ASSERT_TRUE(leaving.Connected());
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(leaving.Receive(7), "login: ");
    leaving.Close();
    ASSERT_TRUE(WaitForInput(device, 0));
    TcpClient newcomer(BoundPort(device));
    ASSERT_TRUE(newcomer.Connected());
    EXPECT_FALSE(device.Poll());
    EXPECT_EQ(newcomer.Receive(7), "login: ") << "not turned away as busy";
    EXPECT_EQ(TakeNotices().size(), 1u);
}

TEST_F(TcpDeviceTest, ClientsThatCameAndWentUnnoticedDoNotGrowTheTable) {
    TcpDevice& device = StartDevice();
    auto stays = LogIn(device);
    for (int i = 0; i < 20; ++i) {
        LogIn(device).reset();  // nobody reads or writes in between
    }
    EXPECT_LE(device.Clients().size(), 3u);
    EXPECT_FALSE(device.Clients()[0].Free()) << "the live client keeps its entry";
    ASSERT_TRUE(stays->Send("s"));
    ASSERT_TRUE(WaitForInput(device, 0));
    EXPECT_EQ(ReadAll(device), "s");
}

TEST_F(TcpDeviceTest, ClientAfterSixtyFourOthersGetsWritesButIsNotRead) {
    constexpr int kClients = 65;
    constexpr int kBatch = 8;  // stays within the listener's backlog of 10
    TcpDevice& device = StartDevice();
    std::vector<std::unique_ptr<TcpClient>> clients;
    while (clients.size() < kClients) {
        const size_t batchStart = clients.size();
        for (int i = 0; i < kBatch && clients.size() < kClients; ++i) {
            clients.push_back(std::make_unique<TcpClient>(BoundPort(device)));
            ASSERT_TRUE(clients.back()->Send("u\rp\r"));
        }
        ASSERT_TRUE(WaitUntil([&] {
            return PollUntilNoLoginIsUnderWay(device) && device.Clients().size() == clients.size();
        }));
        for (size_t i = batchStart; i < clients.size(); ++i) {
            ASSERT_EQ(clients[i]->Receive(kPromptsSize), kPrompts) << i;
        }
    }
    ASSERT_EQ(device.Clients().size(), 65u);
    EXPECT_EQ(TakeNotices().size(), 65u);

    ASSERT_TRUE(clients[64]->Send("L"));
    ASSERT_TRUE(WaitForInput(device, 64));
    EXPECT_EQ(ReadAll(device), "");
    WriteText(device, "all");
    EXPECT_EQ(clients[64]->Receive(3), "all");
    EXPECT_EQ(clients[0]->Receive(3), "all");

    clients[0].reset();  // now the 65th is among the first 64 valid entries
    ASSERT_TRUE(WaitForInput(device, 0));
    EXPECT_EQ(ReadAll(device), "");
    EXPECT_EQ(ReadAll(device), "L");
}

// Output

TEST_F(TcpDeviceTest, WriteSendsTheSameBytesToEveryClient) {
    TcpDevice& device = StartDevice();
    Record();
    WriteText(device, "nobody");
    EXPECT_TRUE(Record().CallsOf("send").empty());

    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(LogIn(device));
    }
    const std::string data = "P1> hello\r\n";
    WriteText(device, data);
    for (auto& client : clients) {
        EXPECT_EQ(client->Receive(data.size()), data);
    }
}

TEST_F(TcpDeviceTest, ClientVanishingDuringABroadcastIsDroppedAndTheRestServed) {
    TcpDevice& device = StartDevice();
    auto first = LogIn(device);
    auto leaving = LogIn(device);
    auto third = LogIn(device);
    leaving->Close();
    size_t written = 0;
    for (int i = 0; i < 100 && !device.Clients()[1].Free(); ++i) {
        WriteText(device, "tick");
        written += 4;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(device.Clients()[1].Free());
    EXPECT_EQ(first->Receive(written).size(), written);
    EXPECT_EQ(third->Receive(written).size(), written);
}

// Bytes that tell where they were in the stream, so a lost or repeated
// block shows.
std::string NumberedBlock(size_t number, size_t size) {
    std::string block = "<" + std::to_string(number) + ">";
    block.resize(size, static_cast<char>('a' + number % 26));
    return block;
}

// Writes numbered blocks of 16 KiB until enough() (twice a queue's limit
// at most); what was written.
std::string WriteBlocksUntil(TcpDevice& device, const std::function<bool()>& enough) {
    std::string written;
    for (size_t i = 0; i < 2 * OutputQueue::kLimit / 16384 && !enough(); ++i) {
        const std::string block = NumberedBlock(i, 16384);
        WriteText(device, block);
        written += block;
    }
    return written;
}

// Writes until the client in entry has 100000 bytes queued.
std::string QueueOutputFor(TcpDevice& device, uint32_t entry) {
    return WriteBlocksUntil(device, [&] { return device.Clients()[entry].output.size >= 100000; });
}

TEST_F(TcpDeviceTest, QueueThatWouldOverflowDropsOnlyItsClientAndNoWriteWaits) {
    TcpDevice& device = StartDevice();
    auto stalled = LogIn(device, "u\rp\r", 4096);
    auto reader = LogInReader(device);
    reader->StartReading();
    std::string written;
    auto longest = Clock::duration::zero();
    const auto started = Clock::now();
    // Each write once the reader has taken the one before, so that only the
    // stalled client's queue grows.
    const auto readerTookAll = [&] {
        device.Poll();
        return device.Clients()[1].output.Empty();
    };
    for (size_t i = 0; i < 200 && !device.Clients()[0].Free(); ++i) {
        ASSERT_TRUE(WaitUntil(readerTookAll));
        const std::string block = NumberedBlock(i, 60000);
        const auto before = Clock::now();
        WriteText(device, block);
        longest = std::max(longest, Clock::now() - before);
        written += block;
    }
    EXPECT_TRUE(device.Clients()[0].Free()) << "the stalled client is dropped";
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(TerminalClient::kStallLimitMs))
        << "by its queue's overflow, before its stall limit";
    EXPECT_LT(longest, 1s) << "a wait on a client shows as seconds";
    ASSERT_TRUE(WaitUntil(readerTookAll));
    EXPECT_TRUE(reader->Received(written.size()) == written) << "the reader gets every byte, in order";
}

// Clients whose queue overflowed while they were still logging in leave free
// entries behind mid-login; the next login is taken as soon as it is
// answered all the same, not held to the prompt limits.
TEST_F(TcpDeviceTest, ClientsDroppedWhileLoggingInHoldUpNoLaterLogin) {
    TcpDevice& device = StartDevice();
    TcpClient silent(BoundPort(device));
    TcpClient alsoSilent(BoundPort(device));
    ASSERT_TRUE(silent.Connected() && alsoSilent.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients().size() == 2;
    }));
    WriteBlocksUntil(device, [&] { return device.Clients()[0].Free() && device.Clients()[1].Free(); });
    ASSERT_TRUE(device.Clients()[0].Free() && device.Clients()[1].Free()) << "both queues overflowed";
    auto newcomer = LogIn(device);
    EXPECT_EQ(device.Clients().size(), 2u) << "the newcomer took a freed entry";
}

// Queued output goes on as far as the client's room allows and no further:
// one that read a little and stopped holds no Poll while the rest waits, and
// one whose connection was reset is dropped by the next Poll, not when its
// stall limit is up.
TEST_F(TcpDeviceTest, QueuedOutputGoesAsFarAsItsRoomAndAResetClientIsDroppedAtOnce) {
    TcpDevice& device = StartDevice();
    auto stopping = LogIn(device, "u\rp\r", 4096);
    auto resetting = LogIn(device, "u\rp\r", 4096);
    const std::string block(60000, 'x');
    for (int i = 0; i < 8; ++i) {
        WriteText(device, block);
    }
    const uint32_t queued = device.Clients()[0].output.size;
    ASSERT_GT(queued, 0u);
    ASSERT_FALSE(device.Clients()[1].output.Empty());

    EXPECT_EQ(stopping->Receive(65536).size(), 65536u);
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[0].output.size < queued;
    })) << "the room it made is used";
    EXPECT_FALSE(device.Clients()[0].output.Empty());
    EXPECT_FALSE(device.Clients()[0].Free());

    resetting->Close(true);
    EXPECT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[1].Free();
    }, std::chrono::milliseconds(TerminalClient::kStallLimitMs) / 2));
    EXPECT_FALSE(device.Clients()[0].Free());
}

TEST_F(TcpDeviceTest, ClientTakingNothingIsDroppedAfterTheStallLimitAndASlowReaderKeepsEveryByte) {
    TcpDevice& device = StartDevice();
    auto stalled = LogIn(device, "u\rp\r", 4096);
    auto slow = LogInReader(device, 4096);
    slow->StartReading({8192, 100ms});  // twice what is written
    std::string written;
    for (size_t i = 0; i < 600 && !device.Clients()[0].Free(); ++i) {
        const std::string block = NumberedBlock(i, 4096);
        WriteText(device, block);
        written += block;
        PollFor(device, 100ms);  // the pace of the writes
    }
    const auto droppedAt = Clock::now();
    ASSERT_TRUE(device.Clients()[0].Free()) << "the stalled client is dropped";
    EXPECT_EQ(device.Clients()[0].output.bytes, nullptr) << "the output it did not take is given back";
    const auto stalledFor = droppedAt - device.Clients()[0].lastProgress;
    EXPECT_GE(stalledFor, std::chrono::milliseconds(TerminalClient::kStallLimitMs));
    EXPECT_LE(stalledFor, std::chrono::milliseconds(TerminalClient::kStallLimitMs) + 1s);
    EXPECT_FALSE(device.Clients()[1].Free());
    ASSERT_TRUE(WaitUntil([&] {
        device.Poll();
        return device.Clients()[1].output.Empty();
    }));
    EXPECT_TRUE(slow->Received(written.size()) == written) << "the slow reader gets every byte, in order";
}

TEST_F(TcpDeviceTest, DismountHandsOnQueuedOutputForAtMostASecond) {
    TcpDevice& device = StartDevice();
    auto stalled = LogIn(device, "u\rp\r", 4096);
    auto late = LogInReader(device, 4096);
    const std::string written = QueueOutputFor(device, 1);
    ASSERT_GE(device.Clients()[1].output.size, 100000u) << "output is queued";
    ASSERT_FALSE(device.Clients()[0].Free());
    const auto started = Clock::now();
    std::thread dismounting([&] { device.Dismount(); });
    // A reader that starts only after longer than one of the drain's looks
    // still gets everything: a look that finds no room does not end the drain.
    std::this_thread::sleep_for(200ms);
    late->StartReading();
    dismounting.join();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(TcpDevice::kDismountDrainMs) + 1s);
    EXPECT_TRUE(late->Received(written.size()) == written) << "what was queued reaches a client that reads";
    EXPECT_TRUE(device.Clients()[0].Free());
    EXPECT_TRUE(device.Clients()[1].Free());
    std::string ignored;
    EXPECT_TRUE(stalled->ReceiveUntilClosed(ignored)) << "the stalled one is closed all the same";
}

// The first entry's client alone has output waiting: the drain waits for it
// too, and one with nothing to hand on holds the dismount by no wait at all.
TEST_F(TcpDeviceTest, DismountWaitsOnlyForClientsWithOutputWaitingTheFirstOneIncluded) {
    TcpDevice& device = StartDevice();
    auto reader = LogInReader(device, 4096);
    const std::string written = QueueOutputFor(device, 0);
    ASSERT_GE(device.Clients()[0].output.size, 100000u) << "output is queued";
    RecordPolls();
    device.Poll();
    EXPECT_TRUE(NoPollWaited()) << "a Poll does not wait for a client's room";
    reader->StartReading();
    device.Dismount();
    EXPECT_TRUE(reader->Received(written.size()) == written) << "what was queued reaches the client that reads";

    TcpDevice& idle = StartDevice("P2", 3);
    auto loggedIn = LogIn(idle);
    TcpClient loggingIn(BoundPort(idle));
    ASSERT_TRUE(loggingIn.Connected());
    EXPECT_FALSE(idle.Poll());
    WriteText(idle, "queued during a login");
    ASSERT_FALSE(idle.Clients()[1].output.Empty());
    RecordPolls();
    idle.Dismount();
    EXPECT_TRUE(NoPollWaited()) << "nothing to hand on: no look waits";
}

// A limit above 1, so that a miscount of the clients shows.
TEST_F(TcpDeviceTest, PortAtItsClientLimitTurnsNewcomersAwayUntilAClientLeaves) {
    TcpDevice& device = StartDevice();
    device.maxClients = 3;
    auto first = LogIn(device);
    auto second = LogIn(device);
    auto third = LogIn(device);
    ASSERT_EQ(TakeNotices().size(), 3u) << "the limit lets in as many as it says";
    ASSERT_TRUE(second->Send("typed"));
    ASSERT_TRUE(WaitForInput(device, 1));
    for (int i = 0; i < 2; ++i) {
        TcpClient turnedAway(BoundPort(device));
        ASSERT_TRUE(turnedAway.Connected());
        EXPECT_FALSE(device.Poll());
        std::string received;
        EXPECT_TRUE(turnedAway.ReceiveUntilClosed(received));
        EXPECT_EQ(received, "Port busy\r\n");
    }
    EXPECT_TRUE(TakeNotices().empty());
    EXPECT_EQ(device.Clients().size(), 3u);
    EXPECT_EQ(ReadAll(device), "typed") << "looking for clients that left takes no one's input";

    first.reset();  // gone unnoticed: the limit looks again
    auto next = LogIn(device);
    EXPECT_EQ(TakeNotices().size(), 1u);
    EXPECT_EQ(device.Clients().size(), 3u);
}

// Readiness failures and dismount

TEST_F(TcpDeviceTest, ReadWhoseLookFailsDeliversNothingAndDropsNobody) {
    TcpDevice& device = StartDevice();
    auto client = LogIn(device);
    auto quiet = LogIn(device);  // with one client alone the receive is the look
    ASSERT_TRUE(client->Send("k"));
    ASSERT_TRUE(WaitForInput(device, 0));
    Record().Fail("poll", 0, ENOMEM);
    EXPECT_EQ(ReadAll(device), "");
    EXPECT_EQ(Record().CallsOf("poll").size(), 1u);
    EXPECT_FALSE(device.Clients()[0].Free());
    EXPECT_FALSE(device.Clients()[1].Free());
    Record().Succeed("poll");
    EXPECT_EQ(ReadAll(device), "k");
}

TEST_F(TcpDeviceTest, DismountClosesEveryConnectionAndTheListener) {
    TcpDevice& device = StartDevice();
    auto first = LogIn(device);
    auto second = LogIn(device);
    device.Dismount();
    EXPECT_EQ(device.listenSocket, platform::kInvalidSocket);
    EXPECT_EQ(device.Clients().size(), 2u);
    EXPECT_TRUE(device.Clients()[0].Free());
    EXPECT_TRUE(device.Clients()[1].Free());
    std::string received;
    EXPECT_TRUE(first->ReceiveUntilClosed(received));
    EXPECT_TRUE(second->ReceiveUntilClosed(received));
    EXPECT_EQ(BoundPort(StartDevice()), 9100) << "the port is free again";
}

// A client that takes nothing holds the dismount for the drain's second;
// meanwhile the device waits on the client's room, a look of up to 50 ms
// at a time, instead of looking again and again without waiting.
TEST_F(TcpDeviceTest, DismountDrainWaitsOnAStalledClientsRoomRatherThanSpinning) {
    TcpDevice& device = StartDevice();
    auto stalled = LogIn(device, "u\rp\r", 4096);
    QueueOutputFor(device, 0);
    ASSERT_GE(device.Clients()[0].output.size, 100000u) << "output is queued";
    RecordPolls();
    device.Dismount();
    EXPECT_FALSE(NoPollWaited()) << "the drain waited on the client's room";
    EXPECT_LE(Record().CallsOf("poll").size(), TcpDevice::kDismountDrainMs / 10)
        << "looks of a few milliseconds at the least";
}

}  // namespace
}  // namespace kelmor::test
