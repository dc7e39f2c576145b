// A program run by a test, with its output in files and every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_files.h"

namespace kelmor::test {

class ChildProcess {
public:
    // Starts program with arguments; standard output and error go to files
    // in the test's temporary folder.
    explicit ChildProcess(std::vector<std::string> arguments);
    ~ChildProcess();

    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0 && !status_; }
    void Signal(int signo) const;
    // The wait status, or nothing when it did not end within limit.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until the output holds text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit, bool standardError = false);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stdoutPath_;
    std::string stderrPath_;
};

// The exit code in a wait status; -1 when the program did not exit but a signal ended it.
int ExitCode(int status);

}  // namespace kelmor::test
