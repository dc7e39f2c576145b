// Delivery to clients that read, against a port task serving a TCP port
// while the controller writes back to back: every byte in order to every
// reader, newcomers served meanwhile, a reader setting the pace for at most
// the hold limit a write, the port's queues kept within their budget, and a
// notice for every client, also one dropped before its login ended. The
// same source runs on Linux and under Wine.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hostile_clients.h"

namespace kelmor::test {
namespace {

using namespace hostile;

constexpr auto kHoldLimit = std::chrono::milliseconds(TerminalClient::kHoldLimitMs);
// What the test's own threads and the machine may add to a hold.
constexpr auto kHoldMargin = 250ms;

// Bytes that tell where they were in the stream, so a lost or repeated
// block shows.
std::string NumberedBlock(size_t number, size_t size) {
    std::string block = "<" + std::to_string(number) + ">";
    block.resize(size, static_cast<char>('a' + number % 26));
    return block;
}

class TerminalDeliveryTest : public HostileClientsTest {
protected:
    struct Stream {
        size_t writes = 0;
        Clock::duration longestHold{};  // between one write's answer and the next
        bool enough = false;            // ended because enough() held, not at the cap
    };

    // Writes numbered blocks as the controller does, window of them at a
    // time without waiting for their answers, until enough() or maxWrites.
    Stream WriteBackToBack(size_t blockSize, size_t window, const std::function<bool()>& enough, size_t maxWrites) {
        Stream stream;
        std::deque<std::pair<Packet*, std::string>> inFlight;
        auto lastAnswer = Clock::now();
        for (;;) {
            while (inFlight.size() < window && stream.writes < maxWrites && !(stream.enough = enough())) {
                std::string block = NumberedBlock(stream.writes++, blockSize);
                Packet* write = Send(kTask, F_WRITE, block);
                inFlight.emplace_back(write, std::move(block));
            }
            if (inFlight.empty()) {
                return stream;
            }
            Packet* answer = Answer(10s);
            if (answer == nullptr) {
                ADD_FAILURE() << "a write was not answered within 10 s";
                return stream;
            }
            if (TookRead(answer)) {
                continue;
            }
            EXPECT_EQ(answer, inFlight.front().first);
            Release(answer);
            written_ += inFlight.front().second;
            inFlight.pop_front();
            const auto now = Clock::now();
            stream.longestHold = std::max(stream.longestHold, now - lastAnswer);
            lastAnswer = now;
        }
    }

    void WaitForNotices(int count) {
        ASSERT_TRUE(WaitUntil([&] { return notices_.load() >= count; }, 30s));
        EXPECT_EQ(notices_.load(), count);
    }

    // count clients logged in, and the port's table noted with them (the
    // notice goes out during the call the note follows).
    void WaitForLogins(int count) {
        WaitForNotices(count);
        ASSERT_TRUE(WaitUntil([&] { return heldTcpPort.Table().live == static_cast<uint32_t>(count); }));
    }
};

// A newcomer logs in and gets output while the writes go on, small or large.
TEST_F(TerminalDeliveryTest, BackToBackWritesReachAReaderWholeWhileANewcomerIsServed) {
    for (const size_t blockSize : {4096, 65535}) {
        SCOPED_TRACE(blockSize);
        const int noticesBefore = notices_.load();
        auto reader = std::make_unique<ReadingClient>();
        ASSERT_TRUE(reader->LogIn());
        ASSERT_TRUE(WaitUntil([&] { return notices_.load() == noticesBefore + 1 && heldTcpPort.Table().live == 1; }));

        std::unique_ptr<TcpClient> newcomer;
        std::string newcomerGot;
        const auto newcomerServed = [&] {
            if (written_.size() < 1024 * 1024) {
                return false;  // the stream is under way first
            }
            if (!newcomer) {
                newcomer = std::make_unique<TcpClient>(kFirstTerminalPort);
                newcomer->Send("late\rpw\r");
            }
            newcomerGot += newcomer->Receive(1 << 16, 0ms);
            return newcomerGot.size() > kLoginPromptsSize;
        };
        const Stream stream = WriteBackToBack(blockSize, 8, newcomerServed, (80u << 20) / blockSize);
        EXPECT_TRUE(stream.enough) << "the newcomer got nothing while the writes went on";
        EXPECT_EQ(newcomerGot.substr(0, kLoginPromptsSize), kLoginPrompts);
        EXPECT_NE(written_.find(newcomerGot.substr(kLoginPromptsSize)), std::string::npos)
            << "the newcomer's output is a piece of the stream";
        EXPECT_EQ(reader->Received(written_.size()), written_) << "the reader got every byte, in order";
        EXPECT_EQ(heldTcpPort.Table().live, 2u) << "nobody was dropped";
        newcomer.reset();
        reader.reset();
        ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 0; }));
        written_.clear();
    }
    ExpectDescriptorsBack();
}

// A client that waits for each prompt before it answers, while large writes
// go back to back with nobody else to pace them: what they queue for it
// during its login would overflow before its answers are read, unless the
// writes wait for them a moment. It stays, and takes the stream from then on.
TEST_F(TerminalDeliveryTest, ClientAnsweringEachPromptLogsInWhileLargeWritesGoOn) {
    auto newcomer = std::make_unique<ReadingClient>();
    newcomer->LogInPromptByPrompt();
    const auto aMegabyteCame = [&] { return newcomer->Size() > kLoginPromptsSize + (1 << 20); };
    const Stream stream = WriteBackToBack(65535, 8, aMegabyteCame, 400);
    EXPECT_TRUE(stream.enough) << "the client got no output while the writes went on";
    EXPECT_LE(stream.longestHold, kHoldLimit + kHoldMargin);
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the client was dropped";
    std::string got;
    const bool wholeTail = WaitUntil([&] {
        got = newcomer->Received(0, 0ms);
        return got.size() > kLoginPromptsSize && written_.ends_with(got.substr(kLoginPromptsSize));
    });
    EXPECT_EQ(got.substr(0, kLoginPromptsSize), kLoginPrompts);
    EXPECT_TRUE(wholeTail) << "its output is the stream from some write on, every byte to the last";
    newcomer.reset();
    ExpectDescriptorsBack();
}

// A reader that had little to take before is judged by how it takes a
// burst, not by the trickle before it: it keeps up, small window or not.
TEST_F(TerminalDeliveryTest, ReaderThatHadLittleToTakeKeepsUpWithASuddenBurst) {
    for (const int receiveBuffer : {0, 4096}) {
        SCOPED_TRACE(receiveBuffer);
        auto reader = std::make_unique<ReadingClient>(kFirstTerminalPort, receiveBuffer);
        ASSERT_TRUE(reader->LogIn());
        Write("a trickle\r\n");
        ASSERT_EQ(reader->Received(written_.size()), written_);
        const Stream burst = WriteBackToBack(65535, 1, [] { return false; }, 64);
        EXPECT_LE(burst.longestHold, kHoldLimit + kHoldMargin);
        EXPECT_EQ(reader->Received(written_.size()), written_) << "the reader got every byte, in order";
        EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the reader was dropped";
        reader.reset();
        ASSERT_TRUE(WaitUntil([] {
            return heldTcpPort.Table().live == 0;
        })) << "the reader's leaving was never noticed";
        written_.clear();
    }
    ExpectDescriptorsBack();
}

TEST_F(TerminalDeliveryTest, ClientThatStopsReadingHoldsNoWriteLongerThanTheLimitAndIsDropped) {
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    auto stopping = std::make_unique<ReadingClient>(kFirstTerminalPort, 4096);
    ASSERT_TRUE(stopping->LogIn());
    WaitForLogins(2);

    // It keeps up for a while, so that the port has seen it taking output.
    const auto stopsAfterAWhile = [&] {
        if (written_.size() >= 4 * 1024 * 1024) {
            stopping->Pause();
        }
        return heldTcpPort.Table().live == 1;
    };
    const Stream stream = WriteBackToBack(60000, 1, stopsAfterAWhile, 2000);
    ASSERT_TRUE(stream.enough) << "the client that stopped reading was never dropped";
    EXPECT_LE(stream.longestHold, kHoldLimit + kHoldMargin);
    EXPECT_TRUE(stopping->ClosedByThePort());
    EXPECT_EQ(reader->Received(written_.size()), written_) << "the reader got every byte, in order";
    stopping.reset();
    reader.reset();
    ExpectDescriptorsBack();
}

// Taking output is progress: a reader slower than the writes, behind for
// longer than the stall limit, is kept and sets the writes' pace.
TEST_F(TerminalDeliveryTest, SlowReaderBehindForLongerThanTheStallLimitIsKept) {
    auto slow = std::make_unique<ReadingClient>();
    ASSERT_TRUE(slow->LogIn({8192, 10ms}));
    WaitForLogins(1);
    const auto until = Clock::now() + std::chrono::milliseconds(TerminalClient::kStallLimitMs) + 2s;
    const Stream stream = WriteBackToBack(4096, 1, [&] { return Clock::now() >= until; }, 16384);
    ASSERT_TRUE(stream.enough) << "the writes were not paced to the reader";
    EXPECT_LT(slow->Size(), written_.size()) << "the reader was behind";
    EXPECT_LE(stream.longestHold, kHoldLimit + kHoldMargin);
    EXPECT_EQ(heldTcpPort.Table().live, 1u) << "the slow reader was dropped";
    EXPECT_EQ(slow->Received(written_.size()), written_) << "the slow reader got every byte, in order";
    slow.reset();
    ExpectDescriptorsBack();
}

TEST_F(TerminalDeliveryTest, ClientDroppedBeforeItsLoginEndedGetsOneNotice) {
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    WaitForNotices(1);
    TcpClient silent(kFirstTerminalPort);
    ASSERT_EQ(silent.Receive(7), "login: ");
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 2; }));

    // Its queue overflows long before its prompt's time is up.
    const Stream stream =
        WriteBackToBack(60000, 1, [] { return heldTcpPort.Table().live == 1; }, 2 * OutputQueue::kLimit / 60000);
    ASSERT_TRUE(stream.enough) << "the silent client's queue never overflowed";
    WaitForNotices(2);
    Write("after\r\n");
    EXPECT_EQ(notices_.load(), 2) << "one notice, not one more later";

    // A login under way when the port is dismounted ends with its notice too.
    TcpClient alsoSilent(kFirstTerminalPort);
    ASSERT_EQ(alsoSilent.Receive(7), "login: ");
    ASSERT_TRUE(WaitUntil([] { return heldTcpPort.Table().live == 2; }));
    EXPECT_EQ(reader->Received(written_.size()), written_);
    reader.reset();
    ExpectDescriptorsBack(2);
    WaitForNotices(3);
}

class SmallQueueBudgetTest : public TerminalDeliveryTest {
protected:
    // Past the first queue's block of 1 MiB, a second one's 128 KiB: the
    // second growing to 256 KiB goes over.
    static constexpr uint32_t kFirstBlock = 1024 * 1024;
    static constexpr uint32_t kBudget = 1200 * 1024;
    SmallQueueBudgetTest() { heldTcpPort.queueBudget = kBudget; }
};

TEST_F(SmallQueueBudgetTest, ClientFurthestBehindIsDroppedFirstWhenTheQueuesHoldTooMuch) {
    static_assert(kBudget < kFirstBlock + 256 * 1024 && kBudget > kFirstBlock + 128 * 1024);
    static_assert(kFirstBlock <= OutputQueue::kLimit, "the first queue fits its block");
    auto reader = std::make_unique<ReadingClient>();
    ASSERT_TRUE(reader->LogIn());
    // Each write once the reader has taken the one before, so that only the
    // stopped clients' queues grow.
    size_t blocks = 0;
    const auto writeUntil = [&](size_t count, const std::function<bool()>& enough) {
        for (size_t i = 0; i < count && !enough(); ++i) {
            ASSERT_TRUE(WaitUntil([&] { return reader->Size() >= written_.size(); }));
            Write(NumberedBlock(blocks++, 60000));
        }
    };
    auto furthest = std::make_unique<ReadingClient>(kFirstTerminalPort, 4096);
    ASSERT_TRUE(furthest->LogIn());
    furthest->Pause();
    WaitForLogins(2);
    writeUntil(12, [] { return false; });  // over 512 KiB queued: a block of 1 MiB

    auto behind = std::make_unique<ReadingClient>(kFirstTerminalPort, 4096);
    ASSERT_TRUE(behind->LogIn());
    behind->Pause();
    WaitForLogins(3);
    const auto oneDropped = [] { return heldTcpPort.Table().live == 2; };
    writeUntil(8, oneDropped);
    ASSERT_TRUE(oneDropped()) << "nobody was dropped for the budget";
    EXPECT_TRUE(furthest->ClosedByThePort()) << "the one furthest behind goes first";
    EXPECT_FALSE(behind->ClosedByThePort(500ms));
    EXPECT_EQ(reader->Received(written_.size()), written_) << "the reader got every byte, in order";
    behind.reset();
    furthest.reset();
    reader.reset();
    ExpectDescriptorsBack();
}

}  // namespace
}  // namespace kelmor::test
