/*
 * Reports, for each task, the port it serves, the device text it read and the device that text
 * resolves to, then checks the port map's shared Wait, Listen and MaxClients values for settings
 * that do nothing or fail without notice. DescribePorts resolves each task through
 * SelectPortDevice and fills a "TCP:" port's settings before DescribeDevice, which uses them in
 * the device line. Warnings about a port collect in its report. PrintPortCheck prints a table,
 * adds the shared-value checks, which use the reports to tell whether a named port is on "TCP:",
 * and prints every warning. It returns 1 when any warning was raised, else 0.
 */
#include "port_check.h"

#include <cstdio>
#include <optional>
#include <regex>

#include "config/port_map.h"
#include "host_context.h"
#include "host_platform.h"
#include "platform/sockets.h"
#include "kernel.h"
#include "runtime/runtime.h"

namespace kelmor::host {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Texts that look meant for a device but name a file; upper is the text as
// the library upper-cased it.
void WarnAboutLookalikes(const std::string& port, const std::string& text, const std::string& upper,
                         std::vector<std::string>& warnings) {
    // Built once per process. Only texts already resolved to a file reach here, so a full match on
    // "COM7:" means that number was not taken as a serial line.
    static const std::regex comWithoutColon("COM[0-9]+");
    static const std::regex unknownCom("COM[0-9]+:");
    if (upper == "NUL" || upper == "TCP" || std::regex_match(upper, comWithoutColon)) {
        warnings.push_back(port + ": " + Quoted(text) + " has no colon, so it names a file called " + Quoted(text));
    } else if (std::regex_match(upper, unknownCom)) {
        warnings.push_back(port + ": " + Quoted(text) + " is not one of COM1: to COM4:, so it names a file called " +
                           Quoted(text));
    }
    // Blanks or tabs at either end, as in " COM1:", which trims to "COM1:". When the trimmed text
    // would select another kind of device, the blanks alone made it a file. An all-blank text
    // gives npos and is skipped.
    const auto first = upper.find_first_not_of(" \t");
    const auto last = upper.find_last_not_of(" \t");
    if (first != std::string::npos && (first != 0 || last + 1 != upper.size())) {
        const std::string trimmed = upper.substr(first, last - first + 1);
        if (SelectDevice(trimmed.c_str()).kind != DeviceKind::File) {
            warnings.push_back(port + ": the blanks around " + Quoted(text) + " make it a file name, not " +
                               Quoted(trimmed));
        }
    }
}

std::string Dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Where a "TCP:" port listens, as the port map decides it.
std::string ListenPlace(const std::optional<uint32_t>& address) {
    if (!address) {
        return "on no address";
    }
    return *address == platform::kEveryLocalAddress ? "on every interface" : "on " + Dotted(*address) + " only";
}

// Why this machine cannot listen on address (on any port), or "" when it can.
std::string BindProblem(uint32_t address) {
    // Binds to port 0, any free port, and closes the socket at once; only the bind result matters.
    // A failed StartSockets leads to the "no socket opens" text as well.
    const platform::SocketHandle socket =
        platform::StartSockets() == 0 ? platform::OpenTcpSocket() : platform::kInvalidSocket;
    if (socket == platform::kInvalidSocket) {
        return "cannot be tried, as no socket opens (socket error " + std::to_string(platform::LastSocketError()) +
               ")";
    }
    const bool bound = platform::BindToAddress(socket, address, 0) == 0;
    const int32_t error = bound ? 0 : platform::LastSocketError();
    platform::CloseSocket(socket);
    if (bound) {
        return "";
    }
    if (error == platform::kWsaAddressNotAvailable) {
        return "is not an address of this machine";
    }
    return "cannot be bound on this machine (socket error " + std::to_string(error) + ")";
}

// Reads a value the port map holds for all "TCP:" ports; false when there is
// none, or when it cannot be read, and then a warning says so and what that
// means for the ports.
bool ReadStoredValue(const char* key, const char* name, const std::string& unreadMeans, char (&text)[kConfigTextSize],
                     std::vector<std::string>& warnings) {
    // A value that is absent returns false with no warning; only one that is present but
    // unreadable warns.
    if (!runtime::Kernel::Get().Config().Get(PortMapKey(), name)) {
        return false;
    }
    if (!ReadPortMapValue(key, name, text)) {
        warnings.push_back(std::string(name) + ": the value cannot be read (not a text, or too long), so " +
                           unreadMeans);
        return false;
    }
    return true;
}

void CheckListenValue(const char* key, std::vector<std::string>& warnings) {
    char text[kConfigTextSize];
    if (!ReadStoredValue(key, kListenValueName, "\"TCP:\" ports listen on every interface", text, warnings)) {
        return;
    }
    const std::optional<uint32_t> address = ParseIpv4Address(text);
    // An empty text raises no warning; a parsed address other than every interface is tried with a
    // real bind.
    if (text[0] != '\0' && !address) {
        warnings.push_back("Listen: " + Quoted(text) + " is not an IPv4 address, so no \"TCP:\" port listens");
    } else if (address && *address != platform::kEveryLocalAddress) {
        if (const std::string problem = BindProblem(*address); !problem.empty()) {
            warnings.push_back("Listen: " + Quoted(text) + " " + problem + ", so no \"TCP:\" port listens");
        }
    }
}

// 0 means no limit; 1 takes the singular noun.
std::string ClientLimitText(uint32_t maxClients) {
    if (maxClients == 0) {
        return "any number of clients";
    }
    return "at most " + std::to_string(maxClients) + (maxClients == 1 ? " client" : " clients");
}

bool IsTcpTerminal(const PortReport& report) { return report.device.rfind("TCP terminal", 0) == 0; }

// True when one of the reports is port's and it is not on "TCP:".
bool IsOffTcp(const std::vector<PortReport>& reports, const std::string& port) {
    for (const PortReport& report : reports) {
        if (report.port == port && !IsTcpTerminal(report)) {
            return true;
        }
    }
    return false;
}

// Each fault covers one port and is reported with its fallback of no limit. A limit on a port not
// on "TCP:" is reported separately.
void CheckClientLimits(const char* key, const std::vector<PortReport>& reports, std::vector<std::string>& warnings) {
    char text[kConfigTextSize];
    if (!ReadStoredValue(key, kMaxClientsValueName, "every \"TCP:\" port takes any number of clients", text,
                         warnings)) {
        return;
    }
    const ClientLimits limits = ParseMaxClients(text);
    if (limits.strayEntry) {
        warnings.push_back("MaxClients: " + Quoted(text) + " has an entry that names no port P0..P8");
    }
    for (int digit = 0; digit < kPortCount; ++digit) {
        const std::string name = "P" + std::to_string(digit);
        const std::string outcome = ", so " + name + " takes any number of clients";
        switch (limits.faults[digit]) {
            case ClientLimits::Fault::Unreadable:
                warnings.push_back("MaxClients: the entry for " + name + " in " + Quoted(text) +
                                   " is not a count (1 to 9 digits, no sign, no leading zero)" + outcome);
                break;
            case ClientLimits::Fault::NamedTwice:
                warnings.push_back("MaxClients: " + Quoted(text) + " names " + name + " more than once" + outcome);
                break;
            case ClientLimits::Fault::None:
                break;
        }
        if (limits.maxClients[digit] != 0 && IsOffTcp(reports, name)) {
            warnings.push_back("MaxClients: " + name + " is not on \"TCP:\", so its limit does nothing");
        }
    }
}

// What the port's device is; a "TCP:" port's report has its settings filled
// in already.
std::string DescribeDevice(const PortSelection& selection, PortReport& report) {
    switch (selection.choice.kind) {
        case DeviceKind::Null:
            return "null device";
        case DeviceKind::Serial:
            return "serial line COM" + std::to_string(selection.choice.comNumber) + ": on " +
                   SerialLinePath(selection.choice.comNumber);
        case DeviceKind::Tcp:
            return "TCP terminal " + report.listensOn + (report.waits ? ", waits for a first client" : "") + ", " +
                   ClientLimitText(report.maxClients);
        case DeviceKind::File:
            break;
    }
    WarnAboutLookalikes(report.port, selection.deviceText, selection.upperText, report.warnings);
    const std::string path = SelectedFilePath(selection);
    if (!FolderExists(path)) {
        report.warnings.push_back(report.port + ": the folder of " + Quoted(path) + " does not exist, so its writes are lost");
    }
    return "file " + Quoted(path);
}

// The device text the port task read, or why it read none.
std::string DescribeDeviceText(const PortSelection& selection, const std::string& port,
                               std::vector<std::string>& warnings) {
    if (selection.textRead) {
        return Quoted(selection.deviceText);
    }
    const auto stored = runtime::Kernel::Get().Config().Get(PortMapKey(), port);
    if (!stored) {
        return "(none)";
    }
    if (!stored->isText) {
        warnings.push_back(port + ": the value is not a text, so the port gets the null device");
        return "(not a text)";
    }
    warnings.push_back(port + ": the value is " + std::to_string(stored->text.size()) +
                       " characters, more than the " + std::to_string(kConfigTextSize - 1) +
                       " the reader takes, so the port gets the null device");
    return "(too long)";
}

// A lower-case name is flagged only when the upper-case one is not named; any occurrence counts,
// so "p1,P2" warns for P1 only.
void CheckWaitList(const std::vector<PortReport>& reports, std::vector<std::string>& warnings) {
    const auto stored = runtime::Kernel::Get().Config().Get(PortMapKey(), kWaitValueName);
    if (!stored || !stored->isText) {
        return;
    }
    char key[kPortMapKeySize];
    BuildPortMapKey(key);
    for (int digit = 0; digit <= 8; ++digit) {
        const std::string name = "P" + std::to_string(digit);
        const std::string lower = "p" + std::to_string(digit);
        const bool named = WaitListNames(key, name.c_str());
        if (!named && stored->text.find(lower) != std::string::npos) {
            warnings.push_back("Wait: " + Quoted(lower) + " is in lower case; the test is case-sensitive, so " +
                               name + " does not wait");
        }
        if (!named) {
            continue;
        }
        if (IsOffTcp(reports, name)) {
            warnings.push_back("Wait: " + name + " is not on \"TCP:\", so naming it does nothing");
        }
    }
}

}  // namespace

std::vector<PortReport> DescribePorts(const std::vector<int>& tasks) {
    std::vector<PortReport> reports;
    for (int task : tasks) {
        // Defaults for a task the port map has no port for; they stay as they are when
        // selection.port is null.
        PortReport report{task, "", 0, "(no port)", "null device", false, "", 0, {}};
        PortSelection selection;
        SelectPortDevice(static_cast<uint8_t>(task), selection);
        if (selection.port != nullptr) {
            report.port = selection.port->name;
            report.service = selection.port->service;
            report.text = DescribeDeviceText(selection, report.port, report.warnings);
            // These fields are filled first because DescribeDevice builds the "TCP terminal" line
            // from them.
            if (selection.choice.kind == DeviceKind::Tcp) {
                const TcpPortSettings settings = ReadTcpPortSettings(*selection.port);
                report.waits = settings.waitForClient;
                report.listensOn = ListenPlace(settings.listenAddress);
                report.maxClients = settings.maxClients;
            }
            report.device = DescribeDevice(selection, report);
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

int PrintPortCheck(const std::vector<int>& tasks) {
    const std::vector<PortReport> reports = DescribePorts(tasks);
    std::printf("%-5s %-4s %-7s %-28s %s\n", "task", "port", "service", "device text", "device");
    std::vector<std::string> warnings;
    for (const PortReport& report : reports) {
        std::printf("%-5d %-4s %-7s %-28s %s\n", report.task, report.port.empty() ? "-" : report.port.c_str(),
                    report.port.empty() ? "-" : std::to_string(report.service).c_str(), report.text.c_str(),
                    report.device.c_str());
        warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
    }
    CheckWaitList(reports, warnings);
    char key[kPortMapKeySize];
    BuildPortMapKey(key);
    CheckListenValue(key, warnings);
    CheckClientLimits(key, reports, warnings);
    for (const std::string& warning : warnings) {
        std::printf("warning: %s\n", warning.c_str());
    }
    // Any warning, from a port or from a shared value, gives 1.
    return warnings.empty() ? 0 : 1;
}

}  // namespace kelmor::host
