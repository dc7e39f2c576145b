// Which device stands behind a port: the port table, the port map key in the
// configuration and the device vocabulary.
#pragma once

#include <cstdint>
#include <optional>

#include "devices/port_device.h"

struct PortEntry {
    uint8_t task;
    const char* name;
    int32_t service;
};

// The port served by a task number, or null for a task that serves none.
const PortEntry* FindPortEntry(uint8_t task);

inline constexpr int kPortMapKeySize = 128;
inline constexpr uint32_t kConfigTextSize = 50;
inline constexpr const char* kDefaultDeviceText = "nul:";
inline constexpr const char* kWaitValueName = "Wait";
inline constexpr const char* kListenValueName = "Listen";

// Fills key (kPortMapKeySize bytes) with the port map key text.
void BuildPortMapKey(char* key);

enum class DeviceKind { Null, Serial, Tcp, File };

struct DeviceChoice {
    DeviceKind kind;
    int32_t comNumber;  // 1..4 for a serial device
};

// The device an upper-cased device text selects.
DeviceChoice SelectDevice(const char* upperCasedText);

// A text holding one IPv4 address in dotted form ("127.0.0.1": four decimal
// numbers 0..255 without leading zeros or blanks), in host byte order.
std::optional<uint32_t> ParseIpv4Address(const char* text);

// Where every "TCP:" port listens: on every local address when "Listen" is
// missing, unreadable or empty, on its address when it holds one, and
// nowhere (none) when it holds anything else.
std::optional<uint32_t> ReadListenAddress(const char* key);

// What the port map gives a task, as CreatePortDevice decides it.
struct PortSelection {
    const PortEntry* port;             // null for a task that serves no port
    bool textRead;                     // the port's value was there and readable
    char deviceText[kConfigTextSize];  // as read, or the default
    char upperText[kConfigTextSize];   // deviceText upper-cased, as the vocabulary is matched
    DeviceChoice choice;
    bool waitForClient;                      // a TCP port that "Wait" names
    std::optional<uint32_t> listenAddress;   // a TCP port's, as ReadListenAddress gives it
};

// Reads the port map for task; makes nothing.
void SelectPortDevice(uint8_t task, PortSelection& selection);

// The path a file port opens: where file names keep their case, as configured.
const char* SelectedFilePath(const PortSelection& selection);

// True when the "Wait" value can be read and names the port.
bool WaitListNames(const char* key, const char* portName);

// Makes, fills in and starts the running task's device; null only when no
// memory could be had for it.
PortDevice* CreatePortDevice();
