/*
 * Checks how a port task's device is chosen from the port map configuration. Each test writes
 * values with MapPort, builds the device as a given port task through CreateFor, and checks the
 * device's kind and fields, which configuration values it read, and what happens on injected read
 * failures and failed allocation. Listen-address text and MaxClients text are also parsed
 * directly, with no device. TCP cases run in a private network because a terminal device listens
 * as soon as it is made, and each such device is dismounted before the next case.
 */
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/port_map.h"
#include "devices/file_device.h"
#include "devices/null_device.h"
#include "devices/serial_device.h"
#include "devices/tcp_device.h"
#include "failing_new.h"
#include "harness.h"
#include "platform/platform.h"
#include "platform/sockets.h"
#include "private_network.h"

namespace kelmor::test {
namespace {

using runtime::Op;

// One row for ExpectDevicesSelected: the device text written as P3's value and the kind expected.
// comNumber is checked only for serial devices and path only for file devices; the other kinds
// ignore both.
struct DeviceCase {
    const char* text;
    DeviceKind kind;
    int comNumber;
    std::string path;
};

class PortMapTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Serial rows must never reach a real line of this machine.
        for (int n = 1; n <= 4; ++n) {
            // Overwrites KELMOR_COM1 to KELMOR_COM4 with a path that does not exist, replacing any
            // value the environment had.
            setenv(("KELMOR_COM" + std::to_string(n)).c_str(), "/nonexistent/kelmor-line", 1);
        }
    }

    // Builds the device as the given task would.
    PortDevice* CreateFor(uint8_t task) {
        // The task number decides which port's configuration the device reads. Task 100, outside
        // the table, gets an unnamed null device. So the thread is attached as that task for the
        // call and handed back to the controller afterwards.
        Kernel().AttachThread(task);
        PortDevice* device = CreatePortDevice();
        Kernel().AttachThread(kController);
        return device;
    }

    void ExpectDevicesSelected(const std::vector<DeviceCase>& cases);
};

TEST_F(PortMapTest, KeyIsBuiltFromItsFourPieces) {
    char key[kPortMapKeySize];
    // The key is assembled into a buffer of kPortMapKeySize and must come out as one fixed text.
    BuildPortMapKey(key);
    EXPECT_STREQ(key, "SOFTWARE\\Zorva\\Zorva Robotics Veltrane V6.20\\Port Map");
}

// On platforms whose file names ignore case, a file device's path is expected in upper case, so
// "Port-Three.log" becomes "PORT-THREE.LOG". Elsewhere the text is kept as written.
std::string Expected(const std::string& path) {
    if (!platform::kFileNamesIgnoreCase) {
        return path;
    }
    std::string upper = path;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

// P3's device for the device text of each case is of the case's kind and has its argument.
void PortMapTest::ExpectDevicesSelected(const std::vector<DeviceCase>& cases) {
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(std::string("device text \"") + c.text + "\"");
        MapPort("P3", c.text);
        PortDevice* device = CreateFor(190);
        ASSERT_NE(device, nullptr);
        // These fixtures map no Wait value naming P3, so no device here waits for a client.
        EXPECT_EQ(device->waitForClient, 0);
        if (c.kind != DeviceKind::Tcp) {
            EXPECT_TRUE(device->Poll()) << "nothing ever happens at it, so the idle loop never looks again at once";
        }
        switch (c.kind) {
            case DeviceKind::Null:
                ASSERT_NE(dynamic_cast<NullDevice*>(device), nullptr);
                EXPECT_STREQ(device->name, "P3");
                break;
            case DeviceKind::Serial:
                ASSERT_NE(dynamic_cast<SerialDevice*>(device), nullptr);
                EXPECT_EQ(dynamic_cast<SerialDevice*>(device)->comNumber, c.comNumber);
                EXPECT_EQ(dynamic_cast<SerialDevice*>(device)->baudRate, 9600u);
                break;
            case DeviceKind::File:
                ASSERT_NE(dynamic_cast<FileDevice*>(device), nullptr);
                EXPECT_EQ(dynamic_cast<FileDevice*>(device)->path, c.path);
                break;
            case DeviceKind::Tcp:
                ASSERT_NE(dynamic_cast<TcpDevice*>(device), nullptr);
                EXPECT_STREQ(device->name, "P3");
                // 4 is P3's service number, as in the table of
                // EveryPortTaskHasItsNameAndServiceNumber.
                EXPECT_EQ(device->service, 4);
                // The TCP device is listening, so it is dismounted before the next case maps P3
                // again.
                device->Dismount();
                break;
        }
    }
}

TEST_F(PortMapTest, DeviceTextSelectsTheDeviceAndItsArgument) {
    // Device names match in any case. Only COM1 to COM4 followed by a colon select a serial line.
    // "COM2" without its colon, "COM5:", a text with a leading blank, and "TCP" without a colon
    // all become files whose path is the whole text. Empty text selects the null device.
    ExpectDevicesSelected({
        {"NUL:", DeviceKind::Null, 0, ""},
        {"nul:", DeviceKind::Null, 0, ""},
        {"", DeviceKind::Null, 0, ""},
        {"COM1:", DeviceKind::Serial, 1, ""},
        {"com2:", DeviceKind::Serial, 2, ""},
        {"Com3:", DeviceKind::Serial, 3, ""},
        {"COM4:", DeviceKind::Serial, 4, ""},
        {"COM2", DeviceKind::File, 0, "COM2"},
        {"COM5:", DeviceKind::File, 0, "COM5:"},
        {" NUL:", DeviceKind::File, 0, " NUL:"},
        {"TCP", DeviceKind::File, 0, "TCP"},
        {"c:\\logs\\p3.txt", DeviceKind::File, 0, Expected("c:\\logs\\p3.txt")},
        {"Port-Three.log", DeviceKind::File, 0, Expected("Port-Three.log")},
    });
}

// A terminal device listens as soon as it is made: in the program's own network.
using TcpPortMapTest = InPrivateNetwork<PortMapTest>;

TEST_F(TcpPortMapTest, DeviceTextSelectsTheTerminalDeviceInAnyCase) {
    ExpectDevicesSelected({{"tcp:", DeviceKind::Tcp, 0, ""}, {"TCP:", DeviceKind::Tcp, 0, ""}});
}

TEST_F(TcpPortMapTest, EveryPortTaskHasItsNameAndServiceNumber) {
    const struct {
        uint8_t task;
        const char* name;
        int32_t service;
    } table[] = {{31, "P0", 255}, {188, "P1", 2}, {189, "P2", 3},  {190, "P3", 4},  {191, "P4", 5},
                 {192, "P5", 6},  {193, "P6", 10}, {194, "P7", 11}, {195, "P8", 12}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        MapPort(row.name, "TCP:");
        PortDevice* device = CreateFor(row.task);
        ASSERT_NE(dynamic_cast<TcpDevice*>(device), nullptr);
        EXPECT_STREQ(device->name, row.name);
        EXPECT_EQ(device->service, row.service);
        device->Dismount();
    }
}

TEST_F(TcpPortMapTest, WaitListIsACaseSensitiveSubstringTestForTcpPortsOnly) {
    struct Case {
        std::optional<std::string> wait;
        const char* text;
        int32_t waits;
    };
    // Wait is searched for P2's name as a plain substring, so separators do not matter and "P1P2"
    // matches. "p2" does not match, because case counts. A missing Wait, a list without P2, and a
    // non-TCP device all give 0.
    const Case cases[] = {
        {"P1,P2", "tcp:", 1}, {"P1 P2", "TCP:", 1}, {"P1P2", "TCP:", 1}, {"p2", "TCP:", 0},
        {std::nullopt, "TCP:", 0}, {"P1,P3", "TCP:", 0}, {"P2", "NUL:", 0}, {"P2", "out-p2.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " wait " + c.wait.value_or("(none)"));
        if (c.wait) {
            MapPort("Wait", *c.wait);
        } else {
            Kernel().Config().Remove(kPortMapKey, "Wait");
        }
        MapPort("P2", c.text);
        PortDevice* device = CreateFor(189);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->waitForClient, c.waits);
        device->Dismount();
    }
}

// Only the plain dotted form names an address: a text that other readers
// would take some other way (octal "010", a short "1.2.3", a trailing blank)
// names none, so the port listens nowhere instead of somewhere unexpected.
TEST(ListenAddressText, OnlyFourDecimalNumbersUpTo255MakeAnAddress) {
    const struct {
        const char* text;
        std::optional<uint32_t> address;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},  {"0.0.0.0", 0},      {"255.255.255.255", 0xFFFFFFFF},
        {"10.9.9.9", 0x0A090909},   {"192.168.100.1", 0xC0A86401},
        {"1.2.3", std::nullopt},    {"1.2.3.4.5", std::nullopt}, {"256.0.0.1", std::nullopt},
        {"1.2.3.256", std::nullopt}, {"010.0.0.1", std::nullopt}, {"1.2.3.00", std::nullopt},
        {"0127.0.0.1", std::nullopt}, {" 127.0.0.1", std::nullopt}, {"127.0.0.1 ", std::nullopt},
        {"127..0.1", std::nullopt}, {"127.0.0.", std::nullopt},   {".127.0.0.1", std::nullopt},
        {"+1.2.3.4", std::nullopt}, {"0x7f.0.0.1", std::nullopt}, {"2130706433", std::nullopt},
        {"localhost", std::nullopt}, {"::1", std::nullopt},       {"", std::nullopt},
        {"127.0.0.1x", std::nullopt}, {"1a.2.3.4", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIpv4Address(c.text), c.address) << "\"" << c.text << "\"";
    }
}

TEST_F(TcpPortMapTest, ListenValueSetsTheAddressOfEveryTcpPort) {
    struct Case {
        const char* what;
        std::optional<std::string> listen;
        bool unreadable;
        std::optional<uint32_t> address;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false, platform::kEveryLocalAddress},
        {"empty", "", false, platform::kEveryLocalAddress},
        {"unreadable", "127.0.0.1", true, platform::kEveryLocalAddress},
        {"an address", "127.0.0.1", false, 0x7F000001},
        {"not an address", "not-an-address", false, std::nullopt},
        {"one character, not an address", "1", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The Listen value is removed at the start of each case, so an earlier case's value cannot
        // carry over into a "missing" case.
        Kernel().Config().Remove(kPortMapKey, "Listen");
        if (c.listen) {
            MapPort("Listen", *c.listen);
        }
        if (c.unreadable) {
            // Fails task 190's third configuration read, the Listen read. The port then falls back
            // to every local address, just as when Listen is missing or empty. Text that is not an
            // address gives no address at all.
            runtime::Injection failedRead{Op::ReadConfigValue, 3};  // after the device text and "Wait"
            failedRead.task = 190;
            Kernel().Inject(failedRead);
        }
        MapPort("P3", "TCP:");
        const size_t readsBefore = Kernel().Calls(Op::ReadConfigValue, 190);
        auto* device = dynamic_cast<TcpDevice*>(CreateFor(190));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->listenAddress, c.address);
        // The device text, "Wait", "Listen" and "MaxClients".
        EXPECT_EQ(Kernel().Calls(Op::ReadConfigValue, 190) - readsBefore, 4u);
        device->Dismount();
    }
}

using Fault = ClientLimits::Fault;

// One MaxClients text with the limits and faults it must give, each as pairs of port digit and
// value, and whether some entry names no port P0 to P8.
struct ClientLimitsCase {
    const char* text;
    std::vector<std::pair<int, uint32_t>> limits;  // by port digit; every other port has none
    std::vector<std::pair<int, Fault>> faults;     // likewise
    bool strayEntry;
};

// A mistake in "MaxClients" never limits a port: an entry that cannot be read
// leaves its port without a limit, and leaves the other entries as they are.
TEST(MaxClientsText, GivesEachPortItsCountAndAnyPortItCannotReadNoLimit) {
    const ClientLimitsCase cases[] = {
        {"", {}, {}, false},
        {"P1=1,P3=4", {{1, 1}, {3, 4}}, {}, false},
        {" P1 = 1 , p3=4 ,", {{1, 1}, {3, 4}}, {}, false},
        {"\tP1\t=\t1\t", {{1, 1}}, {}, false},
        {"P1=1, ,P3=4", {{1, 1}, {3, 4}}, {}, false},
        {"P0=2,,P8=999999999", {{0, 2}, {8, 999999999}}, {}, false},
        {"P1=0", {}, {}, false},
        {"P1=x,P3=4", {{3, 4}}, {{1, Fault::Unreadable}}, false},
        {"P1", {}, {{1, Fault::Unreadable}}, false},
        {"P1=", {}, {{1, Fault::Unreadable}}, false},
        {"P1==2", {}, {{1, Fault::Unreadable}}, false},
        {"P1=-1", {}, {{1, Fault::Unreadable}}, false},
        {"P1=+1", {}, {{1, Fault::Unreadable}}, false},
        {"P1=01", {}, {{1, Fault::Unreadable}}, false},
        {"P1=1.5", {}, {{1, Fault::Unreadable}}, false},
        {"P1=0x10", {}, {{1, Fault::Unreadable}}, false},
        {"P1=1000000000", {}, {{1, Fault::Unreadable}}, false},
        {"P1=1 P3=4", {}, {{1, Fault::Unreadable}}, false},
        {"P1=2;P3=4", {}, {{1, Fault::Unreadable}}, false},
        {"P1=2,P1=3", {}, {{1, Fault::NamedTwice}}, false},
        {"P1=x,P1=3,P2=5", {{2, 5}}, {{1, Fault::NamedTwice}}, false},
        {"P9=1,P2=5", {{2, 5}}, {}, true},
        {"P10=1", {}, {}, true},
        {"=3", {}, {}, true},
        {"TCP=1", {}, {}, true},
        {"Q1=1", {}, {}, true},
    };
    for (const ClientLimitsCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const ClientLimits limits = ParseMaxClients(c.text);
        for (int digit = 0; digit < kPortCount; ++digit) {
            uint32_t limit = 0;
            Fault fault = Fault::None;
            // For each digit, the expected limit and fault are those of the last pair naming it,
            // or 0 and None. For "P1=x,P3=4", P3's limit is 4, P1's fault is Unreadable, and every
            // other port has 0 and None.
            for (const auto& [port, expected] : c.limits) {
                limit = port == digit ? expected : limit;
            }
            for (const auto& [port, expected] : c.faults) {
                fault = port == digit ? expected : fault;
            }
            EXPECT_EQ(limits.maxClients[digit], limit) << "P" << digit;
            // The cases show a limit of 0 means no limit. An entry whose value is not plain
            // decimal, or is followed by anything but a comma, is Unreadable. A port named twice
            // gets NamedTwice and no limit, even when its first entry was unreadable.
            EXPECT_EQ(limits.faults[digit], fault) << "P" << digit;
        }
        EXPECT_EQ(limits.strayEntry, c.strayEntry);
    }
}

TEST_F(TcpPortMapTest, MaxClientsSetsTheLimitOfTheTcpPortItNames) {
    struct Case {
        std::optional<std::string> maxClients;
        uint32_t limit;
    };
    // Port names match in any case here, unlike Wait. A port named twice gets no limit. The last
    // text is 50 characters, one more than the configuration reader takes, so the whole value is
    // unreadable and P2 gets no limit.
    const Case cases[] = {
        {std::nullopt, 0},    {"P2=3", 3},          {"P1=1,P2=5", 5},
        {"P1=1", 0},          {"P2=x", 0},          {"P2=1,P2=2", 0},
        {"p2=7", 7},          {"P2=0", 0},          {"P2=3," + std::string(45, ' '), 0},  // 50: unreadable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxClients.value_or("(none)"));
        Kernel().Config().Remove(kPortMapKey, "MaxClients");
        if (c.maxClients) {
            MapPort("MaxClients", *c.maxClients);
        }
        MapPort("P2", "TCP:");
        auto* device = dynamic_cast<TcpDevice*>(CreateFor(189));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->maxClients, c.limit);
        device->Dismount();
    }
}

// "Wait", "Listen" and "MaxClients" name, for each port, what only its TCP
// terminal uses: no other device reads them.
constexpr const char* kTcpValueNames[] = {"Wait", "Listen", "MaxClients"};

TEST_F(TcpPortMapTest, OnlyATcpPortReadsWaitListenAndMaxClients) {
    const struct {
        std::string text;
        uint64_t reads;
    } cases[] = {
        {"NUL:", 0}, {"COM2:", 0}, {PrivateTempPath("p3.txt"), 0}, {"TCP:", 1},
    };
    MapPort("Wait", "P3");
    MapPort("Listen", "127.0.0.1");
    MapPort("MaxClients", "P3=2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MapPort("P3", c.text);
        std::vector<uint64_t> readsBefore;
        for (const char* name : kTcpValueNames) {
            readsBefore.push_back(Kernel().ConfigReads(name, 190));
        }
        PortDevice* device = CreateFor(190);
        ASSERT_NE(device, nullptr);
        for (size_t i = 0; i < std::size(kTcpValueNames); ++i) {
            EXPECT_EQ(Kernel().ConfigReads(kTcpValueNames[i], 190) - readsBefore[i], c.reads) << kTcpValueNames[i];
        }
        device->Dismount();
    }
}

TEST_F(TcpPortMapTest, ATcpPortWhoseDeviceGetsNoMemoryReadsNoneOfItsValues) {
    MapPort("P3", "TCP:");
    MapPort("Wait", "P3");
    MapPort("MaxClients", "P3=2");
    // With the device's allocation failing, CreateFor returns null and none of the three values is
    // read, so the allocation comes before those reads. The next CreateFor reads each value once
    // and takes a limit of 2 and a wait of 1 from "P3=2" and "P3".
    FailNothrowNew(190, 1);
    EXPECT_EQ(CreateFor(190), nullptr);
    for (const char* name : kTcpValueNames) {
        EXPECT_EQ(Kernel().ConfigReads(name, 190), 0u) << name;
    }

    auto* device = dynamic_cast<TcpDevice*>(CreateFor(190));
    ASSERT_NE(device, nullptr);
    for (const char* name : kTcpValueNames) {
        EXPECT_EQ(Kernel().ConfigReads(name, 190), 1u) << name << ", once the device has its memory";
    }
    EXPECT_EQ(device->maxClients, 2u);
    EXPECT_EQ(device->waitForClient, 1);
    device->Dismount();
}

TEST_F(PortMapTest, UnreadableOrMissingValuesFallBackToTheNullDevice) {
    // 49 characters is the longest value the reader takes whole. At 50, the read fails and the
    // port falls back to the null device.
    MapPort("P0", std::string(49, 'x'));
    const auto* file = dynamic_cast<FileDevice*>(CreateFor(31));
    ASSERT_NE(file, nullptr) << "49 characters fit the reader";
    EXPECT_EQ(std::string(file->path), std::string(49, 'x')) << "and come whole";

    MapPort("P0", std::string(50, 'x'));
    EXPECT_NE(dynamic_cast<NullDevice*>(CreateFor(31)), nullptr) << "50 characters do not";

    // A missing value still gives a null device named after its port, here P0.
    Kernel().Config().Remove(kPortMapKey, "P0");
    PortDevice* device = CreateFor(31);
    ASSERT_NE(dynamic_cast<NullDevice*>(device), nullptr);
    EXPECT_STREQ(device->name, "P0");

    MapPort("P0", "COM1:");
    // A failed read of the device text falls back to the null device, even though the text names a
    // serial line.
    runtime::Injection failedRead{Op::ReadConfigValue};
    failedRead.task = 31;
    Kernel().Inject(failedRead);
    EXPECT_NE(dynamic_cast<NullDevice*>(CreateFor(31)), nullptr);
}

TEST_F(PortMapTest, TaskOutsideThePortTableReadsNoConfiguration) {
    MapPort("P0", "TCP:");
    // Task 100 is not in the port table, so it gets an unnamed null device and reads no
    // configuration, even though P0 is mapped to TCP:.
    PortDevice* device = CreateFor(100);
    ASSERT_NE(dynamic_cast<NullDevice*>(device), nullptr);
    EXPECT_STREQ(device->name, "");
    EXPECT_EQ(Kernel().Calls(Op::ReadConfigValue), 0u);
}

// Every kind of device: none when its memory cannot be had, and the next
// call makes it.
TEST_F(TcpPortMapTest, NoMemoryForTheDeviceGivesNone) {
    for (const std::string& text : {std::string("NUL:"), std::string("COM1:"), std::string("TCP:"),
                                    PrivateTempPath("no-memory.log")}) {
        SCOPED_TRACE(text);
        MapPort("P3", text);
        // For each kind of device, the failed allocation gives no device, and the next call, with
        // memory available, makes one.
        FailNothrowNew(190, 1);
        EXPECT_EQ(CreateFor(190), nullptr);
        PortDevice* device = CreateFor(190);
        ASSERT_NE(device, nullptr);
        device->Dismount();
    }
}

}  // namespace
}  // namespace kelmor::test
