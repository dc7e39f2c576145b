#include "config/port_map.h"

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

// Reads one text value of the port map; false when it is missing or unreadable.
bool ReadPortMapValue(const char* key, const char* valueName, char (&text)[kConfigTextSize]) {
    if (rt_read_config_value(key, valueName, text, kConfigTextSize) != 0) {
        text[0] = '\0';
        return false;
    }
    text[kConfigTextSize - 1] = '\0';
    return true;
}

// Every port's device object comes from here; it is never deleted and lives
// until the process ends.
template <typename Device>
Device* NewPortDevice() {
    return new (std::nothrow) Device();
}

PortDevice* MakeNullDevice(const PortEntry* port) {
    auto* device = NewPortDevice<NullDevice>();
    if (device != nullptr) {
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

PortDevice* MakeTcpDevice(const PortSelection& selection) {
    auto* device = NewPortDevice<TcpDevice>();
    if (device != nullptr) {
        std::strcpy(device->name, selection.port->name);
        device->service = selection.port->service;
        if (selection.waitForClient) {
            device->waitForClient = 1;
        }
        device->listenAddress = selection.listenAddress;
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

void BuildPortMapKey(char* key) {
    std::strcpy(key, kBaseKey);
    std::strcat(key, " ");
    const size_t used = std::strlen(key);
    std::memcpy(key + used, kSoftwareVersion, kVersionLength);
    key[used + kVersionLength] = '\0';
    std::strcat(key, kPortMapSubkey);
}

DeviceChoice SelectDevice(const char* upperCasedText) {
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
        if (part > 0 && *text++ != '.') {
            return std::nullopt;
        }
        uint32_t value = 0;
        int digits = 0;
        for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
            if (digits == 3 || (digits == 1 && value < 10) || value > 255) {
                return std::nullopt;  // too long, a leading zero, or too large
            }
        }
        if (digits == 0) {
            return std::nullopt;
        }
        address = address << 8 | value;
    }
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
    return ReadPortMapValue(key, kWaitValueName, waitText) && std::strstr(waitText, portName) != nullptr;
}

void SelectPortDevice(uint8_t task, PortSelection& selection) {
    char key[kPortMapKeySize];
    BuildPortMapKey(key);

    selection.port = FindPortEntry(task);
    selection.deviceText[0] = '\0';
    selection.textRead = selection.port != nullptr && ReadPortMapValue(key, selection.port->name, selection.deviceText);
    if (selection.deviceText[0] == '\0') {
        std::strcpy(selection.deviceText, kDefaultDeviceText);
    }
    // The vocabulary is matched without regard to case.
    std::strcpy(selection.upperText, selection.deviceText);
    UpperCaseAscii(selection.upperText);

    selection.choice = SelectDevice(selection.upperText);
    const bool tcp = selection.choice.kind == DeviceKind::Tcp;
    selection.waitForClient = tcp && WaitListNames(key, selection.port->name);
    selection.listenAddress = tcp ? ReadListenAddress(key) : std::nullopt;
}

const char* SelectedFilePath(const PortSelection& selection) {
    return kelmor::platform::kFileNamesIgnoreCase ? selection.upperText : selection.deviceText;
}

PortDevice* CreatePortDevice() {
    const auto task = *static_cast<const uint8_t*>(rt_global_block(kTaskBlock));
    PortSelection selection;
    SelectPortDevice(task, selection);
    switch (selection.choice.kind) {
        case DeviceKind::Null:
            return MakeNullDevice(selection.port);
        case DeviceKind::Serial:
            return MakeSerialDevice(selection.choice.comNumber);
        case DeviceKind::Tcp:
            return MakeTcpDevice(selection);
        case DeviceKind::File:
            break;
    }
    return MakeFileDevice(SelectedFilePath(selection));
}
