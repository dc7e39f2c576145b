/*
 * Runs a child program for Windows tests, with its standard input read from NUL and both its
 * standard output and error written to a new file in the test's temporary folder. Output and
 * WaitForOutput reread that file, so they work while the program is still running. Program keeps
 * only the process handle and the file path; a failed start leaves the handle null, and Wait then
 * returns nothing. RunProgram waits, reads the output, then lets the destructor end a program that
 * overran its limit.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"
#include "windows_process.h"

namespace kelmor::test {

std::string ProgramFolder() {
    char self[MAX_PATH];
    // The passed length, not a terminator, bounds the copied path, since the API reports how many
    // characters it wrote.
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string path(self, length);
    // For "C:\\t\\run.exe" this gives "C:\\t\\"; with no separator, npos + 1 wraps to 0 and the
    // result is empty.
    return path.substr(0, path.find_last_of("\\/") + 1);
}

Program::Program(const std::string& commandLine) {
    static std::atomic<int> counter{0};
    // The process id and a per-process counter keep file names apart across Programs and across
    // test processes running together.
    outputPath_ = ::testing::TempDir() + "kelmor-program-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(counter++) + ".out";
    // The handles must be inheritable, and CreateProcessA below passes TRUE, so that the child
    // receives them as its standard handles.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE output = CreateFileA(outputPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
    if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot redirect the output of " << commandLine;
        return;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION started{};
    // CreateProcessA may write into the command line, so it gets a writable, null-terminated copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        process_ = started.hProcess;
        CloseHandle(started.hThread);
    } else {
        ADD_FAILURE() << "cannot start " << commandLine << ": error " << GetLastError();
    }
    // The child holds its own inherited copies; closing the parent's leaves the child's output
    // file open.
    CloseHandle(output);
    CloseHandle(input);
}

Program::~Program() {
    if (process_ == nullptr) {
        return;
    }
    // Only a program still running is terminated, with exit code 99, and then given up to five
    // seconds to end.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

std::optional<unsigned long> Program::Wait(std::chrono::milliseconds limit) {
    if (process_ == nullptr || WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    // The exit code is read only after the process has signalled, so it is never the still-running
    // value.
    GetExitCodeProcess(process_, &code);
    return code;
}

std::string Program::Output() const { return ReadWholeFile(outputPath_); }

bool Program::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Each pass rereads the whole file every 20 ms; the deadline is checked only after a miss.
    while (Output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<unsigned long> RunProgram(const std::string& commandLine, std::chrono::milliseconds limit,
                                        std::string* output) {
    Program program(commandLine);
    const auto code = program.Wait(limit);
    if (output != nullptr) {
        *output = program.Output();
    }
    return code;
}

}  // namespace kelmor::test
