/*
 * Backs KernelTest: each test starts from a reset kernel with its own thread attached as the
 * controller task, and TearDown dismounts any task it started that has not ended before detaching
 * and resetting again. Requests go from the controller through Kernel().Request, and answers come
 * back through Await. Loop tasks get their device factory from a table indexed by task number,
 * which StartLoop fills in before the task starts.
 */
#include "harness.h"

#include <array>
#include <cstring>
#include <cstdio>
#include <random>
#include <thread>

#include "runtime/runtime.h"
#include "task/port_task.h"

namespace kelmor::test {
namespace {

// One slot for each possible uint8_t task number.
std::array<DeviceFactory, 256> loopFactories{};

void LoopEntry() {
    // The task reads its own number from its global block and uses it to find the factory that
    // StartLoop stored for it.
    const uint8_t task = *static_cast<uint8_t*>(rt_global_block(kTaskBlock));
    rt_task_attach(kTaskName);
    ServePort(loopFactories[task]);
    rt_task_delete(0);
}

}  // namespace

runtime::Kernel& Kernel() { return runtime::Kernel::Get(); }

std::string PrivateTempPath(const std::string& name) {
    // Short, as a port's device text holds 49 characters, the folder included.
    static const std::string programTag = [] {
        char tag[8];
        // 24 random bits become six hex digits, so 0xABC gives "000abc"; the tag is made once per
        // program, and eight bytes hold the six digits and the terminating null.
        std::snprintf(tag, sizeof tag, "%06x", std::random_device{}() & 0xFFFFFFu);
        return std::string(tag);
    }();
    return ::testing::TempDir() + "k" + programTag + "-" + name;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a zero limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void KernelTest::SetUp() {
    Kernel().Reset();
    Kernel().AttachThread(kController, "controller");
}

void KernelTest::TearDown() {
    for (uint8_t task : running_) {
        if (!Kernel().TaskEnded(task)) {
            Packet* dismount = MakePacket(F_DISMOUNT);
            // A non-zero result means the packet was not queued, so it is still ours to release.
            if (Kernel().Request(kController, task, dismount) != 0) {
                Release(dismount);
            }
            Kernel().WaitTaskEnded(task, kAnswerLimit);
        }
    }
    Kernel().DetachThread();
    Kernel().Reset();
}

void KernelTest::StartPortTask(uint8_t task) {
    running_.push_back(task);
    Kernel().StartTask(task, &PortTaskEntry);
}

void KernelTest::StartLoop(uint8_t task, DeviceFactory factory) {
    loopFactories[task] = factory;
    running_.push_back(task);
    Kernel().StartTask(task, &LoopEntry);
}

void KernelTest::MapPort(const std::string& port, const std::string& text) {
    Kernel().Config().SetText(kPortMapKey, port, text);
}

Packet* KernelTest::MakePacket(uint8_t request, std::string_view data, size_t bufferSize) {
    Packet* packet = Kernel().NewRequest(request, data, bufferSize);
    // EXPECT rather than ASSERT lets the helper still return the packet, or null on failure.
    EXPECT_NE(packet, nullptr);
    return packet;
}

void KernelTest::Queue(uint8_t task, Packet* packet) { EXPECT_EQ(Kernel().Request(kController, task, packet), 0); }

Packet* KernelTest::Send(uint8_t task, uint8_t request, std::string_view data, size_t bufferSize) {
    Packet* packet = MakePacket(request, data, bufferSize);
    Queue(task, packet);
    return packet;
}

Packet* KernelTest::Answer(std::chrono::milliseconds limit) {
    auto delivery = Kernel().Await(kController, limit);
    return delivery ? delivery->packet : nullptr;
}

void KernelTest::Release(Packet* packet) { EXPECT_TRUE(Kernel().ReleaseRequest(packet)); }

void KernelTest::Dismount(uint8_t task) {
    Packet* dismount = Send(task, F_DISMOUNT);
    Packet* answer = Answer();
    // The dismount's answer must be the next one; an answer still pending to any earlier request
    // fails here.
    ASSERT_EQ(answer, dismount);
    Release(answer);
    ASSERT_TRUE(Kernel().WaitTaskEnded(task, kAnswerLimit));
}

}  // namespace kelmor::test
