// What the host's controller programs share: the ports, stop and exit state,
// login news from task 68, and the event log.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json.h"
#include "runtime/runtime.h"  // kLoginNoticeTask, kMirrorTask

namespace kelmor::host {

// Task numbers of the host's own programs.
inline constexpr uint8_t kHostTask = 1;
inline constexpr uint8_t kScriptTask = 2;
inline constexpr uint8_t kAttachTask = 3;
inline constexpr uint8_t kLoadTask = 4;  // --load, or --stream: they never run together
inline constexpr uint8_t kFirstConsoleTask = 10;  // + port digit
inline constexpr uint8_t kLastConsoleTask = kFirstConsoleTask + 8;

// The numbers above: a port task started on one of them would share its
// packet queue with the host's own program or sink.
bool HostKeepsTask(int task);
// Those numbers as ranges, e.g. "1-4, 10-18, 68, 75".
std::string HostTasksText();

// "P3" or the number of a task in the port table; nothing when it names none.
std::optional<uint8_t> PortTask(const std::string& port);
// As PortTask, and the number of any started task as well.
std::optional<uint8_t> AddressedTask(const std::string& port, const std::vector<int>& started);
std::string PortName(uint8_t task);

// The port map's registry key, root included.
std::string PortMapKey();

class HostContext {
public:
    HostContext(std::vector<int> tasks, bool json) : tasks_(std::move(tasks)), json_(json) {}

    const std::vector<int>& Tasks() const { return tasks_; }
    bool Json() const { return json_; }
    std::chrono::steady_clock::duration Uptime() const { return std::chrono::steady_clock::now() - started_; }

    bool Stopping() const { return stopping_.load(); }
    void BeginStop() { stopping_ = true; }
    // The program that decides the exit status (a script) sets it.
    void SetExitCode(int code) { exitCode_ = code; }
    int ExitCode() const { return exitCode_.load(); }

    void CountLogin(int portTask) {
        if (portTask >= 0 && portTask < 256) {
            ++logins_[portTask];
        }
    }
    int Logins(uint8_t portTask) const { return logins_[portTask].load(); }

    // A port task whose fault its guard handled; the guard deletes it next.
    void NoteFault(int task) {
        if (task >= 0 && task < 256 && !faulted_[task].exchange(true)) {
            ++faultedTasks_;
        }
    }
    bool Faulted(int task) const { return task >= 0 && task < 256 && faulted_[task].load(); }
    int FaultedTasks() const { return faultedTasks_.load(); }

    // Copies of writes that task 75 received, kept for a program that checks
    // them once it asks for them.
    void KeepCopies() { keepCopies_ = true; }
    void NoteCopy(int sender, std::string data);
    std::vector<std::pair<int, std::string>> TakeCopies();

    // One event: a JSON line on standard output with --log-json, else the
    // plain text on standard error.
    void Log(const JsonLine& event, const std::string& plain);

private:
    std::vector<int> tasks_;
    bool json_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<bool> stopping_{false};
    std::atomic<int> exitCode_{0};
    std::array<std::atomic<int>, 256> logins_{};
    std::array<std::atomic<bool>, 256> faulted_{};
    std::atomic<int> faultedTasks_{0};
    std::mutex outputMutex_;
    std::atomic<bool> keepCopies_{false};
    std::mutex copiesMutex_;
    std::vector<std::pair<int, std::string>> copies_;
};

}  // namespace kelmor::host
