// The product under soak: kelmor-host (or kelmor-host.exe under Wine) as a
// child process whose standard input takes orders and whose standard output
// is read line by line; and what it uses of the machine.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "soak_report.h"

namespace kelmor::soak {

class HostProcess {
public:
    // Starts command with the given soft and hard descriptor limit; its
    // standard error goes to errorLog.
    HostProcess(const std::vector<std::string>& command, long descriptorLimit, const std::string& errorLog);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    int OutputFd() const { return output_; }
    // The complete lines read so far; false once the output has ended.
    bool ReadLines(std::vector<std::string>& lines);
    void Order(const std::string& line);
    void CloseOrders();
    // The exit status once it ended within limitMs; kills it otherwise.
    std::optional<int> Wait(int limitMs);
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string partial_;
};

// The processes whose descriptors and memory count: the host itself, or
// under Wine its wineserver and the program (found in this network namespace).
std::vector<pid_t> ProductProcesses(pid_t host, bool wine);
Usage MeasureUsage(const std::vector<pid_t>& processes);
// The soft descriptor limit of a process; 0 when unknown.
long SoftDescriptorLimit(pid_t process);
int64_t OpenDescriptors(pid_t process);

// The files the product runs from, kept in memory. This machine's kernel
// pages out what has gone a minute unused, code included, and the next call
// reads it back from disk: a stall of up to some hundred milliseconds that
// no product could avoid, and under Wine its server's stall is every port's.
class ResidentFiles {
public:
    ResidentFiles() = default;
    ~ResidentFiles();
    ResidentFiles(const ResidentFiles&) = delete;
    ResidentFiles& operator=(const ResidentFiles&) = delete;

    // Locks in memory every regular file these processes map that is not
    // locked yet: the soak calls it again as they load more.
    void LockMappedBy(const std::vector<pid_t>& processes);
    size_t LockedBytes() const { return lockedBytes_; }

private:
    std::map<std::string, std::pair<void*, size_t>> locked_;  // by path: the mapping
    size_t lockedBytes_ = 0;
};

// Runs a program to its end (bounded); true when it exited 0.
bool RunQuietly(const std::vector<std::string>& command, std::string& output);

}  // namespace kelmor::soak
