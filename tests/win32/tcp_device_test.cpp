// A port mapped to "TCP:" on Windows Sockets: the port search, the login
// exchange and its notice, byte-at-a-time input with the escape sequence,
// and output to every client, all through a running port task on loopback.
#include <string>

#include "harness.h"
#include "winsock_client.h"

namespace kelmor::test {
namespace {

// Tests of a "TCP:" port start every kernel from SetUp with the notice task and the login word,
// and read the chosen port back from the console's ready line.
constexpr uint8_t kTask = 188;  // "P1", service 2
constexpr uint16_t kFirstPort = 9100;

class TcpDeviceTest : public KernelTest {
protected:
    // Each test gets a task to receive the login notices and a login word that LogIn later expects
    // back in the notice's param3.
    void SetUp() override {
        KernelTest::SetUp();
        Kernel().CreateTask(kLoginNoticeTask, "login notices");
        Kernel().SetLoginWord(0x1234);
    }

    // Starts the port and waits for its listener; the port it took.
    int StartTcpPort() {
        MapPort("P1", "TCP:");
        StartPortTask(kTask);
        const std::string ready = "[KELMOR] Ready for connections at ";
        EXPECT_TRUE(WaitUntil([&] { return Kernel().ConsoleText().find(ready) != std::string::npos; }))
            << Kernel().ConsoleText();
        const std::string console = Kernel().ConsoleText();
        const auto at = console.find(ready);
        // std::stoi reads the digits after the ready text and stops at the line's end; 0 when the
        // line never came, which tests check with ASSERT_NE.
        return at == std::string::npos ? 0 : std::stoi(console.substr(at + ready.size()));
    }

    // Connects and answers both prompts; the notice for it reaches task 68.
    void LogIn(WinsockClient& client, int port, std::string_view passwordAnswer, const char* address = "127.0.0.1") {
        ASSERT_TRUE(client.Connect(static_cast<uint16_t>(port), address));
        ASSERT_TRUE(client.Expect("login: "));
        ASSERT_TRUE(client.Send("operator\r"));
        ASSERT_TRUE(client.Expect("password: "));
        ASSERT_TRUE(client.Send(passwordAnswer));
        // The notice arrives only after the password answer is sent, so it is awaited here rather
        // than before the prompts.
        auto notice = Kernel().Await(kLoginNoticeTask, kAnswerLimit);
        ASSERT_TRUE(notice) << "no login notice";
        const Packet& packet = *notice->packet;
        EXPECT_EQ(packet.request, F_LOGIN_NOTICE);
        EXPECT_EQ(packet.status, 0);
        EXPECT_EQ(packet.param1, 1);
        EXPECT_EQ(packet.actual, 23);
        EXPECT_EQ(packet.param2, 0x7FFFFFFF);
        // This matches the word SetUp gave the kernel, 0x1234.
        EXPECT_EQ(packet.param3, 0x1234);
        EXPECT_EQ(rt_delete_packet(notice->packet), 0);
    }

    // One byte through a read request.
    int ReadByte() {
        // Eight bytes are asked for, yet each answer must carry exactly one byte.
        Packet* read = Send(kTask, F_READ, "", 8);
        Packet* answer = Answer();
        EXPECT_EQ(answer, read);
        if (answer != read) {
            // On a wrong answer it returns -1, so the caller's comparison fails instead of reading
            // a packet it does not own.
            return -1;
        }
        EXPECT_EQ(answer->actual, 1);
        const int byte = answer->buffer[0];
        Release(answer);
        return byte;
    }
};

TEST_F(TcpDeviceTest, TakesTheNextPortGreetsClientsAndServesThemByteByByte) {
    // With 9100 held by the test, the port search must move on, so the port expected below is
    // 9101.
    PortHolder taken(kFirstPort);
    ASSERT_TRUE(taken.Holds()) << "port " << kFirstPort << " is taken in the test's own network";
    const int port = StartTcpPort();
    EXPECT_EQ(port, kFirstPort + 1);
    const auto announcements = Kernel().Announcements();
    ASSERT_EQ(announcements.size(), 1u);
    EXPECT_EQ(announcements[0].service, 2);
    EXPECT_EQ(announcements[0].tcpPort, kFirstPort + 1);

    WinsockClient first;
    LogIn(first, port, "secret\r\n");
    // The line feed after the password's carriage return is input.
    EXPECT_EQ(ReadByte(), '\n');
    // Each escape byte and the five characters after it are expected to come out as one byte, the
    // one named in hex by the last two: "abc41" gives 0x41 and "xyzFF" gives 0xFF.
    ASSERT_TRUE(first.Send("\x8F" "abc41" "\x8F" "xyzFF"));
    EXPECT_EQ(ReadByte(), 0x41);
    EXPECT_EQ(ReadByte(), 0xFF);

    WinsockClient second;
    // A bare carriage return leaves no line feed behind, so no stray input byte follows this
    // login.
    LogIn(second, port, "\r");
    Packet* write = Send(kTask, F_WRITE, "to everyone");
    Packet* answer = Answer();
    ASSERT_EQ(answer, write);
    // 11 is the length of "to everyone", and both clients must receive the whole text.
    EXPECT_EQ(answer->actual, 11);
    Release(answer);
    EXPECT_TRUE(first.Expect("to everyone"));
    EXPECT_TRUE(second.Expect("to everyone"));

    // Dismounting the port task is expected to close every client connection.
    Dismount(kTask);
    EXPECT_TRUE(first.ClosedByPeer());
    EXPECT_TRUE(second.ClosedByPeer());
}

TEST_F(TcpDeviceTest, AClosedClientsEntryIsFreedAndTheOthersKeepBeingServed) {
    const int port = StartTcpPort();
    ASSERT_NE(port, 0);
    WinsockClient leaving;
    LogIn(leaving, port, "\r");
    WinsockClient staying;
    LogIn(staying, port, "\r");
    leaving.Close();

    ASSERT_TRUE(staying.Send("z"));
    // The byte from the remaining client still arrives after the other's entry was freed.
    EXPECT_EQ(ReadByte(), 'z');
    Packet* write = Send(kTask, F_WRITE, "still");
    ASSERT_EQ(Answer(), write);
    // Answer returned this same packet, so it is released through write.
    Release(write);
    EXPECT_TRUE(staying.Expect("still"));
    Dismount(kTask);
}

// At its client limit the port looks for clients that left without a word,
// closed or reset, before it turns a newcomer away.
TEST_F(TcpDeviceTest, AClientThatLeftUnnoticedMakesRoomAtTheClientLimit) {
    // With room for one client, each login after the first succeeds only if the port finds that
    // the client before it has gone.
    MapPort("MaxClients", "P1=1");
    const int port = StartTcpPort();
    ASSERT_NE(port, 0);
    WinsockClient closing;
    LogIn(closing, port, "\r");
    closing.Close();
    WinsockClient resetting;
    LogIn(resetting, port, "\r");
    // Close(true) is the reset case; the last login shows its entry was freed too.
    resetting.Close(true);
    WinsockClient last;
    LogIn(last, port, "\r");
    Dismount(kTask);
}

TEST_F(TcpDeviceTest, ListenValueKeepsThePortToThatAddress) {
    MapPort("Listen", "127.0.0.1");
    const int port = StartTcpPort();
    ASSERT_NE(port, 0);
    WinsockClient outsider;
    EXPECT_FALSE(outsider.Connect(static_cast<uint16_t>(port), "127.0.0.2"));
    WinsockClient local;
    LogIn(local, port, "\r");
    Dismount(kTask);
}

TEST_F(TcpDeviceTest, WithoutAListenValueThePortIsOnEveryAddress) {
    const int port = StartTcpPort();
    ASSERT_NE(port, 0);
    WinsockClient first;
    LogIn(first, port, "\r", "127.0.0.1");
    WinsockClient second;
    LogIn(second, port, "\r", "127.0.0.2");
    Dismount(kTask);
}

TEST_F(TcpDeviceTest, ListenValueThatIsNoAddressOfThisMachineOpensNothing) {
    for (const char* listen : {"not-an-address", "10.9.9.9", "1.2.3"}) {
        SCOPED_TRACE(listen);
        // SetUp ran once for the whole loop, so each value starts over on a reset kernel with the
        // controller thread attached again.
        Kernel().Reset();
        Kernel().AttachThread(kController);
        MapPort("Listen", listen);
        MapPort("P1", "TCP:");
        StartPortTask(kTask);
        // Any console text at all ends the wait; the next line then requires it to be exactly the
        // failure line, with no ready line.
        EXPECT_TRUE(WaitUntil([] { return !Kernel().ConsoleText().empty(); }));
        EXPECT_EQ(Kernel().ConsoleText(), "[KELMOR] Can't bind to any available ports\n");
        EXPECT_TRUE(Kernel().Announcements().empty());
        Dismount(kTask);
    }
}

}  // namespace
}  // namespace kelmor::test
