// Clients that misbehave on purpose, against a port task serving a TCP port
// while the controller writes and keeps a read pending: one that never ends
// its login answer, one that floods its input, ones that stop reading, one
// that splits an escape sequence, one that opens two hundred connections,
// silent ones that keep arriving. None of them makes a request wait, the
// port drops the ones that take no output, and it goes on serving a
// well-behaved client afterwards. The same source runs on Linux and under
// Wine.
#include <map>
#include <optional>
#include <thread>

#include "hostile_clients.h"

namespace kelmor::test {
namespace {

using namespace hostile;

TEST_F(HostileClientsTest, EscapeTailDecodesWhenItComesWithinTheLimitAndNotAfter) {
    static_assert(50 < TerminalClient::kEscapeTailLimitMs && TerminalClient::kEscapeTailLimitMs < 300);
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());

    // The escape byte and two of its five, 50 ms, the other three: one sequence.
    ASSERT_TRUE(reader->Send("\x8F" "ab"));
    std::this_thread::sleep_for(50ms);  // the pause under test
    ASSERT_TRUE(reader->Send("c41"));
    ReadAtLeast(1);
    EXPECT_EQ(delivered_, "A");

    // The same 300 ms apart: the device gives the start up after its limit,
    // the escape byte alone and its two dropped, and the rest is plain input.
    // The rest goes only once the escape byte came, so a slow start of the
    // device cannot join them.
    const auto started = Clock::now();
    ASSERT_TRUE(reader->Send("\x8F" "ab"));
    ReadAtLeast(2);
    EXPECT_EQ(delivered_, "A\x8F");
    // (The device's wait may end a timer tick early.)
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(TerminalClient::kEscapeTailLimitMs * 9 / 10));
    std::this_thread::sleep_until(started + 300ms);
    ASSERT_TRUE(reader->Send("c41"));
    ReadAtLeast(5);
    EXPECT_EQ(delivered_, "A\x8F" "c41");
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, EndlessLoginAnswerHoldsNothingAndEndsAfterTheTwoPromptLimits) {
    auto reader = std::make_unique<ReadingClient>();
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
    EXPECT_LE(longest, kAnswerBound);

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
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    TcpClient flooder(kFirstTerminalPort);
    ASSERT_TRUE(flooder.Send("flood\rpw\r"));
    ASSERT_EQ(flooder.Receive(kLoginPromptsSize), kLoginPrompts);
    Flood flood(flooder, "ab\x8Fxyz41");  // decodes to "abA"

    for (int i = 0; i < 20; ++i) {
        EXPECT_LE(Write("tick " + std::to_string(i) + "\r\n"), kAnswerBound);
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

TEST_F(HostileClientsTest, ClientWhoseQueueOverflowsIsDroppedAloneAndMayComeBack) {
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    auto stalled = std::make_unique<TcpClient>(kFirstTerminalPort, 4096);
    ASSERT_TRUE(stalled->Send("stall\rpw\r"));
    ASSERT_EQ(stalled->Receive(kLoginPromptsSize), kLoginPrompts);
    // The prompts come before the port task has taken the answers and noted the entry.
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 2; })) << "the two logins were never noted";

    // Faster than the stall limit could end it: the queue's bound does.
    const std::string block(60000, 'w');
    auto longest = Clock::duration::zero();
    const auto started = Clock::now();
    for (int i = 0; i < 100 && heldTcpPort.Table().live == 2; ++i) {
        longest = std::max(longest, Write(block));
    }
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the stalled client was never dropped";
    EXPECT_LT(Clock::now() - started, kStallBound);
    EXPECT_LE(longest, kAnswerBound);
    EXPECT_EQ(reader->Received(written_.size()), written_) << "the reader got every byte, in order";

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
    auto reader = std::make_unique<ReadingClient>();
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
            EXPECT_LE(Write("t" + std::to_string(tick++) + "\n"), kAnswerBound);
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

TEST_F(HostileClientsTest, SilentClientsArrivingFasterThanALoginEndsDelayNoWrite) {
    constexpr int kArrivals = 6;
    constexpr auto kArrivalEvery = 5s;  // a silent login takes 20 s
    constexpr auto kWriteEvery = 100ms;
    auto reader = std::make_unique<ReadingClient>();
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
    EXPECT_GE(notices_.load(), 1 + 2) << "the silent clients' logins end 20 s after each arrived";
    RecordProperty("writes", writes);
    RecordProperty("longest_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));

    silent.clear();
    ExpectANewcomerIsServed();
    EXPECT_EQ(reader->Received(written_.size()), written_);
    reader.reset();
    ExpectDescriptorsBack();
}

// A client that stops reading first fills the system's buffers of its
// connection (some 130 kB on loopback, less than a minute at the slowest
// pace here), then its output waits the stall limit in the queue.
constexpr auto kSlowDropBound = 60s;

TEST_F(HostileClientsTest, FortyClientsThatStopReadingHoldNoWriteAndAreDroppedAfterTheStallLimit) {
    constexpr size_t kStalled = 40;
    constexpr auto kWriteEvery = 100ms;
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    std::vector<std::unique_ptr<TcpClient>> stalled;
    for (size_t i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<TcpClient>(kFirstTerminalPort, 4096));
        ASSERT_TRUE(stalled.back()->Send("s\rpw\r"));
        ASSERT_EQ(stalled.back()->Receive(kLoginPromptsSize), kLoginPrompts);
    }
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 1 + kStalled; }));

    // The port task drops them between writes, all at about the same time.
    const std::string block(8192, 'z');
    const auto started = Clock::now();
    auto longest = Clock::duration::zero();
    std::optional<Clock::time_point> firstDropped;
    for (auto tick = started; tick < started + kSlowDropBound; tick += kWriteEvery) {
        const uint32_t live = heldTcpPort.Table().live;
        if (!firstDropped && live <= kStalled) {
            firstDropped = Clock::now();
        }
        if (live == 1) {
            break;
        }
        longest = std::max(longest, Write(block));
        std::this_thread::sleep_until(tick + kWriteEvery);  // the controller's pace
    }
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "stalled clients still held";
    EXPECT_LE(longest, kAnswerBound);
    // Each took some output before its buffers filled, so none is dropped
    // before a whole stall limit has passed since the writes began.
    ASSERT_TRUE(firstDropped);
    EXPECT_GE(*firstDropped - started, kStallBound);
    EXPECT_EQ(reader->Received(written_.size()), written_);
    RecordProperty("longest_answer_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    stalled.clear();
    reader.reset();
    ExpectDescriptorsBack();
}

TEST_F(HostileClientsTest, SlowReaderKeepsEveryByteWhileAStalledOneIsDropped) {
    constexpr auto kWriteEvery = 100ms;
    ReadingClient slow(kFirstTerminalPort, 4096);
    ASSERT_TRUE(slow.LogIn({2048, 100ms}));  // 2 KiB every 100 ms: twice what is written
    TcpClient stalled(kFirstTerminalPort, 4096);
    ASSERT_TRUE(stalled.Send("stall\rpw\r"));
    ASSERT_EQ(stalled.Receive(kLoginPromptsSize), kLoginPrompts);
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 2; }));

    const std::string block(1024, 'k');
    const auto started = Clock::now();
    size_t blocks = 0;
    for (auto tick = started; heldTcpPort.Table().live > 1 && tick < started + kSlowDropBound; tick += kWriteEvery) {
        EXPECT_LE(Write(block + std::to_string(blocks++ % 10)), kAnswerBound);
        std::this_thread::sleep_until(tick + kWriteEvery);
    }
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the stalled client is dropped, the slow one kept";
    const std::string got = slow.Received(written_.size());
    EXPECT_GE(got.size(), written_.size());
    EXPECT_EQ(got, written_) << "every byte, in order";
    slow.Stop();
    slow.Connection().Close();
    stalled.Close();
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


}  // namespace
}  // namespace kelmor::test
