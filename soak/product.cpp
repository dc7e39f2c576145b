/*
 * Keeps the files that the given processes map resident in memory. It reads each process's maps
 * listing, takes the path that begins at the first " /", skips deleted mappings, and maps and
 * mlocks each path it has not seen yet. locked_ records every path tried, with a null mapping when
 * locking failed, so no path is tried twice. The destructor unmaps only the mappings that
 * succeeded, and lockedBytes_ sums their sizes.
 */
#include "product.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "process_usage.h"

namespace kelmor::soak {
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
    // Files over 512 MiB, empty files and anything that is not a regular file are left unlocked.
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
    // The mapping stays valid after the descriptor is closed, so the fd is not kept.
    close(fd);
    if (mapping == MAP_FAILED) {
        return false;
    }
    if (mlock(mapping, size) != 0) {
        // On failure the path keeps its null entry, so a later call does not retry it.
        munmap(mapping, size);
        return false;
    }
    locked_[file] = {mapping, size};
    lockedBytes_ += size;
    return true;
}

}  // namespace kelmor::soak
