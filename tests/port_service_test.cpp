/*
 * Tests the port service loop that a kernel task runs against a recording device: each test starts
 * the loop on kTask, feeds it request packets through the kernel harness, then checks the answers,
 * the device's recorded calls and the kernel's live packet and buffer counts. The fixture puts its
 * own RecordingDevice in the harness's device slot before any loop starts and takes baseline
 * counts, so the leak checks ignore whatever setup created. FailNext arms a failure for the task's
 * nth call of a runtime op, so a test arms it before the request that should hit it.
 */
#include <algorithm>
#include <cstring>

#include "harness.h"
#include "recording_device.h"
#include "runtime/runtime.h"

namespace kelmor::test {
namespace {

using runtime::Injection;
using runtime::Op;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;

// Task number of the loop under test; the client-wait test counts upward from it to get a fresh
// task for each case.
constexpr uint8_t kTask = 190;

class PortServiceTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Start hands &CurrentDevice to the loop as its device factory, so the slot must point at
        // device_ before any loop runs.
        currentDevice = &device_;
        // Taken after the base setup, so ExpectNothingLeaked counts only packets and buffers made
        // during the test.
        baselinePackets_ = Kernel().LivePackets();
        baselineBuffers_ = Kernel().LiveBuffers();
    }
    void TearDown() override {
        // Across the whole test the loop may only have received with a wait of 0 or with the idle
        // pass's 24.
        EXPECT_THAT(Kernel().ReceiveWaits(kTask), IsSubsetOf({0, 24})) << "no wait but none and the idle one";
        KernelTest::TearDown();
        // device_ is destroyed with the fixture, so the slot is cleared rather than left pointing
        // at it.
        currentDevice = nullptr;
    }

    void Start() { StartLoop(kTask, &CurrentDevice); }

    // Fails the task's next call of op.
    void FailNext(Op op, uint32_t nth = 1) {
        // With nth = 1 the very next call of op fails; 2 would let one call through first.
        Injection injection{op, nth};
        injection.task = kTask;
        Kernel().Inject(injection);
    }

    // Sends a request and expects its answer with status 0.
    Packet* Roundtrip(uint8_t request, std::string_view data = {}) {
        Packet* sent = Send(kTask, request, data);
        Packet* answer = Answer();
        EXPECT_EQ(answer, sent);
        if (answer != nullptr) {
            EXPECT_EQ(answer->status, 0);
        }
        return answer;
    }

    // No packet of the loop's own (copies and the like) is left behind.
    void ExpectNothingLeaked() {
        EXPECT_EQ(Kernel().LivePackets(), baselinePackets_);
        EXPECT_EQ(Kernel().LiveBuffers(), baselineBuffers_);
    }

    std::optional<runtime::Delivery> TakeCopy() { return Kernel().Await(kMirrorTask, 0ms); }

    RecordingDevice device_;
    size_t baselinePackets_ = 0;
    size_t baselineBuffers_ = 0;
};

TEST_F(PortServiceTest, RequestsOutsideTheTableAreAnsweredUnchanged) {
    Start();
    // Both neighbours of each code the loop serves, and codes far from all of them.
    for (int code : {0, 5, 8, 10, 12, 25, 44, 46, 111, 113, 114, 116, 255}) {
        Packet* sent = MakePacket(static_cast<uint8_t>(code), "ab");
        sent->param1 = 11;
        sent->param2 = 22;
        sent->param3 = 33;
        sent->actual = 7;
        // Status is set to a nonzero value so the test can see that the loop resets it to 0 while
        // the other fields come back as they were sent.
        sent->status = -5;
        Queue(kTask, sent);
        Packet* answer = Answer();
        ASSERT_EQ(answer, sent) << "code " << code;
        EXPECT_EQ(answer->status, 0);
        EXPECT_EQ(answer->request, code);
        EXPECT_EQ(answer->param1, 11);
        EXPECT_EQ(answer->param2, 22);
        EXPECT_EQ(answer->param3, 33);
        EXPECT_EQ(answer->actual, 7);
        EXPECT_EQ(answer->length, 2);
        Release(answer);
    }
    // No code outside the table makes the loop open the device.
    EXPECT_EQ(device_.Count("Open"), 0);
}

TEST_F(PortServiceTest, WriteIsBracketedByOpenAndCloseAndReportsItsLength) {
    Start();
    // An empty write still opens, writes and closes, and reports actual 0.
    for (std::string data : {"hello", ""}) {
        Packet* answer = Roundtrip(F_WRITE, data);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->actual, data.size());
        Release(answer);
    }
    EXPECT_EQ(device_.Written(), "hello");
    std::vector<std::string> writes;
    for (const auto& call : device_.Calls()) {
        // Idle passes poll and read between the writes, so only the other calls are kept for the
        // order check.
        if (call != "Poll" && call != "Read") {
            writes.push_back(call);
        }
    }
    EXPECT_THAT(writes, ElementsAre("Open", "Write", "Close", "Open", "Write", "Close"));
}

TEST_F(PortServiceTest, PendingReadIsAnsweredWithTheFirstByteTheDeviceDelivers) {
    Start();
    // Asks for up to 8 bytes, yet the answer carries a single byte.
    Packet* read = MakePacket(F_READ, "", 8);
    read->length = 8;
    Queue(kTask, read);
    // Two Read calls with no input show that the read stays pending across passes instead of being
    // answered empty.
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Read") >= 2; }));
    EXPECT_EQ(Answer(0ms), nullptr);
    EXPECT_THAT(Kernel().ReceiveWaits(kTask), ElementsAre(0, 24)) << "the idle pass waits 24";

    device_.QueueInput("xy");
    Packet* answer = Answer();
    ASSERT_EQ(answer, read);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->actual, 1);
    EXPECT_EQ(answer->buffer[0], 'x');
    // The byte after the first is left as it was: one byte per answer.
    EXPECT_EQ(answer->buffer[1], 0);
    Release(answer);

    // The device kept 'y' from the earlier input, and the next read gets it.
    Packet* next = Send(kTask, F_READ, "", 1);
    answer = Answer();
    ASSERT_EQ(answer, next);
    EXPECT_EQ(answer->buffer[0], 'y');
    Release(answer);

    const auto calls = device_.Calls();
    // Every Read, whatever pass made it, lies between an Open and a Close.
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] == "Read") {
            ASSERT_TRUE(i > 0 && i + 1 < calls.size()) << "call " << i;
            EXPECT_EQ(calls[i - 1], "Open") << "call " << i;
            EXPECT_EQ(calls[i + 1], "Close") << "call " << i;
        }
    }
}

TEST_F(PortServiceTest, DisplacedReadIsAnsweredEmptyAndTheNewerOneGetsTheByte) {
    // Both queued before the loop starts, so no idle pass reads into the
    // first before the second displaces it.
    Kernel().CreateTask(kTask);
    Packet* first = MakePacket(F_READ, "", 1);
    // Set to 9 so the displaced read's answer can be seen to reset actual to 0.
    first->actual = 9;
    Queue(kTask, first);
    Packet* second = Send(kTask, F_READ, "", 1);
    Start();
    Packet* answer = Answer();
    ASSERT_EQ(answer, first);
    EXPECT_EQ(answer->status, 0);
    EXPECT_EQ(answer->actual, 0);
    Release(answer);

    device_.QueueInput("z");
    answer = Answer();
    ASSERT_EQ(answer, second);
    EXPECT_EQ(answer->buffer[0], 'z');
    Release(answer);
}

// Queued requests are served one after another, the pending read only once
// the queue is empty; the device is polled first.
TEST_F(PortServiceTest, QueuedPacketsAreServedBeforeThePendingReadIsTried) {
    // Creating the task first lets all four packets wait in its queue before the loop takes any of
    // them.
    Kernel().CreateTask(kTask);
    Packet* read = Send(kTask, F_READ, "", 1);
    std::vector<Packet*> writes;
    for (const char* data : {"1", "2", "3"}) {
        writes.push_back(Send(kTask, F_WRITE, data));
    }
    Start();
    for (Packet* write : writes) {
        Packet* answer = Answer();
        ASSERT_EQ(answer, write);
        Release(answer);
    }
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Read") >= 1; }));
    auto calls = device_.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "Poll");
    // How many polls fall between the writes depends on timing, so they are dropped before the
    // order is compared.
    calls.erase(std::remove(calls.begin(), calls.end(), "Poll"), calls.end());
    const std::vector<std::string> expected = {"Open", "Write", "Close", "Open", "Write", "Close",
                                               "Open", "Write", "Close", "Open", "Read"};
    ASSERT_GE(calls.size(), expected.size());
    // Only the prefix is compared, since idle passes go on calling the device after the Read.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(device_.Written(), "123");
    device_.QueueInput("r");
    Packet* answer = Answer();
    ASSERT_EQ(answer, read);
    Release(answer);
}

// Requests that keep coming do not keep the device from its clients: it is
// polled between them every 10 ms or so, not only when they stop.
TEST_F(PortServiceTest, DeviceIsPolledWhileRequestsKeepComing) {
    Start();
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Poll") >= 1; }));
    const auto stream = std::chrono::milliseconds(200);
    std::vector<Packet*> inFlight;
    const auto end = std::chrono::steady_clock::now() + stream;
    size_t polls = 0;
    size_t writes = 0;
    // Two in flight at all times, so the loop never finds its queue empty.
    inFlight.push_back(Send(kTask, F_WRITE, "w"));
    while (std::chrono::steady_clock::now() < end) {
        inFlight.push_back(Send(kTask, F_WRITE, "w"));
        Packet* answer = Answer();
        // Answers come back in the order the writes were sent.
        ASSERT_EQ(answer, inFlight.front());
        inFlight.erase(inFlight.begin());
        Release(answer);
        ++writes;
    }
    // Counted before the last answer is drained, so the count covers only the time the stream ran.
    polls = static_cast<size_t>(device_.Count("Poll"));
    Packet* last = Answer();
    ASSERT_EQ(last, inFlight.front());
    Release(last);
    // One poll per 10 ms would give about 20 in 200 ms; 5 leaves room for a slow machine.
    EXPECT_GE(polls, 5u) << "over " << writes << " writes in 200 ms";
}

TEST_F(PortServiceTest, PacketThatArrivesWhileThePollSawSomethingIsServedNext) {
    Start();
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Poll") >= 1; }));
    Packet* write = MakePacket(F_WRITE, "w");
    // The packet is queued from inside the device's event, so it arrives while a poll is reporting
    // something, and the next answer must be that write.
    device_.QueueEvent([&] { Queue(kTask, write); });
    Packet* answer = Answer();
    ASSERT_EQ(answer, write);
    Release(answer);
}

TEST_F(PortServiceTest, ClientWaitPollsSeventeenTimesWhenNobodyComes) {
    struct Case {
        std::vector<bool> polls;
        int pollsBeforeFirstWrite;
    };
    uint8_t task = kTask;
    // A poll answering false ends the client wait: with true, true, false the wait polls 3 times,
    // sleeping 15 ms after the first two, at least 30 ms in all; with no queued polls the wait
    // gives up after 17.
    for (const Case& c : {Case{{}, 17}, Case{{true, true, false}, 3}, Case{{false}, 1}}) {
        SCOPED_TRACE(c.pollsBeforeFirstWrite);
        ++task;
        RecordingDevice device;
        device.waitForClient = 1;
        device.QueuePolls(c.polls);
        // This case's device replaces device_ in the slot for this loop only.
        currentDevice = &device;
        Kernel().CreateTask(task);
        Packet* write = Send(task, F_WRITE, "w");
        const auto started = std::chrono::steady_clock::now();
        StartLoop(task, &CurrentDevice);
        Packet* answer = Answer();
        ASSERT_EQ(answer, write);
        Release(answer);
        const auto calls = device.Calls();
        const auto firstOpen = std::find(calls.begin(), calls.end(), "Open");
        // Only the polls before the first Open belong to the client wait.
        const auto polls = std::count(calls.begin(), firstOpen, "Poll");
        EXPECT_EQ(polls, c.pollsBeforeFirstWrite);
        // A sleep is never shorter than asked: 15 ms after each poll but the last.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 15ms * (polls - 1));
        // Ends this loop before its local device goes out of scope at the end of the iteration.
        Dismount(task);
    }
}

TEST_F(PortServiceTest, WaitOtherThanOneMeansNoClientWait) {
    // Any value other than 1 skips the wait, so the device is opened first, with no poll before
    // it.
    device_.waitForClient = 2;
    Kernel().CreateTask(kTask);
    Packet* write = Send(kTask, F_WRITE, "w");
    Start();
    Packet* answer = Answer();
    ASSERT_EQ(answer, write);
    Release(answer);
    EXPECT_EQ(device_.Calls().front(), "Open");
}

TEST_F(PortServiceTest, WritesAreCopiedToTheMirrorTaskOnlyWhileConnected) {
    Kernel().CreateTask(kMirrorTask);
    Start();
    Release(Roundtrip(F_WRITE, "before"));
    EXPECT_FALSE(TakeCopy()) << "not connected at start";
    Send(kTask, F_CONNECT);
    // A second connect still yields one copy per write; an extra copy would remain and be found
    // after the disconnect.
    Send(kTask, F_CONNECT);
    for (std::string data : {"hello", "x", ""}) {
        Release(Roundtrip(F_WRITE, data));
        auto copy = TakeCopy();
        ASSERT_TRUE(copy) << data;
        EXPECT_EQ(copy->packet->request, F_WRITE);
        EXPECT_EQ(copy->packet->length, data.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->packet->buffer), data.size()), data);
        // Copies are the test's to release, so the leak check below can hold.
        Release(copy->packet);
    }

    Send(kTask, F_DISCON);  // one disconnect undoes any number of connects
    Release(Roundtrip(F_WRITE, "quiet"));
    EXPECT_FALSE(TakeCopy());
    ExpectNothingLeaked();
}

TEST_F(PortServiceTest, EveryFailedStepOfTheCopyStillAnswersTheWriteAndLeaksNothing) {
    Kernel().CreateTask(kMirrorTask);
    Start();
    Send(kTask, F_CONNECT);
    for (Op failing : {Op::CreatePacket, Op::Alloc, Op::SendPacket}) {
        SCOPED_TRACE(runtime::OpName(failing));
        // Frees are counted before each case so that only the difference is compared.
        const uint64_t frees = Kernel().Calls(Op::Free, kTask);
        FailNext(failing);
        Packet* answer = Roundtrip(F_WRITE, "data");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->actual, 4);
        Release(answer);
        EXPECT_FALSE(TakeCopy());
        // Only a failed send leaves the loop a copy buffer to free; a failed packet creation or
        // allocation costs no Free.
        EXPECT_EQ(Kernel().Calls(Op::Free, kTask) - frees, failing == Op::SendPacket ? 1u : 0u);
        ExpectNothingLeaked();
        // Clears the injection so that it cannot hit the next case.
        Kernel().ClearInjections();
    }
    EXPECT_TRUE(Kernel().Asserts().empty());
}

TEST_F(PortServiceTest, TelnetRequestsAreLoggedAndReleasedWithoutAnswer) {
    testing::internal::CaptureStderr();
    Start();
    Send(kTask, F_CONNECT);
    Send(kTask, F_TLNTINP, "typed");
    Packet* noBuffer = MakePacket(F_TLNTINP);
    // A TLNTINP packet without data is logged and released just like one with data.
    ASSERT_EQ(Kernel().Request(kController, kTask, noBuffer), 0);
    Send(kTask, F_DISCON);
    // Dismounting before reading the capture ensures the loop has written every line.
    Dismount(kTask);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Answer(0ms), nullptr);
    EXPECT_EQ(log,
              "[Kelmor] F_CONNECT request from TELNET\n"
              "[Kelmor] F_TLNTINP request from TELNET not implemented!\n"
              "[Kelmor] F_TLNTINP request from TELNET not implemented!\n"
              "[Kelmor] F_DISCON request from TELNET\n"
              "Kelmor receive F_DISMOUNT\n");
    ExpectNothingLeaked();
    // Exactly one Free for the task over these requests and the dismount.
    EXPECT_EQ(Kernel().Calls(Op::Free, kTask), 1u);
}

TEST_F(PortServiceTest, DismountEndsTheLoopAndLeavesAPendingReadUnanswered) {
    Start();
    Send(kTask, F_READ, "", 1);
    // The read is at the device before the dismount arrives.
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Read") >= 1; }));
    Dismount(kTask);
    EXPECT_EQ(Answer(0ms), nullptr);
    EXPECT_EQ(device_.Calls().back(), "Dismount");
    EXPECT_EQ(device_.Count("Dismount"), 1);
}

TEST_F(PortServiceTest, AnAnswerThatCannotBeSentIsDeletedNotLeaked) {
    Start();
    FailNext(Op::SendPacket);
    Packet* write = MakePacket(F_WRITE, "lost");
    // Kept because the queued packet belongs to the loop and may be deleted.
    uint8_t* buffer = write->buffer;  // the packet is the loop's once queued
    Queue(kTask, write);
    // The loop deletes the answer it could not send, bringing the live packets back to the
    // baseline.
    ASSERT_TRUE(WaitUntil([&] { return Kernel().LivePackets() == baselinePackets_; }));
    EXPECT_EQ(Answer(50ms), nullptr);
    // The buffer outlives the packet's deletion, and the test frees it; a 0 result shows it was
    // still allocated.
    EXPECT_EQ(rt_free(buffer), 0);
    EXPECT_TRUE(Kernel().Asserts().empty());
}

TEST_F(PortServiceTest, AFailedReleaseIsAssertedAndServiceGoesOn) {
    Start();
    // Fails the release of the connect packet; the FailNext below fails the free of the TLNTINP
    // buffer.
    FailNext(Op::DeletePacket);
    Send(kTask, F_CONNECT);
    FailNext(Op::Free);
    Send(kTask, F_TLNTINP, "x");
    Release(Roundtrip(F_WRITE, "after"));
    const auto asserts = Kernel().Asserts();
    // One assert report for each failed release, and the write after them is still answered.
    ASSERT_EQ(asserts.size(), 2u);
    for (const auto& report : asserts) {
        EXPECT_EQ(report.text, "assert(!sm_Status)");
        EXPECT_EQ(report.value, 0);
        EXPECT_NE(report.file.find("port_service"), std::string::npos);
    }
}

TEST_F(PortServiceTest, ReadByteIsKeptWhenItsAnswerFailsAndSentOnTheNextPass) {
    // Queued before the loop starts, so the byte is waiting when the read arrives.
    device_.QueueInput("k");
    Start();
    FailNext(Op::SendPacket);
    Packet* read = Send(kTask, F_READ, "", 1);
    Packet* answer = Answer();
    ASSERT_EQ(answer, read);
    EXPECT_EQ(answer->actual, 1);
    EXPECT_EQ(answer->buffer[0], 'k');
    // The byte was read once and kept across the failed answer, not read from the device again.
    EXPECT_EQ(device_.Count("Read"), 1);
    Release(answer);
}

// Atomic because the factory runs on the loop's thread while the test reads and sets these.
std::atomic<int> factoryCalls{0};
std::atomic<bool> deviceAvailable{false};

// Returns no device until the test makes one available, counting each attempt.
PortDevice* DeviceWhenAvailable() {
    ++factoryCalls;
    return deviceAvailable ? CurrentDevice() : nullptr;
}

TEST_F(PortServiceTest, WithoutADeviceRequestsAreAnsweredAtOnceAndTheFactoryIsRetried) {
    factoryCalls = 0;
    deviceAvailable = false;
    device_.waitForClient = 1;
    StartLoop(kTask, &DeviceWhenAvailable);

    Packet* read = MakePacket(F_READ, "", 1);
    // Without a device a read is answered at once, and its actual keeps the value that was sent.
    read->actual = 5;
    Queue(kTask, read);
    Packet* answer = Answer();
    ASSERT_EQ(answer, read);
    EXPECT_EQ(answer->actual, 5);
    Release(answer);
    Packet* write = Roundtrip(F_WRITE, "gone");
    ASSERT_NE(write, nullptr);
    // A write without a device reports actual 0.
    EXPECT_EQ(write->actual, 0);
    Release(write);
    // Without a device a dismount is answered like any other request, and the task does not end.
    Release(Roundtrip(F_DISMOUNT));
    EXPECT_FALSE(Kernel().TaskEnded(kTask));
    // The factory keeps being retried while the loop serves without a device.
    ASSERT_TRUE(WaitUntil([] { return factoryCalls >= 3; }));
    EXPECT_TRUE(WaitUntil([] { return Kernel().ReceiveWaits(kTask).count(24) == 1; }))
        << "an idle pass without a device still waits";

    // Once the factory returns a device, the loop takes it up and starts polling it.
    deviceAvailable = true;
    ASSERT_TRUE(WaitUntil([&] { return device_.Count("Poll") > 0; }));
    Dismount(kTask);
    EXPECT_EQ(device_.Count("Dismount"), 1);
}

}  // namespace
}  // namespace kelmor::test
