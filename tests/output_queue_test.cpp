// A TCP client's output queue: every byte appended comes out once, in order,
// whatever the pattern of appends and takes; the limit holds to the byte.
#include "devices/output_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "posix_call_record.h"

namespace {

using kelmor::test::PosixCall;
using kelmor::test::PosixCallRecord;

// Bytes numbered as they are appended, so a lost, doubled or moved one shows.
class NumberedBytes {
public:
    // Each byte is the running count modulo 251. The pattern repeats every 251 bytes, a period no
    // power-of-two block size shares, so a byte that is lost, doubled or moved by a block length
    // no longer matches.
    std::string Next(uint32_t length) {
        std::string bytes;
        for (uint32_t i = 0; i < length; ++i) {
            bytes += static_cast<char>(next_++ % 251);
        }
        return bytes;
    }

private:
    uint64_t next_ = 0;
};

bool Append(OutputQueue& queue, const std::string& bytes) {
    return queue.Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

// Takes at most `most` bytes, fewer if the queue holds less, copying them from the front before
// Consume drops them. A take of 0 copies nothing and leaves the queue as it was.
std::string Take(OutputQueue& queue, uint32_t most) {
    const uint32_t length = std::min(most, queue.size);
    std::string taken(reinterpret_cast<const char*>(queue.Front()), length);
    queue.Consume(length);
    return taken;
}

// One traffic pattern. Each append length is pushed in turn, and after each one up to
// takeAfterEach bytes are taken; 0 takes nothing until the final drain.
struct Traffic {
    const char* what;
    std::vector<uint32_t> appends;  // each followed by a take of up to takeAfterEach
    uint32_t takeAfterEach;
};

TEST(OutputQueueTest, EveryByteComesOutOnceAndInOrder) {
    const Traffic cases[] = {
        {"single bytes, nothing taken", {1, 1, 1, 1, 1}, 0},
        {"single bytes behind a queue being taken", {3000, 1, 1, 1, 1, 1}, 700},
        {"takes that leave one byte", {5, 5, 5}, 4},
        {"an empty write adds nothing", {10, 0, 10, 0}, 4},
        {"growth past the first block", {4000, 4000, 9000, 1}, 0},
        {"takes that leave room at the front", {3000, 3000, 3000, 3000, 3000}, 2500},
        {"the largest write, twice", {65535, 65535}, 65000},
    };
    for (const Traffic& traffic : cases) {
        SCOPED_TRACE(traffic.what);
        OutputQueue queue;
        NumberedBytes numbers;
        std::string appended;
        std::string taken;
        for (const uint32_t length : traffic.appends) {
            const std::string bytes = numbers.Next(length);
            ASSERT_TRUE(Append(queue, bytes));
            appended += bytes;
            taken += Take(queue, traffic.takeAfterEach);
        }
        // This take drains whatever the per-append takes left behind, so together the takes must
        // give back exactly what was appended.
        taken += Take(queue, queue.size);
        EXPECT_EQ(taken, appended);
        EXPECT_TRUE(queue.Empty());
        queue.Release();
    }
}

TEST(OutputQueueTest, HoldsItsLimitToTheByteAndNothingBeyond) {
    OutputQueue queue;
    NumberedBytes numbers;
    // Fill the queue to one byte under its limit, then add the last byte to reach the limit
    // exactly.
    std::string appended = numbers.Next(OutputQueue::kLimit - 1);
    ASSERT_TRUE(Append(queue, appended));
    const std::string last = numbers.Next(1);
    EXPECT_TRUE(Append(queue, last)) << "a queue may hold exactly its limit";
    appended += last;
    EXPECT_FALSE(Append(queue, numbers.Next(1))) << "not one byte more";
    EXPECT_TRUE(queue.Append(nullptr, 0)) << "an empty write fits even a full queue";
    EXPECT_EQ(queue.size, OutputQueue::kLimit);

    // The refused byte never entered the queue. Dropping the first byte here matches the single
    // Take below, so what is expected is everything held except that front byte, followed by
    // `after`.
    appended = appended.substr(1);  // what a refused append must not have spoilt
    Take(queue, 1);
    const std::string after = numbers.Next(1);
    EXPECT_TRUE(Append(queue, after)) << "a byte taken makes room for one";
    EXPECT_EQ(Take(queue, queue.size), appended + after);
    queue.Release();
}

// The heap as the queue sees it: a block it cannot grow, and the blocks it
// gives back.
TEST(OutputQueueTest, AQueueThatCannotGrowRefusesTheWriteAndKeepsWhatItHeld) {
    PosixCallRecord heap;
    OutputQueue queue;
    NumberedBytes numbers;
    const std::string held = numbers.Next(4000);
    ASSERT_TRUE(Append(queue, held));
    // From here on, realloc fails with ENOMEM. Growing past the 4000 held bytes for 200 more must
    // then be refused. Succeed restores realloc before the held bytes are read back unchanged.
    heap.Fail("realloc", 0, ENOMEM);
    EXPECT_FALSE(Append(queue, numbers.Next(200))) << "a write the queue cannot hold is not reported as queued";
    heap.Succeed("realloc");
    EXPECT_EQ(Take(queue, queue.size), held);
    queue.Release();
}

TEST(OutputQueueTest, ReleaseGivesItsBlockBackOnceAndLeavesAnEmptyQueue) {
    PosixCallRecord heap;
    // Collects the first argument of each recorded free, which is the address of each block given
    // back.
    const auto freed = [&] {
        std::vector<int64_t> blocks;
        for (const PosixCall& free : heap.CallsOf("free")) {
            blocks.push_back(free.args.at(0));
        }
        return blocks;
    };
    OutputQueue queue;
    // Releasing a queue that never took a byte must call free not at all.
    queue.Release();
    EXPECT_TRUE(freed().empty()) << "a queue that never held a byte has no block";
    NumberedBytes numbers;
    ASSERT_TRUE(Append(queue, numbers.Next(10)));
    // The block's address as free will receive it, read before Release sets bytes to null.
    const auto block = static_cast<int64_t>(reinterpret_cast<uintptr_t>(queue.bytes));
    queue.Release();
    EXPECT_EQ(freed(), std::vector<int64_t>{block});
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.bytes, nullptr);
}

}  // namespace
