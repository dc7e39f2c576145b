/*
 * Counts the entries that readdir yields for /proc/self/fd, and returns zero when that folder
 * cannot be opened.
 */
#include "open_descriptors.h"

#include <dirent.h>

namespace kelmor::test {

size_t CountDescriptors() {
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder) != nullptr) {
            ++count;
        }
        closedir(folder);
    }
    return count;
}

}  // namespace kelmor::test
