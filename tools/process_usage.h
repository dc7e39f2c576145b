// What a running program uses of the machine, read from /proc: its open
// descriptors, its resident memory, its CPU time, its descriptor limit; and
// which processes make up the product.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelmor::tools {

struct Usage {
    int64_t descriptors = 0;  // of the product (Linux), or wineserver + program (Wine)
    int64_t residentKiB = 0;
};

// The processes whose usage counts: the host itself, or under Wine its
// wineserver and the program (found in this network namespace).
std::vector<pid_t> ProductProcesses(pid_t host, bool wine);

// The processes' usage, summed.
Usage MeasureUsage(const std::vector<pid_t>& processes);
// CPU time the processes' threads have run so far, in seconds, to the
// nanosecond (threads that ended no longer count).
double CpuSeconds(const std::vector<pid_t>& processes);
// The soft descriptor limit of a process; 0 when unknown.
long SoftDescriptorLimit(pid_t process);
int64_t OpenDescriptors(pid_t process);
// The text of /proc/PROCESS/name ("status", "maps"); empty when it cannot be read.
std::string ProcFile(pid_t process, const std::string& name);

}  // namespace kelmor::tools
