#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "bench_support.h"
#include "host_process.h"
#include "json_fields.h"
#include "kelmor_side.h"
#include "measures.h"
#include "process_usage.h"

namespace kelmor::bench {
namespace {

constexpr auto kHostStartLimit = 60s;  // a wineserver of its own, then the host and its ports
constexpr auto kCountLimit = 10s;
constexpr auto kHostStopLimit = 30s;
constexpr long kHostDescriptorLimit = 1024;
constexpr auto kDeliveryLimit = 5s;
constexpr const char* kReady = "Ready for connections at ";
constexpr size_t kGreetingBytes = 1;  // what the bare output port sends a client it takes in

// What one "count" order saw: the streams' answers so far, when, and the
// CPU the host and its wineserver had used by then.
struct StreamCount {
    uint64_t answered = 0;
    uint64_t bytes = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    AnswerRanks answers;  // of the answers since the count before
};

double NumberOr(const std::string& line, const std::string& key, double otherwise) {
    const std::optional<int64_t> number = tools::JsonNumber(line, key);
    return number ? static_cast<double>(*number) : otherwise;
}

// The port map hands a file port its path upper-cased, and Wine finds a
// name whose case differs from the disk's by reading its folder: 1600
// entries in /tmp make each open cost half a millisecond that Windows never
// pays. File ports measured under Wine write into a folder whose name is
// upper case already, on both sides, so that only the root is searched.
class UpperCaseFolder {
public:
    UpperCaseFolder() : path_("/tmp/KELMOR-WINE-" + std::to_string(getpid())) { mkdir(path_.c_str(), 0755); }
    ~UpperCaseFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    UpperCaseFolder(const UpperCaseFolder&) = delete;
    UpperCaseFolder& operator=(const UpperCaseFolder&) = delete;

    // The file's path as a port's device text: Z:\TMP\KELMOR-WINE-PID\NAME.
    std::string DeviceText(const std::string& name) const {
        std::string windows = "Z:" + path_ + "/" + name;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        std::transform(windows.begin(), windows.end(), windows.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return windows;
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

const UpperCaseFolder& WineFiles() {
    static const UpperCaseFolder folder;
    return folder;
}

// kelmor-host.exe under Wine, with kelmor.dll or kelmor-bare.dll, in this
// network namespace and a mount namespace and wineserver of its own, as
// the Windows tests run it.
class WineHost {
public:
    WineHost(bool bare, const std::vector<std::string>& arguments)
        : process_(Command(bare, arguments), kHostDescriptorLimit, ErrorLog()) {}

    ~WineHost() {
        process_.Order("stop");
        process_.CloseOrders();
        process_.Wait(static_cast<int>(std::chrono::milliseconds(kHostStopLimit).count()));
    }

    WineHost(const WineHost&) = delete;
    WineHost& operator=(const WineHost&) = delete;

    // Once the port tasks run and the streams answer orders: the TCP port a
    // task announced when one is awaited, else 1; 0 when the host did not
    // come up.
    uint16_t AwaitStart(bool tcp) {
        const std::string line = tcp ? AwaitLine(kReady, kHostStartLimit) : std::string();
        if ((tcp && line.empty()) || !Count(kHostStartLimit)) {
            return 0;
        }
        processes_ = tools::ProductProcesses(process_.Pid(), true);
        if (processes_.size() < 2) {
            Note("    the host and its wineserver were not both found (%zu processes)\n", processes_.size());
            return 0;
        }
        return tcp ? static_cast<uint16_t>(std::atoi(line.c_str() + line.find(kReady) + std::strlen(kReady))) : 1;
    }

    void StartStreams() { process_.Order("start"); }

    std::optional<StreamCount> Count(std::chrono::milliseconds limit = kCountLimit) {
        process_.Order("count");
        const std::string line = AwaitLine("\"event\":\"count\"", limit);
        if (line.empty()) {
            return std::nullopt;
        }
        StreamCount count;
        count.cpuSeconds = CpuSeconds();
        count.answered = static_cast<uint64_t>(NumberOr(line, "answered", 0));
        count.bytes = static_cast<uint64_t>(NumberOr(line, "bytes", 0));
        count.seconds = NumberOr(line, "us", 0) / 1e6;
        count.answers = {NumberOr(line, "p50_us", NAN) / 1e3, NumberOr(line, "p99_us", NAN) / 1e3,
                         NumberOr(line, "max_us", NAN) / 1e3};
        return count;
    }

    double CpuSeconds() const { return tools::CpuSeconds(processes_); }

private:
    // The last Wine run's standard error, beside the peers' log.
    static std::string ErrorLog() {
        const std::string& log = options->programs.logPath;
        return log == "/dev/null" ? log : log + ".wine";
    }

    static std::vector<std::string> Command(bool bare, const std::vector<std::string>& arguments) {
        const std::string& root = options->wineRoot;
        std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "--",
                                            root + "/tests/win32/wine_private_network.sh", "--inside",
                                            root + "/build/windows-x86/wineprefix",
                                            root + "/build/windows-x86/bin/kelmor-host.exe"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        if (bare) {
            command.insert(command.end(), {"--library", "kelmor-bare.dll"});
        }
        return command;
    }

    // The first line holding text, or empty at the limit or the end of the
    // output.
    std::string AwaitLine(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (bool open = true;;) {
            while (!lines_.empty()) {
                std::string line = std::move(lines_.front());
                lines_.pop_front();
                if (line.find(text) != std::string::npos) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (!open || left.count() <= 0) {
                return "";
            }
            pollfd readable{process_.OutputFd(), POLLIN, 0};
            poll(&readable, 1, static_cast<int>(left.count()));
            std::vector<std::string> lines;
            open = process_.ReadLines(lines);
            lines_.insert(lines_.end(), lines.begin(), lines.end());
        }
    }

    tools::HostProcess process_;
    std::vector<pid_t> processes_;
    std::deque<std::string> lines_;
};

// The measuring window: the host's first and last count, and what a
// counter of the bench's own (bytes its readers took, say) counted between.
struct Window {
    StreamCount first;
    StreamCount last;
    uint64_t counted = 0;

    double Seconds() const { return last.seconds - first.seconds; }
};

// Waits out the warm-up, then counts over the measuring window; nothing
// when the host did not answer, or answered no request in it.
std::optional<Window> CountOverWindow(WineHost& host, const std::function<uint64_t()>& counter = [] { return 0; }) {
    std::this_thread::sleep_for(options->warmUp);
    const std::optional<StreamCount> first = host.Count();
    const uint64_t countedBefore = counter();
    std::this_thread::sleep_for(options->measure);
    const std::optional<StreamCount> last = host.Count();
    const uint64_t countedAfter = counter();
    if (!first || !last || last->answered <= first->answered) {
        return std::nullopt;
    }
    return Window{*first, *last, countedAfter - countedBefore};
}

// CPU microseconds of the host and its wineserver per unit counted.
double CpuMicrosPer(const StreamCount& first, const StreamCount& last, uint64_t units) {
    return units > 0 ? (last.cpuSeconds - first.cpuSeconds) * 1e6 / static_cast<double>(units) : NAN;
}

// A client of P0's terminal that has answered both prompts; -1 when it
// could not.
int LogInClient(uint16_t port) {
    const int fd = ConnectLoopback(port, 5s);
    if (fd < 0) {
        return -1;
    }
    if (send(fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_NOSIGNAL) < 0) {
        close(fd);
        return -1;
    }
    char prompts[kLoginPromptBytes];
    size_t got = 0;
    const auto deadline = Clock::now() + 5s;
    while (got < sizeof prompts && Clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 100) == 1) {
            const ssize_t read = recv(fd, prompts + got, sizeof prompts - got, 0);
            if (read <= 0) {
                break;
            }
            got += static_cast<size_t>(read);
        }
    }
    if (got < sizeof prompts) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the host to start, and for Kelmor logs a client in to its
// terminal; the bare task serves without one. The client (-1 for the bare
// task), or nothing when the host or the client failed.
std::optional<int> StartWithClient(WineHost& host, bool bare) {
    const uint16_t port = host.AwaitStart(!bare);
    if (port == 0) {
        return std::nullopt;
    }
    const int client = bare ? -1 : LogInClient(port);
    if (!bare && client < 0) {
        return std::nullopt;
    }
    return client;
}

void CloseClient(int client) {
    if (client >= 0) {
        close(client);
    }
}

std::vector<std::string> ReadStreams() {
    std::vector<std::string> streams;
    for (char digit = '0'; digit <= '8'; ++digit) {
        std::string read = "P0:read";
        read[1] = digit;  // not "P" + a number: GCC 12 at -O3 warns of an overlapping copy (-Wrestrict)
        streams.insert(streams.end(), {"--stream", read});
    }
    return streams;
}

}  // namespace

bool WineBuildPresent() {
    const std::string bin = options->wineRoot + "/build/windows-x86/bin/";
    return access((bin + "kelmor-host.exe").c_str(), R_OK) == 0 && access((bin + "kelmor.dll").c_str(), R_OK) == 0 &&
           access((bin + "kelmor-bare.dll").c_str(), R_OK) == 0 &&
           access((options->wineRoot + "/build/windows-x86/wineprefix").c_str(), R_OK) == 0;
}

double WineFileWrites(bool bare, const std::string& name) {
    unlink(WineFiles().File(name).c_str());
    WineHost host(bare, {"--tasks", "192", "--map", "P5=" + WineFiles().DeviceText(name), "--stream", "P5:write:64:8"});
    if (host.AwaitStart(false) == 0) {
        return NAN;
    }
    host.StartStreams();
    const auto window = CountOverWindow(host);
    if (!window) {
        return NAN;
    }
    const uint64_t writes = window->last.answered - window->first.answered;
    lastRun.cpuMicros = CpuMicrosPer(window->first, window->last, writes);
    return static_cast<double>(writes) / window->Seconds();
}

double WineInput(bool bare) {
    const std::vector<std::string> arguments =
        bare ? std::vector<std::string>{"--tasks", "31", "--stream", "P0:write:1"}
             : std::vector<std::string>{"--tasks", "31", "--map", "P0=TCP:", "--listen", "127.0.0.1", "--stream",
                                        "P0:read"};
    WineHost host(bare, arguments);
    const std::optional<int> client = StartWithClient(host, bare);
    if (!client) {
        return NAN;
    }
    std::optional<Sender> sender;
    if (!bare) {
        sender.emplace(*client).Start();
    }
    host.StartStreams();
    const auto window = CountOverWindow(host);
    sender.reset();
    CloseClient(*client);
    if (!window) {
        return NAN;
    }
    const StreamCount& first = window->first;
    const StreamCount& last = window->last;
    const uint64_t units = bare ? last.answered - first.answered : last.bytes - first.bytes;
    lastRun.cpuMicros = CpuMicrosPer(first, last, units);
    return static_cast<double>(units) / window->Seconds();
}

double WineIdle(bool bare, bool reads, std::chrono::milliseconds length) {
    // A stream never started, where no read is wanted: the host's sign of life.
    std::vector<std::string> arguments = reads ? ReadStreams() : std::vector<std::string>{"--stream", "P0:write"};
    if (!bare) {
        arguments.insert(arguments.end(), {"--map", "P0=TCP:", "--listen", "127.0.0.1", "--map",
                                           "P5=" + WineFiles().DeviceText("IDLE.TXT")});
    }
    WineHost host(bare, arguments);
    const std::optional<int> client = StartWithClient(host, bare);
    if (!client) {
        return NAN;
    }
    if (reads) {
        host.StartStreams();
    }
    std::this_thread::sleep_for(500ms);
    const double cpuBefore = host.CpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    const double percent = 100.0 * (host.CpuSeconds() - cpuBefore) / Seconds(Clock::now() - start);
    CloseClient(*client);
    return percent;
}

double WineOutput(bool bare, size_t chunk, int clients, std::vector<AnswerRanks>& answers) {
    WineHost host(bare, {"--tasks", "31", "--map", "P0=TCP:", "--listen", "127.0.0.1", "--stream",
                         "P0:write:" + std::to_string(chunk)});
    const uint16_t port = host.AwaitStart(true);
    if (port == 0) {
        return NAN;
    }
    Readers readers(port, clients, bare ? "" : kLoginAnswers);
    const uint64_t greeting = bare ? kGreetingBytes : kLoginPromptBytes;
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    if (!readers.WaitEach(greeting, 10s)) {
        lastRun.failure = "not-served";
        return NAN;
    }
    host.StartStreams();
    const auto window = CountOverWindow(host, [&readers] { return readers.TotalBytes(); });
    if (!window) {
        lastRun.failure = "write-unanswered";
        return NAN;
    }
    const StreamCount& last = window->last;
    lastRun.cpuMicros = CpuMicrosPer(window->first, last, last.answered - window->first.answered);
    answers.push_back(last.answers);
    const double rate = static_cast<double>(window->counted) / window->Seconds();
    const Readers::Shortfall shortfall = readers.AwaitEach(greeting + last.bytes, kDeliveryLimit);
    readers.Stop();
    lastRun.failure = shortfall.ended > 0 ? "reader-closed" : shortfall.open > 0 ? "bytes-missing" : "";
    return lastRun.failure.empty() ? rate / clients / kMega : NAN;
}

}  // namespace kelmor::bench
