/*
 * Runs a program for a test with standard input from /dev/null and its standard output and error
 * sent to files of its own, then polls for its end and its output within time limits. The
 * constructor sets up the redirections as spawn file actions before the program starts. Wait polls
 * waitpid and keeps the status it reaps; Running, Signal and the destructor all go by that kept
 * status. The destructor kills a child that is still running, reaps it within a bound, and removes
 * both files.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "child_programs.h"

namespace kelmor::test {
namespace {

// The pid keeps names apart between test programs, and the counter keeps them apart within one; a
// process with pid 4242 asking a second time for "out" gets TempDir plus
// "kelmor-child-4242-1.out".
std::string UniquePath(const char* what) {
    static std::atomic<int> counter{0};
    return ::testing::TempDir() + "kelmor-child-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++) + "." + what;
}

}  // namespace

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

ChildProcess::ChildProcess(std::vector<std::string> arguments)
    : stdoutPath_(UniquePath("out")), stderrPath_(UniquePath("err")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = tools::SpawnWithDefaultSignals(std::move(arguments), actions);
    // The file actions are only needed by the spawn itself, so they can be destroyed as soon as it
    // has returned.
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so the bounded wait normally reaps the child here; the files
        // are removed whether or not it does.
        Wait(std::chrono::seconds(5));
    }
    std::remove(stdoutPath_.c_str());
    std::remove(stderrPath_.c_str());
}

void ChildProcess::Signal(int signo) const {
    if (Running()) {
        kill(pid_, signo);
    }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A kept status ends the loop at once and is returned again, since a process can be reaped
    // only once; a pid that is not positive returns nothing.
    while (pid_ > 0 && !status_) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        // The deadline is checked only after one waitpid, so a zero limit still polls once, which
        // WaitForOutput relies on.
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string ChildProcess::Stdout() const { return ReadWholeFile(stdoutPath_); }

std::string ChildProcess::Stderr() const { return ReadWholeFile(stderrPath_); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit, bool standardError) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((standardError ? Stderr() : Stdout()).find(text) == std::string::npos) {
        // The output is read once more on timeout or on the child's end, so that text written just
        // before the child exited still counts.
        if (std::chrono::steady_clock::now() > deadline || (!Running() && Wait(std::chrono::milliseconds(0)))) {
            return (standardError ? Stderr() : Stdout()).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kelmor::test
