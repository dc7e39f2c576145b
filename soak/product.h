// The files the product runs from, kept in memory.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::soak {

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
    // Maps and locks one file; false when it is no regular file or will not lock.
    bool Lock(const std::string& file);

    std::map<std::string, std::pair<void*, size_t>> locked_;  // by path: the mapping
    size_t lockedBytes_ = 0;
};

}  // namespace kelmor::soak
