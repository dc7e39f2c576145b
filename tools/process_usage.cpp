/*
 * Reads facts about running processes from /proc: file text, namespace links, descriptor counts,
 * resident memory, per-thread CPU time and the descriptor limit. ProductProcesses picks which pids
 * to measure, by default the host alone, under Wine by scanning /proc for matching processes in
 * this namespace. The other functions then sum over those pids, and a process that cannot be read
 * adds nothing.
 */
#include "process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelmor::tools {

std::string ProcFile(pid_t process, const std::string& name) {
    // A file that cannot be opened yields empty text.
    std::ifstream file("/proc/" + std::to_string(process) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

namespace {

std::string NetworkNamespace(pid_t process) {
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(process) + "/ns/net";
    // The link reads "net:[inode]"; equal links mean the same network namespace.
    const ssize_t size = readlink(path.c_str(), link, sizeof link - 1);
    return size > 0 ? std::string(link, static_cast<size_t>(size)) : std::string();
}

// Wine's server, or the Windows build of the host, but not the script that starts them.
bool IsWineProduct(pid_t pid) {
    const std::string comm = ProcFile(pid, "comm");
    const std::string commandLine = ProcFile(pid, "cmdline");
    const bool product = comm.rfind("wineserver", 0) == 0 || commandLine.find("kelmor-host.exe") != std::string::npos;
    // Wine's helper processes and bash scripts can match the test above, so they are excluded by
    // name.
    return product && comm.rfind("wine_private", 0) != 0 && comm.rfind("bash", 0) != 0;
}

}  // namespace

std::vector<pid_t> ProductProcesses(pid_t host, bool wine) {
    if (!wine) {
        return {host};
    }
    std::vector<pid_t> found;
    // Only processes sharing this tool's namespace count, so Wine programs elsewhere on the
    // machine are left out.
    const std::string ours = NetworkNamespace(getpid());
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        // Entries that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid > 0 && NetworkNamespace(pid) == ours && IsWineProduct(pid)) {
            found.push_back(pid);
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return found;
}

int64_t OpenDescriptors(pid_t process) {
    int64_t count = 0;
    DIR* fds = opendir(("/proc/" + std::to_string(process) + "/fd").c_str());
    for (dirent* entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
        // Every entry but "." and ".." is one open descriptor.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}

Usage MeasureUsage(const std::vector<pid_t>& processes) {
    Usage usage;
    for (pid_t process : processes) {
        usage.descriptors += OpenDescriptors(process);
        const std::string status = ProcFile(process, "status");
        const size_t rss = status.find("VmRSS:");
        if (rss != std::string::npos) {
            // The 6 skips "VmRSS:"; atoll skips the blanks and stops at " kB".
            usage.residentKiB += std::atoll(status.c_str() + rss + 6);
        }
    }
    return usage;
}

double CpuSeconds(const std::vector<pid_t>& processes) {
    uint64_t nanoseconds = 0;
    for (pid_t process : processes) {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        DIR* threads = opendir(tasks.c_str());
        for (dirent* entry; threads != nullptr && (entry = readdir(threads)) != nullptr;) {
            // Each thread's time is read from its own schedstat.
            if (entry->d_name[0] != '.') {
                // The first field of schedstat: time on a CPU, in nanoseconds.
                nanoseconds += std::strtoull(ProcFile(process, std::string("task/") + entry->d_name + "/schedstat").c_str(),
                                             nullptr, 10);
            }
        }
        if (threads != nullptr) {
            closedir(threads);
        }
    }
    return static_cast<double>(nanoseconds) / 1e9;
}

long SoftDescriptorLimit(pid_t process) {
    const std::string limits = ProcFile(process, "limits");
    const size_t line = limits.find("Max open files");
    // The 14 skips "Max open files"; atol reads the first number, the soft limit, and "unlimited"
    // yields 0.
    return line == std::string::npos ? 0 : std::atol(limits.c_str() + line + 14);
}

}  // namespace kelmor::tools
