// Clients that misbehave on purpose, against a port task serving a TCP port
// while the controller writes and keeps a read pending: one that never ends
// its login answer, one that floods its input, one that stops reading, one
// that opens two hundred connections, silent ones that keep arriving, one
// whose network vanishes. Each may cost the others the time limits of the
// device (10 s per login answer, 5 s per stalled send) and no more, and the
// port goes on serving a well-behaved client afterwards.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "held_tcp_device.h"
#include "private_network.h"
#include "runtime/runtime.h"
#include "socket_calls.h"
#include "tcp_client.h"

namespace kelmor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kTask = 188;
constexpr auto kLoginBound = std::chrono::milliseconds(2 * TcpDevice::kLoginAnswerLimitMs);
constexpr auto kSendBound = std::chrono::milliseconds(TcpDevice::kSendStallLimitMs);
constexpr auto kMargin = 3s;

// A well-behaved client: logs in, then takes everything on a thread of its own.
class Reader {
public:
    Reader() : client_(kFirstTerminalPort) {}
    ~Reader() { Stop(); }

    bool LogIn() {
        if (!client_.Send("reader\rpw\r") || client_.Receive(kLoginPromptsSize) != kLoginPrompts) {
            return false;
        }
        thread_ = std::thread([this] {
            const auto deadline = Clock::now() + 120s;
            while (!stop_ && Clock::now() < deadline) {
                std::string chunk = client_.Receive(1 << 16, 20ms);
                std::lock_guard lock(mutex_);
                received_ += chunk;
            }
        });
        return true;
    }
    bool Send(const std::string& bytes) { return client_.Send(bytes); }
    // Waits until count bytes came; what came.
    std::string Received(size_t count) {
        WaitUntil([&] { return Size() >= count; }, 10s);
        std::lock_guard lock(mutex_);
        return received_;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    size_t Size() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

    TcpClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
};

// Sends bytes over and over on a thread of its own until told to stop.
class Flood {
public:
    Flood(TcpClient& client, std::string pattern) {
        thread_ = std::thread([this, &client, pattern] {
            std::string block;
            while (block.size() < 4096) {
                block += pattern;
            }
            const auto deadline = Clock::now() + 60s;
            while (!stop_ && Clock::now() < deadline) {
                if (client.Send(block)) {
                    sent_ += block.size();
                } else {
                    // Nothing taken for the client's send limit: the device
                    // reads slower than this sends. Go on sending.
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }
    ~Flood() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    uint64_t Sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
};

class HostileClientsTest : public PrivateNetworkTest {
protected:
    HostileClientsTest() = default;
    // readPending false: the port starts with no read pending (KeepAReadPending starts one).
    explicit HostileClientsTest(bool readPending) : readPendingAtStart_(readPending) {}

    void SetUp() override {
        PrivateNetworkTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        Kernel().StartSink(kLoginNoticeTask, "login notices", [this](const Packet&, int) { ++notices_; });
        Kernel().SetEventSink([](const runtime::KernelEvent&) {});
        descriptorsBefore_ = CountDescriptors();
        StartLoop(kTask, &HeldTcpDevice);
        ASSERT_TRUE(WaitUntil([] { return Kernel().Announcements().size() == 1; }));
        if (readPendingAtStart_) {
            KeepAReadPending();
        }
    }

    // Queues a read; each answer to it is taken and the read queued again.
    void KeepAReadPending() { read_ = Send(kTask, F_READ, "", 1); }

    void TearDown() override {
        PrivateNetworkTest::TearDown();
        heldTcpPort.Forget();
        Kernel().SetEventSink(nullptr);
    }

    // Writes data as one request and waits (at most limit) for its answer;
    // answers to the pending read that come first are collected and the read
    // is queued again. How long the answer took.
    Clock::duration Write(const std::string& data, std::chrono::milliseconds limit = 40s) {
        const auto started = Clock::now();
        Packet* write = Send(kTask, F_WRITE, data);
        for (;;) {
            Packet* answer = Answer(limit);
            if (answer == nullptr) {
                ADD_FAILURE() << "a write was not answered within " << limit.count() << " ms";
                return limit;
            }
            if (TookRead(answer)) {
                continue;
            }
            EXPECT_EQ(answer, write);
            EXPECT_EQ(answer->actual, data.size());
            Release(answer);
            written_ += data;
            return Clock::now() - started;
        }
    }

    // An answer to the pending read: its byte is delivered and the read queued again.
    bool TookRead(Packet* answer) {
        if (answer == nullptr || answer != read_) {
            return false;
        }
        TakeRead();
        return true;
    }

    // Reads answered within limit, until count bytes were delivered.
    void ReadAtLeast(size_t count, std::chrono::milliseconds limit = 5s) {
        while (delivered_.size() < count) {
            Packet* answer = Answer(limit);
            ASSERT_EQ(answer, read_) << "after " << delivered_.size() << " bytes";
            TakeRead();
        }
    }

    // The port still greets a newcomer and sends it the next write.
    void ExpectANewcomerIsServed() {
        TcpClient newcomer(kFirstTerminalPort);
        ASSERT_TRUE(newcomer.Send("late\rpw\r"));
        EXPECT_EQ(newcomer.Receive(kLoginPromptsSize, 10s), kLoginPrompts);
        Write("welcome\r\n");
        EXPECT_EQ(newcomer.Receive(9), "welcome\r\n");
    }

    // Once every client is gone: the port ends, nothing of it stays open.
    void ExpectDescriptorsBack() {
        Packet* dismount = Send(kTask, F_DISMOUNT);
        for (Packet* answer = Answer(); answer != dismount; answer = Answer()) {
            ASSERT_EQ(answer, read_) << "no answer to the dismount";
            Release(read_);
            read_ = nullptr;
        }
        Release(dismount);
        ASSERT_TRUE(Kernel().WaitTaskEnded(kTask, kAnswerLimit));
        if (read_ != nullptr) {
            Release(read_);  // left pending, so ours again
        }
        EXPECT_EQ(CountDescriptors(), descriptorsBefore_);
    }

    std::atomic<int> notices_{0};
    std::string delivered_;
    std::string written_;

private:
    void TakeRead() {
        EXPECT_EQ(read_->actual, 1);
        delivered_.push_back(static_cast<char>(read_->buffer[0]));
        Release(read_);
        read_ = Send(kTask, F_READ, "", 1);
    }

    bool readPendingAtStart_ = true;
    Packet* read_ = nullptr;
    size_t descriptorsBefore_ = 0;
};

TEST_F(HostileClientsTest, EndlessLoginAnswerHoldsThePortNoLongerThanTheTwoPromptLimits) {
    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->LogIn());
    auto flooder = std::make_unique<TcpClient>(kFirstTerminalPort);
    ASSERT_TRUE(flooder->Connected());
    Flood flood(*flooder, "x");  // never a carriage return

    auto longest = Clock::duration::zero();
    const auto deadline = Clock::now() + kLoginBound + 2 * kMargin;
    int ticks = 0;
    while (notices_.load() < 2 && Clock::now() < deadline) {
        longest = std::max(longest, Write("tick " + std::to_string(ticks++) + "\r\n"));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(notices_.load(), 2) << "the flooder's login never ended";
    EXPECT_LE(longest, kLoginBound + kMargin);

    // Its bytes after the login are input; the reader, first in the table, is read first.
    ReadAtLeast(1);
    EXPECT_EQ(delivered_, std::string(delivered_.size(), 'x'));
    ASSERT_TRUE(reader->Send("R"));
    ReadAtLeast(delivered_.size() + 3);
    EXPECT_NE(delivered_.find('R'), std::string::npos);
    flood.Stop();
    flooder.reset();

    ExpectANewcomerIsServed();
    EXPECT_EQ(reader->Received(written_.size()), written_);
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, EndlessInputNeitherStopsTheWritesNorTheLogins) {
    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->LogIn());
    TcpClient flooder(kFirstTerminalPort);
    ASSERT_TRUE(flooder.Send("flood\rpw\r"));
    ASSERT_EQ(flooder.Receive(kLoginPromptsSize), kLoginPrompts);
    Flood flood(flooder, "ab\x8Fxyz41");  // decodes to "abA"

    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(Write("tick " + std::to_string(i) + "\r\n"), kSendBound);
        ReadAtLeast(delivered_.size() + 10);
    }
    ExpectANewcomerIsServed();
    ASSERT_TRUE(reader->Send("R"));
    ReadAtLeast(delivered_.size() + 5);
    flood.Stop();
    flooder.Close();

    const size_t fromReader = delivered_.find('R');
    ASSERT_NE(fromReader, std::string::npos) << "the reader's input waited behind the flood";
    std::string flooded = delivered_;
    flooded.erase(fromReader, 1);
    std::string expected;
    while (expected.size() < flooded.size()) {
        expected += "abA";
    }
    expected.resize(flooded.size());
    EXPECT_EQ(flooded, expected) << "the flood's bytes came out of order or misdecoded";
    EXPECT_EQ(reader->Received(written_.size()), written_);
    RecordProperty("flood_bytes_sent", std::to_string(flood.Sent()));
    RecordProperty("bytes_read", static_cast<int>(delivered_.size()));
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, ClientThatStopsReadingCostsOneSendLimitAndMayComeBack) {
    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->LogIn());
    auto stalled = std::make_unique<TcpClient>(kFirstTerminalPort, 4096);
    ASSERT_TRUE(stalled->Send("stall\rpw\r"));
    ASSERT_EQ(stalled->Receive(kLoginPromptsSize), kLoginPrompts);
    // The prompts come before the port task has taken the answers and noted the entry.
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 2; })) << "the two logins were never noted";

    const std::string block(60000, 'w');
    auto longest = Clock::duration::zero();
    for (int i = 0; i < 100 && heldTcpPort.Table().live == 2; ++i) {
        longest = std::max(longest, Write(block));
    }
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the stalled client was never dropped";
    EXPECT_LE(longest, kSendBound + kMargin);
    EXPECT_EQ(reader->Received(written_.size()).size(), written_.size());

    // Dropped, not banned: the same program logs in again.
    stalled->Close(true);
    stalled = std::make_unique<TcpClient>(kFirstTerminalPort);
    ASSERT_TRUE(stalled->Send("again\rpw\r"));
    EXPECT_EQ(stalled->Receive(kLoginPromptsSize, 10s), kLoginPrompts);
    Write("back\r\n");
    EXPECT_EQ(stalled->Receive(6), "back\r\n");
    stalled.reset();
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, TwoHundredConnectionsTakeTwoHundredEntriesAndGiveThemBack) {
    constexpr int kConnections = 200;
    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->LogIn());
    ASSERT_TRUE(WaitUntil([&] { return notices_.load() == 1; }));

    std::vector<std::unique_ptr<TcpClient>> opened;
    std::atomic<bool> opening{false};
    std::thread opener;
    auto openAll = [&] {
        opening = true;
        // In batches that fit the listener's queue of 10: a connect that
        // finds the queue full waits a second for the retry of its SYN.
        opener = std::thread([&] {
            constexpr size_t kBatch = 8;
            while (opened.size() < kConnections) {
                const size_t batchStart = opened.size();
                for (size_t i = 0; i < kBatch && opened.size() < kConnections; ++i) {
                    opened.push_back(std::make_unique<TcpClient>(kFirstTerminalPort));
                    opened.back()->Send("u\rp\r");
                }
                for (size_t i = batchStart; i < opened.size(); ++i) {
                    opened[i]->Receive(kLoginPromptsSize, 10s);
                }
            }
            opening = false;
        });
    };
    // The controller writes all the while; each connection logs in and then
    // neither reads nor speaks.
    auto writeUntil = [&](int noticesWanted) {
        const auto deadline = Clock::now() + 60s;
        int tick = 0;
        while ((opening || notices_.load() < noticesWanted) && Clock::now() < deadline) {
            EXPECT_LE(Write("t" + std::to_string(tick++) + "\n"), kSendBound);
            std::this_thread::sleep_for(5ms);
        }
        opener.join();
        ASSERT_EQ(notices_.load(), noticesWanted);
        Write("settled\n");
    };

    openAll();
    writeUntil(1 + kConnections);
    EXPECT_EQ(heldTcpPort.Table().entries, 1u + kConnections);
    EXPECT_EQ(heldTcpPort.Table().live, 1u + kConnections);

    for (auto& client : opened) {
        client->Close(true);
    }
    opened.clear();
    for (int i = 0; i < 3 && heldTcpPort.Table().live > 1; ++i) {
        Write("after\n");
    }
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "closed connections still held after the writes";

    openAll();
    writeUntil(1 + 2 * kConnections);
    EXPECT_EQ(heldTcpPort.Table().entries, 1u + kConnections) << "the freed entries are taken again";
    EXPECT_EQ(heldTcpPort.Table().live, 1u + kConnections);

    ASSERT_TRUE(reader->Send("G"));
    ReadAtLeast(1);
    EXPECT_EQ(delivered_, "G");
    EXPECT_EQ(reader->Received(written_.size()), written_);
    opened.clear();
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, SilentClientsArrivingFasterThanALoginEndsDelayNoWriteBeyondOneLogin) {
    constexpr int kArrivals = 9;
    constexpr auto kArrivalEvery = 5s;  // a silent login takes 20 s
    constexpr auto kWriteEvery = 1s;
    constexpr auto kAnswerBound = kLoginBound + kSendBound + 2 * kMargin;
    auto reader = std::make_unique<Reader>();
    ASSERT_TRUE(reader->LogIn());

    const auto start = Clock::now();
    std::vector<std::unique_ptr<TcpClient>> silent;  // the arrivals thread's until joined
    std::thread arrivals([&] {
        for (int i = 0; i < kArrivals; ++i) {
            std::this_thread::sleep_until(start + i * kArrivalEvery);
            silent.push_back(std::make_unique<TcpClient>(kFirstTerminalPort));
        }
    });

    std::map<Packet*, Clock::time_point> unanswered;
    auto longest = Clock::duration::zero();
    auto take = [&](Packet* answer) {
        if (answer == nullptr || TookRead(answer)) {
            return;
        }
        const auto sent = unanswered.find(answer);
        ASSERT_NE(sent, unanswered.end()) << "an answer to no write of ours";
        longest = std::max(longest, Clock::now() - sent->second);
        unanswered.erase(sent);
        Release(answer);
    };
    int writes = 0;
    for (auto tick = start; tick < start + kArrivals * kArrivalEvery; tick += kWriteEvery) {
        const std::string data = "tick " + std::to_string(writes++) + "\r\n";
        unanswered[Send(kTask, F_WRITE, data)] = Clock::now();
        written_ += data;
        for (auto left = tick + kWriteEvery - Clock::now(); left > 0s; left = tick + kWriteEvery - Clock::now()) {
            take(Answer(std::chrono::ceil<std::chrono::milliseconds>(left)));
        }
    }
    const auto lastDeadline = Clock::now() + kAnswerBound;
    while (!unanswered.empty() && Clock::now() < lastDeadline) {
        take(Answer(1s));
    }
    arrivals.join();
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " of " << writes << " writes never answered";
    EXPECT_LE(longest, kAnswerBound);
    EXPECT_GE(notices_.load(), 3) << "the silent clients' logins end one after another";
    RecordProperty("writes", writes);
    RecordProperty("longest_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));

    silent.clear();  // the rest of them are taken in at once, their logins cut short
    ExpectANewcomerIsServed();
    EXPECT_EQ(reader->Received(written_.size()), written_);
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, BurstOfClientsAnsweringAtOnceIsLoggedInWithinASecond) {
    constexpr int kClients = 5;
    std::vector<std::unique_ptr<TcpClient>> clients;
    const auto start = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TcpClient>(kFirstTerminalPort));
        ASSERT_TRUE(clients.back()->Send("user" + std::to_string(i) + "\rpw\r"));
    }
    ASSERT_TRUE(WaitUntil([&] { return notices_.load() == kClients; }, 10s)) << notices_.load() << " logins";
    EXPECT_LE(Clock::now() - start, 1s);
    for (auto& client : clients) {
        EXPECT_EQ(client->Receive(kLoginPromptsSize), kLoginPrompts);
    }
    Write("all\r\n");
    for (auto& client : clients) {
        EXPECT_EQ(client->Receive(5), "all\r\n");
    }
    clients.clear();
    ExpectDescriptorsBack();
}

// A client whose network vanishes: from a moment on every packet it sends
// is dropped, so it neither answers nor closes. Keepalive is shortened to
// 1 s of silence, 1 s between probes and 2 probes, so the kernel ends the
// port's side of such a connection about 3 s after the client's last packet.
constexpr platform::KeepaliveTimes kQuickKeepalive = {1, 1, 2};
constexpr auto kKeepaliveGivesUp = 20s;  // generous
constexpr const char* kNft = "/usr/sbin/nft";

class VanishedClientTest : public HostileClientsTest {
protected:
    VanishedClientTest() : HostileClientsTest(false) {}

    void SetUp() override {
        platform::UseKeepaliveTimes(&kQuickKeepalive);
        HostileClientsTest::SetUp();
    }

    void TearDown() override {
        HostileClientsTest::TearDown();
        platform::UseKeepaliveTimes(nullptr);
        if (dropping_) {
            RunNft("delete table inet vanished");
        }
    }

    // A client that has logged in, with the port's entry for it noted and
    // everything the port sent it acknowledged: keepalive probes only a
    // connection with nothing in flight.
    std::unique_ptr<TcpClient> LoggedIn() {
        auto client = std::make_unique<TcpClient>(kFirstTerminalPort);
        EXPECT_TRUE(client->Send("soon gone\rpw\r"));
        EXPECT_EQ(client->Receive(kLoginPromptsSize), kLoginPrompts);
        EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 1; }));
        const uint16_t port = client->LocalPort();
        EXPECT_TRUE(WaitUntil([&] { return UnacknowledgedTo(port) == 0u; })) << "the prompts were never acknowledged";
        return client;
    }

    // From now on every packet sent from port (on loopback, inside this
    // test's network namespace) is dropped.
    void DropPacketsFrom(uint16_t port) {
        dropping_ = true;
        RunNft("add table inet vanished; "
               "add chain inet vanished out { type filter hook output priority 0; }; "
               "add rule inet vanished out tcp sport " + std::to_string(port) + " drop");
    }

    // What the kernel shows of the port's side of its connection to the
    // client at clientPort: how many bytes it sent that are not acknowledged
    // yet; nothing once the connection has ended.
    static std::optional<unsigned> UnacknowledgedTo(uint16_t clientPort) {
        std::ifstream table("/proc/self/net/tcp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            unsigned local = 0;
            unsigned remote = 0;
            unsigned unacknowledged = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %x", &local, &remote, &unacknowledged) == 3 &&
                local == kFirstTerminalPort && remote == clientPort) {
                return unacknowledged;
            }
        }
        return std::nullopt;
    }

    // Passes of the port task's loop, counted by its receives.
    static uint64_t Passes() { return Kernel().Calls(runtime::Op::ReceivePacket, kTask); }

private:
    static void RunNft(const std::string& commands) {
        ASSERT_EQ(access(kNft, X_OK), 0) << kNft << " is missing; scripts/install-deps installs nftables";
        ChildProcess nft({kNft, commands});
        const auto status = nft.Wait(10s);
        ASSERT_TRUE(status) << "nft " << commands << " did not end";
        ASSERT_EQ(ExitCode(*status), 0) << "nft " << commands << ": " << nft.Stderr();
    }

    bool dropping_ = false;
};

TEST_F(VanishedClientTest, PendingReadFreesTheEntryOfAClientWhoseNetworkVanished) {
    KeepAReadPending();
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));
    const size_t withIt = CountDescriptors();

    // The controller writes nothing; the idle passes read.
    EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 0; }, kKeepaliveGivesUp))
        << "the vanished client still holds its entry";
    EXPECT_FALSE(UnacknowledgedTo(port)) << "the kernel has ended the connection";
    EXPECT_EQ(CountDescriptors(), withIt - 1) << "its descriptor is closed";
    EXPECT_EQ(heldTcpPort.Table().entries, 1u);

    vanishing.reset();
    ExpectANewcomerIsServed();
    ExpectDescriptorsBack();
}

TEST_F(VanishedClientTest, WriteFreesTheEntryOfAClientWhoseNetworkVanishedWithOutputInFlight) {
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));

    // Output the client never acknowledges: keepalive does not probe then, so
    // only the time limit on unacknowledged data ends the connection.
    Write("into the void\r\n");
    ASSERT_TRUE(WaitUntil([&] { return !UnacknowledgedTo(port); }, kKeepaliveGivesUp))
        << "the connection outlived its unacknowledged output";
    const size_t withIt = CountDescriptors();
    Write("after\r\n");
    EXPECT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 0; })) << "the next write keeps the entry";
    EXPECT_EQ(CountDescriptors(), withIt - 1) << "its descriptor is closed";

    vanishing.reset();
    ExpectDescriptorsBack();
}

TEST_F(VanishedClientTest, TableGrowthFreesTheEntryOfAClientWhoseNetworkVanished) {
    auto vanishing = LoggedIn();
    const uint16_t port = vanishing->LocalPort();
    ASSERT_NO_FATAL_FAILURE(DropPacketsFrom(port));
    ASSERT_TRUE(WaitUntil([&] { return !UnacknowledgedTo(port); }, kKeepaliveGivesUp))
        << "keepalive never ended the connection";
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "nothing has looked at the entry yet";
    const size_t withIt = CountDescriptors();

    // Neither reads nor writes: only the newcomer's login finds it ended.
    TcpClient newcomer(kFirstTerminalPort);
    ASSERT_TRUE(newcomer.Send("new\rpw\r"));
    ASSERT_EQ(newcomer.Receive(kLoginPromptsSize, 10s), kLoginPrompts);
    ASSERT_TRUE(WaitUntil([&] { return notices_.load() == 2; }));
    const uint64_t passes = Passes();
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= passes + 2; })) << "the table was never noted after the login";
    EXPECT_EQ(heldTcpPort.Table().entries, 1u) << "the newcomer takes the vanished client's entry";
    EXPECT_EQ(heldTcpPort.Table().live, 1u);
    EXPECT_EQ(CountDescriptors(), withIt + 1) << "the newcomer's two ends in, the vanished connection's out";

    newcomer.Close();
    vanishing.reset();
    ExpectDescriptorsBack();
}

}  // namespace
}  // namespace kelmor::test
