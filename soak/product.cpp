#include "product.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "process_usage.h"

namespace kelmor::soak {
namespace {

std::string NetworkNamespace(pid_t process) {
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(process) + "/ns/net";
    const ssize_t size = readlink(path.c_str(), link, sizeof link - 1);
    return size > 0 ? std::string(link, static_cast<size_t>(size)) : std::string();
}

// Wine's server, or the Windows build of the host, but not the script that starts them.
bool IsWineProduct(pid_t pid) {
    const std::string comm = tools::ProcFile(pid, "comm");
    const std::string commandLine = tools::ProcFile(pid, "cmdline");
    const bool product = comm.rfind("wineserver", 0) == 0 || commandLine.find("kelmor-host.exe") != std::string::npos;
    return product && comm.rfind("wine_private", 0) != 0 && comm.rfind("bash", 0) != 0;
}

}  // namespace

std::vector<pid_t> ProductProcesses(pid_t host, bool wine) {
    if (!wine) {
        return {host};
    }
    std::vector<pid_t> found;
    const std::string ours = NetworkNamespace(getpid());
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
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

ResidentFiles::~ResidentFiles() {
    for (const auto& [path, mapping] : locked_) {
        if (mapping.first != nullptr) {
            munmap(mapping.first, mapping.second);
        }
    }
}

void ResidentFiles::LockMappedBy(const std::vector<pid_t>& processes) {
    for (pid_t process : processes) {
        std::istringstream maps(tools::ProcFile(process, "maps"));
        for (std::string line; std::getline(maps, line);) {
            const size_t path = line.find(" /");  // the path is the rest of the line
            if (path == std::string::npos || line.find("(deleted)") != std::string::npos) {
                continue;
            }
            const std::string file = line.substr(path + 1);
            if (locked_.count(file) == 0) {
                locked_[file] = {nullptr, 0};  // tried once, whatever comes of it
                Lock(file);
            }
        }
    }
}

bool ResidentFiles::Lock(const std::string& file) {
    constexpr off_t kLargestFile = off_t{512} << 20;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat about {};
    if (fd < 0 || fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size == 0 ||
        about.st_size > kLargestFile) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    const auto size = static_cast<size_t>(about.st_size);
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapping == MAP_FAILED) {
        return false;
    }
    if (mlock(mapping, size) != 0) {
        munmap(mapping, size);
        return false;
    }
    locked_[file] = {mapping, size};
    lockedBytes_ += size;
    return true;
}

}  // namespace kelmor::soak
