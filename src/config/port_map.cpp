/*
 * Decides from the configuration which device serves the running task's port, and makes that
 * device. CreatePortDevice takes the task number from the task block. SelectPortDevice finds the
 * task's table entry and reads the port's text under the port map key; the upper-cased text is
 * matched against a short vocabulary, and any unmatched text is a file path. Only a TCP device
 * reads more values: the Wait list, the listen address and the MaxClients limits, which are parsed
 * here. Devices are allocated without throwing and are started once filled in.
 */
#include "config/port_map.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "devices/file_device.h"
#include "devices/null_device.h"
#include "devices/serial_device.h"
#include "devices/tcp_device.h"
#include "platform/platform.h"
#include "platform/sockets.h"
#include "runtime/runtime.h"

namespace {

constexpr PortEntry kPortTable[] = {
    {31, "P0", 255}, {188, "P1", 2}, {189, "P2", 3}, {190, "P3", 4},  {191, "P4", 5},
    {192, "P5", 6},  {193, "P6", 10}, {194, "P7", 11}, {195, "P8", 12},
};

constexpr const char* kBaseKey = "SOFTWARE\\Zorva\\Zorva Robotics Veltrane";
// Only the first kVersionLength characters of this text go into the key.
constexpr const char* kSoftwareVersion = "V6.2051      05/11/2002";
constexpr size_t kVersionLength = 5;  // "V6.20"
constexpr const char* kPortMapSubkey = "\\Port Map";

struct Vocabulary {
    const char* text;
    DeviceChoice choice;
};

// Compared in this order; anything else names a file.
constexpr Vocabulary kVocabulary[] = {
    {"NUL:", {DeviceKind::Null, 0}},   {"COM1:", {DeviceKind::Serial, 1}},
    {"COM2:", {DeviceKind::Serial, 2}}, {"COM3:", {DeviceKind::Serial, 3}},
    {"COM4:", {DeviceKind::Serial, 4}}, {"TCP:", {DeviceKind::Tcp, 0}},
};

void UpperCaseAscii(char* text) {
    for (; *text != '\0'; ++text) {
        if (*text >= 'a' && *text <= 'z') {
            *text = static_cast<char>(*text - 'a' + 'A');
        }
    }
}

// A piece of a text, from begin to end.
struct TextSpan {
    const char* begin;
    const char* end;

    ptrdiff_t Length() const { return end - begin; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

TextSpan WithoutBlanks(TextSpan span) {
    span.begin = std::find_if_not(span.begin, span.end, IsBlank);
    // The loop stops at begin, so an all-blank span comes back empty rather than inverted.
    while (span.end != span.begin && IsBlank(span.end[-1])) {
        --span.end;
    }
    return span;
}

// The digit of a port name "P0".."P8" (either case), or -1 when the text
// names no port.
int PortDigit(TextSpan name) {
    // The name must be exactly two characters with a digit below kPortCount, so "P9" and "P10"
    // both give -1.
    if (name.Length() != 2 || (name.begin[0] != 'P' && name.begin[0] != 'p') || name.begin[1] < '0' ||
        name.begin[1] >= '0' + kPortCount) {
        return -1;
    }
    return name.begin[1] - '0';
}

// A count of 1 to 9 decimal digits (so that it fits 32 bits) without a
// leading zero.
std::optional<uint32_t> ParseCount(TextSpan text) {
    constexpr ptrdiff_t kMostDigits = 9;
    // Nine digits at most is 999999999, which is below 2^32, so the loop cannot overflow. "0"
    // alone is accepted, but "07" is not.
    if (text.Length() == 0 || text.Length() > kMostDigits || (*text.begin == '0' && text.Length() > 1)) {
        return std::nullopt;
    }
    uint32_t count = 0;
    for (const char* digit = text.begin; digit != text.end; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return std::nullopt;
        }
        count = count * 10 + static_cast<uint32_t>(*digit - '0');
    }
    return count;
}

// Takes one entry of a "MaxClients" text, the text between two commas.
void TakeClientLimitEntry(TextSpan entry, bool (&named)[kPortCount], ClientLimits& limits) {
    // Blank entries, such as an empty text or the piece after a trailing comma, are skipped and
    // mark no port.
    if (WithoutBlanks(entry).Length() == 0) {
        return;  // as after a last comma
    }
    const char* equals = std::find(entry.begin, entry.end, '=');
    // With no '=' the whole entry is the name, and count stays empty below.
    const int digit = PortDigit(WithoutBlanks({entry.begin, equals}));
    if (digit < 0) {
        limits.strayEntry = true;
        return;
    }
    const std::optional<uint32_t> count =
        equals == entry.end ? std::nullopt : ParseCount(WithoutBlanks({equals + 1, entry.end}));
    // A repeat is NamedTwice whatever came before, so "P1=1,P1=2" leaves P1 at 0. A fault, once
    // set, is never cleared, so the port's limit stays 0 for every later entry too.
    if (named[digit]) {
        limits.faults[digit] = ClientLimits::Fault::NamedTwice;
    } else if (!count) {
        limits.faults[digit] = ClientLimits::Fault::Unreadable;
    }
    named[digit] = true;
    // count is read only when no fault is recorded, which also means that it was parsed.
    limits.maxClients[digit] = limits.faults[digit] == ClientLimits::Fault::None ? *count : 0;
}

uint32_t ReadClientLimit(const char* key, const PortEntry& port) {
    char text[kConfigTextSize];
    if (!ReadPortMapValue(key, kMaxClientsValueName, text)) {
        return 0;
    }
    // Takes the digit from the second character of the name, as PortDigit does; a missing value
    // means no limit.
    return ParseMaxClients(text).maxClients[port.name[1] - '0'];
}

// Every port's device object comes from here; it is never deleted and lives
// until the process ends.
template <typename Device>
Device* NewPortDevice() {
    // With nothrow, a failed allocation gives null, and each Make function returns that null
    // without starting anything.
    return new (std::nothrow) Device();
}

PortDevice* MakeNullDevice(const PortEntry* port) {
    auto* device = NewPortDevice<NullDevice>();
    if (device != nullptr) {
        // A task with no table entry gets a null device whose name is left as constructed.
        if (port != nullptr) {
            std::strcpy(device->name, port->name);
        }
        device->Start();
    }
    return device;
}

PortDevice* MakeSerialDevice(int32_t comNumber) {
    auto* device = NewPortDevice<SerialDevice>();
    if (device != nullptr) {
        device->Start(comNumber);
    }
    return device;
}

// The port's own values are read only once its device has memory: a port
// that gets none reads nothing, however often its loop tries again.
PortDevice* MakeTcpDevice(const PortEntry& port) {
    auto* device = NewPortDevice<TcpDevice>();
    if (device != nullptr) {
        std::strcpy(device->name, port.name);
        device->service = port.service;
        // Start binds with listenAddress and announces itself by name and service, so all of these
        // are set before it.
        const TcpPortSettings settings = ReadTcpPortSettings(port);
        if (settings.waitForClient) {
            device->waitForClient = 1;
        }
        device->listenAddress = settings.listenAddress;
        device->maxClients = settings.maxClients;
        device->Start();
    }
    return device;
}

PortDevice* MakeFileDevice(const char* path) {
    auto* device = NewPortDevice<FileDevice>();
    if (device != nullptr) {
        device->Start(path);
    }
    return device;
}

}  // namespace

const PortEntry* FindPortEntry(uint8_t task) {
    for (const PortEntry& entry : kPortTable) {
        if (entry.task == task) {
            return &entry;
        }
    }
    return nullptr;
}

bool ReadPortMapValue(const char* key, const char* valueName, char (&text)[kConfigTextSize]) {
    // A failure leaves text empty, so callers can test text[0]. On success the last byte is forced
    // to NUL in case the value filled the buffer.
    if (rt_read_config_value(key, valueName, text, kConfigTextSize) != 0) {
        text[0] = '\0';
        return false;
    }
    text[kConfigTextSize - 1] = '\0';
    return true;
}

void BuildPortMapKey(char* key) {
    std::strcpy(key, kBaseKey);
    std::strcat(key, " ");
    const size_t used = std::strlen(key);
    std::memcpy(key + used, kSoftwareVersion, kVersionLength);
    key[used + kVersionLength] = '\0';
    std::strcat(key, kPortMapSubkey);
}

DeviceChoice SelectDevice(const char* upperCasedText) {
    // The first exact match wins. Texts are compared whole, so "COM1:X" or "COM5:" falls through
    // to a file.
    for (const Vocabulary& word : kVocabulary) {
        if (std::strcmp(upperCasedText, word.text) == 0) {
            return word.choice;
        }
    }
    return {DeviceKind::File, 0};
}

std::optional<uint32_t> ParseIpv4Address(const char* text) {
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // Each part after the first must begin with a dot, which is consumed here.
        if (part > 0 && *text++ != '.') {
            return std::nullopt;
        }
        uint32_t value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
            // digits counts the digits already taken. A count of 3 means a fourth digit is coming.
            // A count of 1 with a value below 10 means the first digit was 0 ("05" gives 5). "256"
            // fails on the value.
            if (digits == 3 || (digits == 1 && value < 10) || value > 255) {
                return std::nullopt;  // too long, a leading zero, or too large
            }
        }
        if (digits == 0) {
            return std::nullopt;
        }
        address = address << 8 | value;
    }
    // Anything after the fourth part, a trailing blank included, rejects the text.
    if (*text != '\0') {
        return std::nullopt;
    }
    return address;
}

std::optional<uint32_t> ReadListenAddress(const char* key) {
    char text[kConfigTextSize];
    if (!ReadPortMapValue(key, kListenValueName, text) || text[0] == '\0') {
        return kelmor::platform::kEveryLocalAddress;
    }
    return ParseIpv4Address(text);
}

bool WaitListNames(const char* key, const char* portName) {
    char waitText[kConfigTextSize];
    // The port name is matched as a case-sensitive substring, so the Wait text may separate names
    // in any way.
    return ReadPortMapValue(key, kWaitValueName, waitText) && std::strstr(waitText, portName) != nullptr;
}

ClientLimits ParseMaxClients(const char* text) {
    ClientLimits limits;
    bool named[kPortCount] = {};
    const char* const end = text + std::strlen(text);
    // Each pass hands the text up to the next comma, or up to the end, to TakeClientLimitEntry;
    // the pass that finds no comma returns.
    for (const char* entry = text;;) {
        const char* comma = std::find(entry, end, ',');
        TakeClientLimitEntry({entry, comma}, named, limits);
        if (comma == end) {
            return limits;
        }
        entry = comma + 1;
    }
}

TcpPortSettings ReadTcpPortSettings(const PortEntry& port) {
    char key[kPortMapKeySize];
    BuildPortMapKey(key);
    TcpPortSettings settings;
    settings.waitForClient = WaitListNames(key, port.name);
    settings.listenAddress = ReadListenAddress(key);
    settings.maxClients = ReadClientLimit(key, port);
    return settings;
}

void SelectPortDevice(uint8_t task, PortSelection& selection) {
    char key[kPortMapKeySize];
    BuildPortMapKey(key);

    selection.port = FindPortEntry(task);
    selection.deviceText[0] = '\0';
    // textRead only records whether the value was there; a value that is present but empty still
    // falls to the default below.
    selection.textRead = selection.port != nullptr && ReadPortMapValue(key, selection.port->name, selection.deviceText);
    // With no port entry nothing is read, so such a task always gets kDefaultDeviceText, which
    // selects Null.
    if (selection.deviceText[0] == '\0') {
        std::strcpy(selection.deviceText, kDefaultDeviceText);
    }
    // The vocabulary is matched without regard to case.
    std::strcpy(selection.upperText, selection.deviceText);
    UpperCaseAscii(selection.upperText);

    selection.choice = SelectDevice(selection.upperText);
}

const char* SelectedFilePath(const PortSelection& selection) {
    return kelmor::platform::kFileNamesIgnoreCase ? selection.upperText : selection.deviceText;
}

PortDevice* CreatePortDevice() {
    // The first byte of the task block is the running task's number.
    const auto task = *static_cast<const uint8_t*>(rt_global_block(kTaskBlock));
    PortSelection selection;
    SelectPortDevice(task, selection);
    switch (selection.choice.kind) {
        case DeviceKind::Null:
            return MakeNullDevice(selection.port);
        case DeviceKind::Serial:
            return MakeSerialDevice(selection.choice.comNumber);
        case DeviceKind::Tcp:
            // selection.port is not null here, because a task without a port entry always selects
            // Null, never Tcp.
            return MakeTcpDevice(*selection.port);
        case DeviceKind::File:
            break;
    }
    // File is the choice when nothing in the vocabulary matched; whether the path keeps its case
    // depends on the platform.
    return MakeFileDevice(SelectedFilePath(selection));
}
