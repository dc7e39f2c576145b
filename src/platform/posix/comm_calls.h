// The system calls behind the POSIX serial layer, kept in one table so a test
// can see what each was given (the termios a tty would refuse, the modem-line
// changes a pty ignores, the path opened) or make one fail.
#pragma once

#include <sys/types.h>
#include <termios.h>

namespace kelmor::platform {

struct CommCalls {
    int (*open)(const char* path, int flags);
    int (*isatty)(int fd);
    int (*flock)(int fd, int operation);
    // ioctl and fcntl with the one argument each use of them has.
    int (*ioctl)(int fd, unsigned long request, int* argument);
    int (*fcntl)(int fd, int command, int argument);
    int (*tcgetattr)(int fd, termios* line);
    int (*tcsetattr)(int fd, int when, const termios* line);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* data, size_t length);
    int (*close)(int fd);
};

// The table of the real system calls.
const CommCalls& SystemCommCalls();

// Makes the layer use calls from now on, on every thread; null puts the
// system's table back. The table must outlive its use.
void UseCommCalls(const CommCalls* calls);

}  // namespace kelmor::platform
