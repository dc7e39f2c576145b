/*
 * Opens, writes and closes files by POSIX descriptor for the runtime's file operations; a negative
 * result means failure.
 */
#include "file_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelmor::runtime {

int OpenPlainFile(const char* path, bool append) {
    const int how = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    return open(path, how, 0644);
}

long WriteSomeToFile(int file, const void* data, size_t size) {
    for (;;) {
        const ssize_t written = write(file, data, size);
        // Retries only when EINTR stopped the write; a short count goes back to the caller, which
        // loops for the rest.
        if (written >= 0 || errno != EINTR) {
            return static_cast<long>(written);
        }
    }
}

bool ClosePlainFile(int file) { return close(file) == 0; }

}  // namespace kelmor::runtime
