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
inline constexpr const char* kMaxClientsValueName = "MaxClients";
inline constexpr int kPortCount = 9;  // "P0".."P8"

// Fills key (kPortMapKeySize bytes) with the port map key text.
void BuildPortMapKey(char* key);

// Reads one text value of the port map; false, and text empty, when it is
// missing or cannot be read.
bool ReadPortMapValue(const char* key, const char* valueName, char (&text)[kConfigTextSize]);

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

// What a "MaxClients" text ("P1=1,P3=4") gives each port, by the digit of its
// name. Entries are separated by commas; each is a port name (either case),
// "=" and a count of 1 to 9 decimal digits without a leading zero ("0": no
// limit), blanks around the name and the count allowed. A port no entry names
// has no limit, and so has a port named by an entry that cannot be read or
// named more than once: a mistake never limits a port.
struct ClientLimits {
    enum class Fault : uint8_t { None, Unreadable, NamedTwice };
    uint32_t maxClients[kPortCount] = {};  // 0: no limit
    Fault faults[kPortCount] = {};
    bool strayEntry = false;  // an entry names no port P0..P8
};

ClientLimits ParseMaxClients(const char* text);

// The values only a "TCP:" port reads, once its device has memory.
struct TcpPortSettings {
    bool waitForClient;                     // "Wait" names the port
    std::optional<uint32_t> listenAddress;  // as ReadListenAddress gives it
    uint32_t maxClients;                    // as "MaxClients" gives it; 0: no limit
};

TcpPortSettings ReadTcpPortSettings(const PortEntry& port);

// What the port map gives a task, as CreatePortDevice decides it.
struct PortSelection {
    const PortEntry* port;             // null for a task that serves no port
    bool textRead;                     // the port's value was there and readable
    char deviceText[kConfigTextSize];  // as read, or the default
    char upperText[kConfigTextSize];   // deviceText upper-cased, as the vocabulary is matched
    DeviceChoice choice;
};

// Reads the port's device text for task and selects its device; makes
// nothing and reads no value but the device text.
void SelectPortDevice(uint8_t task, PortSelection& selection);

// The path a file port opens: where file names keep their case, as configured.
const char* SelectedFilePath(const PortSelection& selection);

// True when the "Wait" value can be read and names the port.
bool WaitListNames(const char* key, const char* portName);

// Makes, fills in and starts the running task's device; null only when no
// memory could be had for it.
PortDevice* CreatePortDevice();
