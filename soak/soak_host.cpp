/*
 * Starts the product as a child process and measures what it uses through /proc. HostProcess feeds
 * orders into the child's standard input, collects its standard output as complete lines, and
 * reaps it with a deadline. ProductProcesses picks the processes that count, MeasureUsage sums
 * their descriptors and resident memory, and ResidentFiles keeps the files they map locked in
 * memory. RunQuietly runs a short helper command and reports whether it exited 0.
 */
#include "soak_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kelmor::soak {
namespace {

// The pointers point into the strings of command, so command must outlive the result; execvp needs
// the closing nullptr.
std::vector<char*> Arguments(const std::vector<std::string>& command) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    return arguments;
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reads the /proc link that names a process's network namespace; empty when it cannot be read, for
// instance after the process has gone.
std::string NetworkNamespace(pid_t process) {
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(process) + "/ns/net";
    const ssize_t size = readlink(path.c_str(), link, sizeof link - 1);
    return size > 0 ? std::string(link, static_cast<size_t>(size)) : std::string();
}

}  // namespace

HostProcess::HostProcess(const std::vector<std::string>& command, long descriptorLimit, const std::string& errorLog) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 places on 0, 1
    // and 2, which do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    const int error = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> arguments = Arguments(command);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(error, 2);
        // Sets the soft and hard limits to the same value, so the child cannot raise its own limit
        // past it.
        const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
        setrlimit(RLIMIT_NOFILE, &limit);
        execvp(arguments[0], arguments.data());
        // Reached only when exec fails; 127 lets the parent tell that apart from the program's own
        // exit codes.
        _exit(127);
    }
    // The parent closes the child's ends, so end of output is seen once the child and its
    // descendants close their standard output.
    close(in[0]);
    close(out[1]);
    close(error);
    input_ = in[1];
    output_ = out[0];
    // Non-blocking so that ReadLines can drain whatever is there and return without waiting.
    fcntl(output_, F_SETFL, O_NONBLOCK);
}

// Wait(0) kills and reaps a child still running at this point, so no zombie outlives the object.
HostProcess::~HostProcess() {
    if (pid_ > 0) {
        Wait(0);
    }
    CloseOrders();
    if (output_ >= 0) {
        close(output_);
    }
}

// Reads until the pipe is empty; a line split across reads waits in partial_, so reading "ab\ncd"
// yields "ab" and keeps "cd" for the next call.
bool HostProcess::ReadLines(std::vector<std::string>& lines) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(output_, buffer, sizeof buffer);
        // End of file: every writer of the pipe has closed it.
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            // Nothing more for now, or an interrupted read, means the output is still open; any
            // other error counts as ended.
            return errno == EAGAIN || errno == EINTR;
        }
        partial_.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(partial_.substr(start, end - start));
        }
        partial_.erase(0, start);
    }
}

void HostProcess::Order(const std::string& line) {
    if (input_ >= 0) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = write(input_, text.data(), text.size());
    }
}

void HostProcess::CloseOrders() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

// Polls every 20 ms rather than blocking, so a hung child is killed once limitMs passes; pid_ is
// reset on both paths so a later Wait or the destructor does nothing.
std::optional<int> HostProcess::Wait(int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
}

// Without Wine the host process alone counts; under Wine every process in the soak's own network
// namespace is scanned.
std::vector<pid_t> ProductProcesses(pid_t host, bool wine) {
    if (!wine) {
        return {host};
    }
    std::vector<pid_t> found;
    const std::string ours = NetworkNamespace(getpid());
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc != nullptr && (entry = readdir(proc)) != nullptr;) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // Entries of /proc that are not numbers give 0 from atoi and are skipped.
        if (pid <= 0 || NetworkNamespace(pid) != ours) {
            continue;
        }
        const std::string base = "/proc/" + std::to_string(pid);
        const std::string comm = ReadSmallFile(base + "/comm");
        const std::string commandLine = ReadSmallFile(base + "/cmdline");
        // A wineserver or a process running the host executable counts, except processes whose
        // name starts with wine_private or bash.
        if (comm.rfind("wineserver", 0) == 0 || commandLine.find("kelmor-host.exe") != std::string::npos) {
            if (comm.rfind("wine_private", 0) != 0 && comm.rfind("bash", 0) != 0) {
                found.push_back(pid);
            }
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

// Mapping a file with MAP_SHARED and locking the mapping keeps its page cache pages resident,
// which the product's own mappings of the file share.
void ResidentFiles::LockMappedBy(const std::vector<pid_t>& processes) {
    constexpr off_t kLargestFile = off_t{512} << 20;
    for (pid_t process : processes) {
        std::istringstream maps(ReadSmallFile("/proc/" + std::to_string(process) + "/maps"));
        for (std::string line; std::getline(maps, line);) {
            // Lines of anonymous mappings have no path and are skipped.
            const size_t path = line.find(" /");  // the path is the rest of the line
            if (path == std::string::npos || line.find("(deleted)") != std::string::npos) {
                continue;
            }
            const std::string file = line.substr(path + 1);
            if (locked_.count(file) != 0) {
                continue;
            }
            // Recorded before the attempt, so a file that cannot be locked is not tried again on
            // later calls.
            locked_[file] = {nullptr, 0};  // tried once, whatever comes of it
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat about {};
            // Only regular, non-empty files of at most 512 MiB are locked.
            if (fd < 0 || fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size == 0 ||
                about.st_size > kLargestFile) {
                if (fd >= 0) {
                    close(fd);
                }
                continue;
            }
            const auto size = static_cast<size_t>(about.st_size);
            void* mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            // The mapping stays valid after its descriptor is closed.
            close(fd);
            if (mapping == MAP_FAILED) {
                continue;
            }
            // mlock can fail, for example past the locked-memory limit; the file is then left
            // unlocked and not counted in lockedBytes_.
            if (mlock(mapping, size) != 0) {
                munmap(mapping, size);
                continue;
            }
            locked_[file] = {mapping, size};
            lockedBytes_ += size;
        }
    }
}

int64_t OpenDescriptors(pid_t process) {
    int64_t count = 0;
    DIR* fds = opendir(("/proc/" + std::to_string(process) + "/fd").c_str());
    for (dirent* entry; fds != nullptr && (entry = readdir(fds)) != nullptr;) {
        // Skips the "." and ".." entries, so the count is the number of open descriptors.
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
        const std::string status = ReadSmallFile("/proc/" + std::to_string(process) + "/status");
        const size_t rss = status.find("VmRSS:");
        if (rss != std::string::npos) {
            // Reads the number that follows "VmRSS:", which /proc gives in kB; atoll skips the
            // spaces before it.
            usage.residentKiB += std::atoll(status.c_str() + rss + 6);
        }
    }
    return usage;
}

long SoftDescriptorLimit(pid_t process) {
    const std::string limits = ReadSmallFile("/proc/" + std::to_string(process) + "/limits");
    const size_t line = limits.find("Max open files");
    // The first number after the label is the soft limit; "unlimited" parses as 0.
    return line == std::string::npos ? 0 : std::atol(limits.c_str() + line + 14);
}

bool RunQuietly(const std::vector<std::string>& command, std::string& output) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char*> arguments = Arguments(command);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Standard error goes into the same pipe, so output holds both streams for the caller's
        // message.
        dup2(out[1], 2);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    close(out[1]);
    output.clear();
    char buffer[4096];
    // Reads until every writer has closed the pipe, then reaps the child.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelmor::soak
