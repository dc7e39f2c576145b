// The stand-in kernel refuses the calls the real runtime would not take, so a
// wrong call in the library fails here rather than on the controller.
#include "harness.h"
#include "runtime/runtime.h"
#include "test_files.h"

namespace kelmor::test {
namespace {

constexpr uint8_t kServer = 40;
constexpr uint8_t kBystander = 41;
constexpr int32_t kNotZero = 1;

using StrictKernelTest = KernelTest;

// A request of ours, as the server task received it.
struct Received {
    Packet* packet = nullptr;
    uint32_t handle = 0;
};

Received ReceiveAs(uint8_t task) {
    Kernel().AttachThread(task, "server");
    Received received;
    uint32_t ignored1 = 0;
    uint32_t ignored2 = 0;
    EXPECT_EQ(rt_receive_packet(0, 0, &received.packet, &received.handle, &ignored1, &ignored2), 0);
    return received;
}

TEST_F(StrictKernelTest, AnswerToATaskOtherThanTheAskerFailsAndTheServerKeepsThePacket) {
    Kernel().CreateTask(kBystander, "bystander");
    Kernel().CreateTask(kServer, "server");
    Queue(kServer, MakePacket(F_WRITE));
    const Received received = ReceiveAs(kServer);
    ASSERT_NE(received.packet, nullptr);

    EXPECT_NE(rt_send_packet(received.packet, kBystander, 0, SEND_REPLY, received.handle), 0);
    EXPECT_FALSE(Kernel().Await(kBystander, 0ms).has_value());
    // Still the server's to answer, to the right task this time.
    EXPECT_EQ(rt_send_packet(received.packet, kController, 0, SEND_REPLY, received.handle), 0);

    Kernel().AttachThread(kController);
    Packet* answer = Answer();
    EXPECT_EQ(answer, received.packet);
    Release(answer);
}

// A file port's files: "w" empties, "a" appends, each write goes whole to
// the file; any other mode opens nothing and leaves the file as it was, and
// a closed handle takes no more.
TEST_F(StrictKernelTest, FilesOpenEmptiedOrForAppendingAndOtherModesOpenNothing) {
    struct Case {
        const char* mode;
        bool opens;
        std::string after;
    };
    const std::string written("new\n\0\r", 6);
    const Case cases[] = {
        {"w", true, written}, {"a", true, "old" + written}, {"r", false, "old"}, {"a+", false, "old"}, {"", false, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string path = WriteTempFile("modes.txt", "old");
        const RtFile file = rt_file_open(path.c_str(), c.mode);
        EXPECT_EQ(file != 0, c.opens);
        if (file != 0) {
            EXPECT_EQ(rt_file_write(written.data(), static_cast<uint16_t>(written.size()), 1, file), 0);
            EXPECT_EQ(rt_file_close(file), 0);
            EXPECT_NE(rt_file_write("x", 1, 1, file), 0) << "closed";
            EXPECT_NE(rt_file_close(file), 0);
        }
        EXPECT_EQ(ReadWholeFile(path), c.after);
    }
}

struct ZeroArgumentCase {
    const char* call;
    // Makes the call with `value` where the runtime fixes a 0.
    int32_t (*make)(int32_t value, Packet* ours);
};

TEST_F(StrictKernelTest, CallsWithAnArgumentFixedAtZeroFailUnlessItIsZero) {
    const ZeroArgumentCase cases[] = {
        {"rt_receive_packet, first",
         [](int32_t value, Packet*) {
             Packet* packet = nullptr;
             uint32_t handle = 0, ignored1 = 0, ignored2 = 0;
             return rt_receive_packet(value, 0, &packet, &handle, &ignored1, &ignored2);
         }},
        {"rt_send_packet, third",
         [](int32_t value, Packet* ours) {
             return rt_send_packet(ours, kServer, value, SEND_NEW, reinterpret_cast<uintptr_t>(ours));
         }},
        {"rt_create_packet, first",
         [](int32_t value, Packet*) {
             Packet* packet = nullptr;
             return rt_create_packet(value, &packet, 0, F_WRITE);
         }},
        {"rt_create_packet, third",
         [](int32_t value, Packet*) {
             Packet* packet = nullptr;
             return rt_create_packet(0, &packet, value, F_WRITE);
         }},
        {"rt_alloc, second",
         [](int32_t value, Packet*) {
             void* buffer = nullptr;
             uint32_t ignored = 0;
             return rt_alloc(16, value, &ignored, &buffer);
         }},
    };
    Kernel().CreateTask(kServer, "server");
    for (const ZeroArgumentCase& c : cases) {
        SCOPED_TRACE(c.call);
        Queue(kController, MakePacket(F_WRITE));  // something for a receive to take
        Packet* ours = MakePacket(F_READ);
        const size_t packets = Kernel().LivePackets();
        const size_t buffers = Kernel().LiveBuffers();

        EXPECT_NE(c.make(kNotZero, ours), 0);
        EXPECT_EQ(Kernel().LivePackets(), packets);
        EXPECT_EQ(Kernel().LiveBuffers(), buffers);
        EXPECT_FALSE(Kernel().Await(kServer, 0ms).has_value()) << "nothing was sent";
        // The same call with 0 goes through, so the case tests the argument alone.
        EXPECT_EQ(c.make(0, ours), 0);

        Kernel().Reset();
        Kernel().AttachThread(kController, "controller");
        Kernel().CreateTask(kServer, "server");
    }
}

// The stand-in kernel reads these numbers from the library's own headers, so
// a changed one would pass every other test and fail only on the controller.
TEST(ControllerNumbersTest, RequestCodesSendModesAndGlobalBlocksAreTheControllersOwn) {
    struct Number {
        const char* name;
        int32_t ours;
        int32_t controllers;
    };
    const Number numbers[] = {
        {"F_READ", F_READ, 6},
        {"F_WRITE", F_WRITE, 7},
        {"F_DISCON", F_DISCON, 11},
        {"F_LOGIN_NOTICE", F_LOGIN_NOTICE, 25},
        {"F_DISMOUNT", F_DISMOUNT, 45},
        {"F_CONNECT", F_CONNECT, 112},
        {"F_TLNTINP", F_TLNTINP, 115},
        {"SEND_REPLY", SEND_REPLY, 1},
        {"SEND_NEW", SEND_NEW, 128},
        {"kSystemBlock", kSystemBlock, 1},
        {"kTaskBlock", kTaskBlock, 2},
        {"kLoginWordOffset", kLoginWordOffset, 316},
        {"kPortSetupOffset", kPortSetupOffset, 1104},
        {"kPortFunctionOffset", kPortFunctionOffset, 20},
    };
    for (const Number& number : numbers) {
        EXPECT_EQ(number.ours, number.controllers) << number.name;
    }
}

}  // namespace
}  // namespace kelmor::test
