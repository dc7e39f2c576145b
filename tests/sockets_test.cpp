// The POSIX socket layer on real loopback sockets: Winsock numbers, readiness
// with the fd_set semantics, bounded receives, sends and peeks that never
// wait, no SIGPIPE, the descriptor reserve, and interrupted calls made again.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "posix_call_record.h"
#include "private_network.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace {

namespace net = platform;
using net::SocketHandle;

constexpr uint16_t kPort = 9100;

// Numbers and sets: no network needed.
TEST(SocketLayerTest, ErrnoValuesMapToWinsockNumbers) {
    const struct {
        int errnoValue;
        int32_t winsock;
    } table[] = {{EADDRINUSE, 10048},      {EINTR, 10004},        {ETIMEDOUT, 10060},    {ECONNRESET, 10054},
                 {EPIPE, 10054},           {EMFILE, 10024},       {ENFILE, 10024},       {EAGAIN, 10035},
                 {ENOTSOCK, 10038},        {EINVAL, 10022},       {EACCES, 10013},       {EPERM, 10013},
                 {ENOMEM, 10055},          {ENOBUFS, 10055},      {EBADF, 10009},        {EFAULT, 10014},
                 {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045},   {EAFNOSUPPORT, 10047}, {EADDRNOTAVAIL, 10049},
                 {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ECONNABORTED, 10053}, {ENOTCONN, 10057},
                 {ESHUTDOWN, 10058},       {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {12345, 10107}};
    for (const auto& row : table) {
        EXPECT_EQ(net::WinsockError(row.errnoValue), row.winsock) << std::strerror(row.errnoValue);
    }
}

TEST(SocketLayerTest, ReadSetHoldsSixtyFourSocketsEachOnce) {
    net::SocketSet set;
    for (int socket = 100; socket < 164; ++socket) {
        ASSERT_TRUE(net::AddToSocketSet(set, socket));
    }
    EXPECT_TRUE(net::AddToSocketSet(set, 100));
    EXPECT_FALSE(net::AddToSocketSet(set, 164));
    EXPECT_EQ(set.count, 64u);
    EXPECT_TRUE(net::IsInSocketSet(set, 163));
    EXPECT_FALSE(net::IsInSocketSet(set, 164));
}

TEST(SocketLayerTest, SelectReadableFailsOnAnEmptySetOrOneThatIsNoSocket) {
    const int closed = dup(STDERR_FILENO);
    close(closed);
    struct Case {
        const char* what;
        std::vector<SocketHandle> sockets;
        int32_t error;
    };
    const Case cases[] = {
        {"empty", {}, net::kWsaInvalidArgument},
        {"invalid handle", {net::kInvalidSocket}, net::kWsaNotSocket},
        {"closed descriptor", {closed}, net::kWsaNotSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::SocketSet set;
        for (SocketHandle socket : c.sockets) {
            net::AddToSocketSet(set, socket);
        }
        EXPECT_EQ(net::SelectReadable(set), -1);
        EXPECT_EQ(net::LastSocketError(), c.error);
    }
}

// Real sockets, in the program's own network namespace.
class SocketsTest : public PrivateNetworkTest {
protected:
    void TearDown() override {
        for (SocketHandle socket : opened_) {
            net::CloseSocket(socket);
        }
        PrivateNetworkTest::TearDown();
    }

    SocketHandle Keep(SocketHandle socket) {
        if (socket != net::kInvalidSocket) {
            opened_.push_back(socket);
        }
        return socket;
    }

    SocketHandle Listener(uint16_t port) {
        const SocketHandle listener = Keep(net::OpenTcpSocket());
        EXPECT_EQ(net::BindToAddress(listener, net::kEveryLocalAddress, port), 0) << net::LastSocketError();
        EXPECT_EQ(net::ListenForClients(listener, 10), 0);
        return listener;
    }

    // A client on loopback and the server side of its connection.
    SocketHandle Connect(SocketHandle listener, std::unique_ptr<TcpClient>& client, int receiveBuffer = 0) {
        client = std::make_unique<TcpClient>(kPort, receiveBuffer);
        EXPECT_TRUE(client->Connected());
        return Keep(net::AcceptClient(listener));
    }

private:
    std::vector<SocketHandle> opened_;
};

TEST_F(SocketsTest, LiveListenerHoldsItsPortButLingeringConnectionsDoNot) {
    EXPECT_EQ(net::StartSockets(), 0);
    const SocketHandle first = Listener(kPort);
    const SocketHandle second = Keep(net::OpenTcpSocket());
    EXPECT_EQ(net::BindToAddress(second, net::kEveryLocalAddress, kPort), -1);
    EXPECT_EQ(net::LastSocketError(), net::kWsaAddressInUse);

    // The server closes first, so its side of the connection lingers in
    // TIME_WAIT on the port; a new listener gets the port all the same.
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(first, client);
    net::CloseSocket(served);
    std::string ignored;
    ASSERT_TRUE(client->ReceiveUntilClosed(ignored));
    client.reset();
    net::CloseSocket(first);
    const SocketHandle again = Keep(net::OpenTcpSocket());
    EXPECT_EQ(net::BindToAddress(again, net::kEveryLocalAddress, kPort), 0) << net::LastSocketError();
}

// Another socket binds the port too and starts listening just before ours
// does: ours must learn that the port is taken, and still be able to bind
// the next one. The fresh socket that takes our handle's place may get
// descriptor 0 (a host started without standard input): a socket all the
// same.
int rivalSocket = -1;
int RivalListensFirst(int fd, int backlog) {
    ::listen(rivalSocket, 1);
    return ::listen(fd, backlog);
}

TEST_F(SocketsTest, PortBoundByTwoAtOnceGoesToTheOneThatListensFirst) {
    for (const bool inputClosed : {false, true}) {
        SCOPED_TRACE(inputClosed ? "standard input closed" : "standard input open");
        const uint16_t port = inputClosed ? kPort + 2 : kPort;
        rivalSocket = Keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(rivalSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ASSERT_EQ(bind(rivalSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

        PosixCallRecord record;
        record.behind.listen = RivalListensFirst;
        const SocketHandle ours = Keep(net::OpenTcpSocket());
        const int savedInput = inputClosed ? dup(0) : -1;
        if (inputClosed) {
            close(0);
        }
        EXPECT_EQ(net::BindToAddress(ours, net::kEveryLocalAddress, port), -1);
        if (inputClosed) {
            dup2(savedInput, 0);
            close(savedInput);
        }
        EXPECT_EQ(net::LastSocketError(), net::kWsaAddressInUse);
        record.behind.listen = ::listen;
        EXPECT_EQ(net::BindToAddress(ours, net::kEveryLocalAddress, port + 1), 0) << net::LastSocketError();
        EXPECT_EQ(net::ListenForClients(ours, 10), 0);
        TcpClient client(port + 1);
        EXPECT_TRUE(client.Connected());
    }
}

TEST_F(SocketsTest, SelectReadableKeepsOnlyTheReadySockets) {
    const SocketHandle idle = Listener(kPort + 1);
    const SocketHandle waiting = Listener(kPort);
    TcpClient client(kPort);
    ASSERT_TRUE(client.Connected());

    net::SocketSet set;
    net::AddToSocketSet(set, idle);
    net::AddToSocketSet(set, waiting);
    ASSERT_TRUE(WaitUntil([&] {
        net::SocketSet look = set;
        return net::SelectReadable(look) == 1 && look.count == 1 && look.sockets[0] == waiting;
    }));

    net::SocketSet nothing;
    net::AddToSocketSet(nothing, idle);
    EXPECT_EQ(net::SelectReadable(nothing), 0);
    EXPECT_EQ(nothing.count, 0u);
}

// Raises the soft descriptor limit to at least wanted, as far as the hard
// limit lets it, for as long as it lives.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t wanted) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        if (saved_.rlim_cur >= wanted) {
            return;
        }
        rlimit raised = saved_;
        raised.rlim_cur = wanted;
        if (saved_.rlim_max < wanted || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            problem_ = "the descriptor limit cannot go above " + std::to_string(saved_.rlim_max) + ": " +
                       std::to_string(wanted) + " needed";
            return;
        }
        raised_ = true;
    }
    ~SoftDescriptorLimit() {
        if (raised_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }
    const std::string& Problem() const { return problem_; }

private:
    rlimit saved_{};
    bool raised_ = false;
    std::string problem_;
};

TEST_F(SocketsTest, DescriptorAbove1024WorksForReadiness) {
    constexpr int kHigh = 1500;
    const SoftDescriptorLimit limit(kHigh + 1);
    if (!limit.Problem().empty()) {
        GTEST_SKIP() << limit.Problem();
    }
    const SocketHandle listener = Listener(kPort);
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(listener, client);
    const SocketHandle high = Keep(dup2(served, kHigh));
    ASSERT_EQ(high, kHigh);
    ASSERT_TRUE(client->Send("x"));

    net::SocketSet set;
    net::AddToSocketSet(set, high);
    ASSERT_TRUE(WaitUntil([&] {
        net::SocketSet look = set;
        return net::SelectReadable(look) == 1;
    }));
    uint8_t byte = 0;
    EXPECT_EQ(net::ReceiveAvailable(high, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
}

// A listener that could not be set up as asked owns no port: the device
// must go on to the next port or give up, not announce this one.
TEST_F(SocketsTest, BindWhoseAddressReuseIsRefusedFailsAndSaysWhy) {
    PosixCallRecord record;
    record.Fail("setsockopt", 0, ENOPROTOOPT, [](const PosixCall& setsockopt) {
        return setsockopt.args.at(1) == SOL_SOCKET && setsockopt.args.at(2) == SO_REUSEADDR;
    });
    const SocketHandle socket = net::OpenTcpSocket();
    ASSERT_NE(socket, net::kInvalidSocket);
    EXPECT_EQ(net::BindToAddress(socket, INADDR_LOOPBACK, kPort), -1);
    EXPECT_EQ(net::LastSocketError(), platform::WinsockError(ENOPROTOOPT));
    net::CloseSocket(socket);
}

// A connection accepted onto descriptor 0 is a connection too.
TEST_F(SocketsTest, ConnectionOnDescriptorZeroIsAccepted) {
    const SocketHandle listener = Listener(kPort);
    TcpClient client(kPort);
    ASSERT_TRUE(client.Connected());
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    const SocketHandle served = net::AcceptClient(listener);
    dup2(savedInput, 0);  // closes the connection that took 0
    close(savedInput);
    EXPECT_EQ(served, 0);
}

// A host started without standard input (as a service may be) has
// descriptor 0 free, and the first socket gets it: that is a socket too,
// and a look at it sees it ready.
TEST_F(SocketsTest, SocketOnDescriptorZeroIsASocket) {
    const int savedInput = dup(0);
    ASSERT_GE(savedInput, 0);
    close(0);
    const SocketHandle socket = net::OpenTcpSocket();
    const bool listening = net::BindToAddress(socket, net::kEveryLocalAddress, kPort) == 0 &&
                           net::ListenForClients(socket, 1) == 0;
    TcpClient client(kPort);
    net::SocketSet set;
    net::AddToSocketSet(set, socket);
    const int32_t ready = net::SelectReadable(set);
    dup2(savedInput, 0);  // closes the socket that took 0
    close(savedInput);
    EXPECT_EQ(socket, 0);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(ready, 1) << "a connection waits on it";
}

// Receives and peeks never wait: what came, nothing yet, or the end of the
// connection, each told apart.
TEST_F(SocketsTest, ReceiveAndPeekTakeWhatCameAndTellNothingYetFromTheEnd) {
    const SocketHandle listener = Listener(kPort);
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(listener, client);
    uint8_t buffer[8] = {};
    {
        PosixCallRecord record;
        EXPECT_EQ(net::ReceiveAvailable(served, buffer, 8), 0) << "nothing yet";
        EXPECT_EQ(net::PeekAvailable(served, buffer, 8), 0);
        EXPECT_TRUE(record.CallsOf("poll").empty()) << "no look, let alone a wait";
    }

    ASSERT_TRUE(client->Send("abc"));
    ASSERT_TRUE(WaitUntil([&] { return net::PeekAvailable(served, buffer, 8) == 3; }));
    EXPECT_EQ(net::PeekAvailable(served, buffer, 2), 2) << "peeking twice takes nothing";
    EXPECT_EQ(net::ReceiveAvailable(served, buffer, 8), 3);
    EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
    EXPECT_EQ(net::ReceiveAvailable(served, buffer, 8), 0);

    {
        // A receive that fails says its own error.
        PosixCallRecord record;
        record.Fail("recv", 0, ENOMEM);
        EXPECT_EQ(net::ReceiveAvailable(served, buffer, 8), -1);
        EXPECT_EQ(net::LastSocketError(), platform::WinsockError(ENOMEM));
    }

    client->Close();
    EXPECT_TRUE(WaitUntil([&] { return net::PeekAvailable(served, buffer, 8) == -1; })) << "the peer closed";
    EXPECT_EQ(net::LastSocketError(), net::kWsaDisconnected);
    EXPECT_EQ(net::ReceiveAvailable(served, buffer, 8), -1);

    std::unique_ptr<TcpClient> resetting;
    const SocketHandle reset = Connect(listener, resetting);
    resetting->Close(true);
    EXPECT_TRUE(WaitUntil([&] { return net::ReceiveAvailable(reset, buffer, 8) == -1; }));
    EXPECT_EQ(net::LastSocketError(), platform::WinsockError(ECONNRESET));
}

TEST_F(SocketsTest, SendTakesWhatThePeerHasRoomForAndNeverWaits) {
    const SocketHandle listener = Listener(kPort);
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(listener, client, 4096);
    const std::string block(1 << 16, 'z');
    const auto* data = reinterpret_cast<const uint8_t*>(block.data());
    int64_t sent = 0;
    int32_t taken = 1;
    for (int i = 0; i < 1000 && taken > 0; ++i) {
        taken = net::SendAvailable(served, data, static_cast<int32_t>(block.size()));
        sent += taken > 0 ? taken : 0;
    }
    EXPECT_EQ(taken, 0) << "a full peer takes nothing, and that is no failure";
    EXPECT_GT(sent, 0);
    EXPECT_EQ(client->Receive(static_cast<size_t>(std::min<int64_t>(sent, 1000))), block.substr(0, std::min<int64_t>(sent, 1000)));
}

TEST_F(SocketsTest, SendToAVanishedPeerFailsWithoutASignal) {
    const SocketHandle listener = Listener(kPort);
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(listener, client);
    client->Close(/*abort=*/true);
    const uint8_t data[] = {'h', 'i'};
    int32_t result = 0;
    for (int i = 0; i < 100 && result != -1; ++i) {
        result = net::SendAvailable(served, data, 2);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(net::LastSocketError(), net::kWsaConnectionReset);
}

TEST_F(SocketsTest, SelectWritableWaitsForRoomNoLongerThanAsked) {
    const SocketHandle listener = Listener(kPort);
    std::unique_ptr<TcpClient> client;
    const SocketHandle served = Connect(listener, client, 4096);
    net::SocketSet set;
    net::AddToSocketSet(set, served);
    net::SocketSet look = set;
    EXPECT_EQ(net::SelectWritable(look, 0), 1) << "a new connection has room";

    const std::string block(1 << 16, 'w');
    while (net::SendAvailable(served, reinterpret_cast<const uint8_t*>(block.data()),
                              static_cast<int32_t>(block.size())) > 0) {
    }
    look = set;
    EXPECT_EQ(net::SelectWritable(look, 20), 0) << "a full one has none";
    EXPECT_EQ(look.count, 0u);
    std::string drained;
    while (drained.size() < (1u << 20) && (look = set, net::SelectWritable(look, 0)) == 0) {
        drained += client->Receive(1 << 16, 20ms);
    }
    EXPECT_EQ(net::SelectWritable(look = set, 1000), 1) << "the peer read, so there is room again";
}

// A soft limit just above the accepted connection's descriptor, so that
// taking it leaves fewer than the reserve free; or a roomy one.
rlim_t fakedSoftLimit = 0;
int FakedLimit(rlimit* limit) {
    limit->rlim_cur = fakedSoftLimit;
    limit->rlim_max = fakedSoftLimit;
    return 0;
}

// The soft limit under which exactly freeWanted descriptors above taken are
// free, found by asking for each one's flags.
rlim_t LimitLeavingFree(int taken, uint32_t freeWanted) {
    uint32_t free = 0;
    int fd = taken;
    while (free < freeWanted) {
        ++fd;
        free += fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 1 : 0;
    }
    return static_cast<rlim_t>(fd) + 1;
}

TEST_F(SocketsTest, ConnectionThatWouldEatIntoTheDescriptorReserveIsClosedAtOnce) {
    const SocketHandle listener = Listener(kPort);
    PosixCallRecord record;
    record.behind.getDescriptorLimit = FakedLimit;
    struct Case {
        const char* what;
        uint32_t leftFree;  // above the accepted descriptor, under the soft limit
        bool served;
    };
    const Case cases[] = {
        // The figure the README promises, not the constant: a smaller reserve must fail here.
        {"63 left free", 63, false},
        {"64 left free", 64, true},
        {"the free ones counted across several looks", 4000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpClient client(kPort);
        ASSERT_TRUE(client.Connected());
        const int next = dup(STDERR_FILENO);  // the descriptor accept takes
        close(next);
        // One in use among the free ones above it, which must not count.
        const int inUse = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, next + 2);
        fakedSoftLimit = LimitLeavingFree(next, c.leftFree);
        const SocketHandle served = net::AcceptClient(listener);
        close(inUse);
        if (c.served) {
            EXPECT_EQ(served, next);
            net::CloseSocket(served);
            continue;
        }
        EXPECT_EQ(served, net::kInvalidSocket);
        EXPECT_EQ(net::LastSocketError(), net::kWsaTooManySockets);
        std::string rest;
        EXPECT_TRUE(client.ReceiveUntilClosed(rest)) << "refused connections are closed, not left queued";
        EXPECT_EQ(rest, "");
    }

    // A roomy limit (a host may raise it to a million) is counted no
    // further than the reserve needs: every accept pays for the looks.
    record.Clear();
    fakedSoftLimit = rlim_t{1} << 20;
    TcpClient client(kPort);
    ASSERT_TRUE(client.Connected());
    const SocketHandle served = net::AcceptClient(listener);
    EXPECT_NE(served, net::kInvalidSocket);
    net::CloseSocket(served);
    EXPECT_LE(record.CallsOf("poll").size(), 4u) << "looks under a limit of a million descriptors";
}

TEST_F(SocketsTest, InterruptedCallsAreMadeAgain) {
    const SocketHandle listener = Listener(kPort);
    TcpClient client(kPort);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("q"));

    PosixCallRecord record;
    // The next call of name fails with EINTR and the later ones go through;
    // a caller that goes round and round is cut short, so the test fails
    // rather than hangs.
    const auto interruptNext = [&](const char* name) {
        record.Succeed(name);
        record.Fail(name, 1, EINTR);
        record.Fail(name, 11, ENOMEM);
        record.Clear();
    };
    const auto callsOf = [&](const char* name) { return record.CallsOf(name).size(); };

    interruptNext("poll");
    net::SocketSet set;
    net::AddToSocketSet(set, listener);
    EXPECT_EQ(net::SelectReadable(set), 1);
    EXPECT_EQ(callsOf("poll"), 2u);

    record.Succeed("poll");
    interruptNext("accept4");
    const SocketHandle served = Keep(net::AcceptClient(listener));
    EXPECT_NE(served, net::kInvalidSocket);
    EXPECT_EQ(callsOf("accept4"), 2u);

    record.Succeed("accept4");
    uint8_t byte = 0;
    ASSERT_TRUE(WaitUntil([&] {
        interruptNext("recv");
        return net::ReceiveAvailable(served, &byte, 1) == 1;
    }));
    EXPECT_EQ(byte, 'q');
    EXPECT_EQ(callsOf("recv"), 2u);
    record.Succeed("recv");
    interruptNext("send");
    EXPECT_EQ(net::SendAvailable(served, &byte, 1), 1);
    EXPECT_EQ(client.Receive(1), "q");

    // A look that is interrupted and then finds nothing ready says so: the
    // interruption left in errno is not taken for another.
    interruptNext("poll");
    net::SocketSet quiet;
    net::AddToSocketSet(quiet, served);
    EXPECT_EQ(net::SelectReadable(quiet), 0);
    EXPECT_EQ(callsOf("poll"), 2u);

    // So is the look that counts the descriptors left free; when it then
    // finds none free, the connection is refused.
    record.behind.getDescriptorLimit = FakedLimit;
    TcpClient refused(kPort);
    ASSERT_TRUE(refused.Connected());
    int held[4];
    for (int& fd : held) {
        fd = dup(STDERR_FILENO);
    }
    close(held[0]);  // the one accept takes; the three above it stay in use
    fakedSoftLimit = static_cast<rlim_t>(held[3]) + 1;
    interruptNext("poll");
    const SocketHandle beyondTheReserve = net::AcceptClient(listener);
    for (int i = 1; i < 4; ++i) {
        close(held[i]);
    }
    EXPECT_EQ(beyondTheReserve, net::kInvalidSocket);
    EXPECT_EQ(callsOf("poll"), 2u);
}

}  // namespace
}  // namespace kelmor::test
