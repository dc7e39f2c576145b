/*
 * Runs the program under test as a child that reads orders on its standard input and writes to a
 * non-blocking pipe, which ReadLines splits into lines. Order writes lines while input_ is open;
 * CloseOrders ends its input; Wait reaps it or kills it at a deadline. The destructor waits with a
 * limit of 0, which kills a child still running, so a clean exit needs CloseOrders and Wait first.
 */
#include "host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "child_programs.h"

namespace kelmor::tools {

HostProcess::HostProcess(std::vector<std::string> command, long descriptorLimit, const std::string& errorLog) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        // On failure pid_ and both descriptors stay -1, and the destructor then has nothing to do.
        return;
    }
    const int error = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char*> arguments = ArgumentPointers(command);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(error, 2);
        // One value serves as both the soft and the hard descriptor limit.
        const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
        setrlimit(RLIMIT_NOFILE, &limit);
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(error);
    input_ = in[1];
    output_ = out[0];
    // Non-blocking, so ReadLines returns once no more data is waiting instead of stalling.
    fcntl(output_, F_SETFL, O_NONBLOCK);
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        Wait(0);
    }
    CloseOrders();
    if (output_ >= 0) {
        close(output_);
    }
}

bool HostProcess::ReadLines(std::vector<std::string>& lines) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(output_, buffer, sizeof buffer);
        // A read of 0 is the end of the output: the child closed it or ended.
        if (got == 0) {
            return false;
        }
        if (got < 0) {
            // EAGAIN means everything waiting was read; any other error ends reading with false.
            return errno == EAGAIN || errno == EINTR;
        }
        partial_.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(partial_.substr(start, end - start));
        }
        // The incomplete tail stays for the next read: after reading "a\nb", "a" is a line and "b"
        // waits.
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

std::optional<int> HostProcess::Wait(int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    // Polls every 20 ms; the status returned is waitpid's raw status.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // The killed child is reaped, so it leaves no zombie.
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return status;
}

}  // namespace kelmor::tools
