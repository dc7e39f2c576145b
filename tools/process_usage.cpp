#include "process_usage.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelmor::tools {

std::string ProcFile(pid_t process, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(process) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int64_t OpenDescriptors(pid_t process) {
    int64_t count = 0;
    DIR* fds = opendir(("/proc/" + std::to_string(process) + "/fd").c_str());
    for (dirent* entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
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
            usage.residentKiB += std::atoll(status.c_str() + rss + 6);
        }
    }
    return usage;
}

long SoftDescriptorLimit(pid_t process) {
    const std::string limits = ProcFile(process, "limits");
    const size_t line = limits.find("Max open files");
    return line == std::string::npos ? 0 : std::atol(limits.c_str() + line + 14);
}

}  // namespace kelmor::tools
