// All nine port tasks at once, as the controller runs them.
#include <map>

#include "child_process.h"
#include "harness.h"

namespace kelmor::test {
namespace {

// Task numbers of the nine port tasks. 192 serves P5, which is mapped to the file, and 195 serves
// P8, which has no mapping here, so it gets the null device.
constexpr uint8_t kPortTasks[] = {31, 188, 189, 190, 191, 192, 193, 194, 195};
constexpr int kWritesPerPort = 25;

class NinePortsTest : public KernelTest {};

TEST_F(NinePortsTest, EveryPortServesItsOwnRequestsConcurrently) {
    const std::string file = PrivateTempPath("p5.txt");
    ASSERT_LT(file.size(), 50u) << "a device text holds 49 characters";
    MapPort("P1", "NUL:");
    MapPort("P5", file);
    for (uint8_t task : kPortTasks) {
        StartPortTask(task);
    }
    // Interleaved across the ports, in order within each.
    std::map<Packet*, std::string> expected;
    // There are 25 rounds of one write to each port, so 225 requests. Each one is keyed by its
    // packet, so an answer can be matched to its data whichever port answers first.
    for (int i = 0; i < kWritesPerPort; ++i) {
        for (uint8_t task : kPortTasks) {
            const std::string data = std::to_string(task) + ":" + std::to_string(i) + ";";
            expected[Send(task, F_WRITE, data)] = data;
        }
    }
    // The read goes to a null device and is never answered, so the loop below counts only write
    // answers and this packet is still live at the end.
    Packet* pendingRead = Send(195, F_READ, "", 1);
    for (size_t answered = 0; answered < expected.size(); ++answered) {
        Packet* answer = Answer();
        ASSERT_NE(answer, nullptr) << "after " << answered << " answers";
        ASSERT_EQ(expected.count(answer), 1u);
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(answer->actual, expected[answer].size());
        Release(answer);
    }
    for (uint8_t task : kPortTasks) {
        Dismount(task);
    }
    EXPECT_EQ(Answer(0ms), nullptr) << "a read on a null port is never answered";
    std::string fileExpected;
    for (int i = 0; i < kWritesPerPort; ++i) {
        fileExpected += "192:" + std::to_string(i) + ";";
    }
    // Only task 192's writes reach the file, and they arrive in the order sent, even though the
    // ports' writes were interleaved.
    EXPECT_EQ(ReadWholeFile(file), fileExpected);
    EXPECT_TRUE(Kernel().Asserts().empty());
    EXPECT_EQ(Kernel().LivePackets(), 1u) << "only the unanswered read is left";
    (void)pendingRead;
}

}  // namespace
}  // namespace kelmor::test
