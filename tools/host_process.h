// The product under test from outside: kelmor-host (or kelmor-host.exe under
// Wine) as a child process whose standard input takes orders and whose
// standard output is read line by line.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kelmor::tools {

class HostProcess {
public:
    // Starts command (looked up on PATH) with the given soft and hard
    // descriptor limit; its standard error goes to errorLog.
    HostProcess(std::vector<std::string> command, long descriptorLimit, const std::string& errorLog);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    int OutputFd() const { return output_; }
    // The complete lines read so far; false once the output has ended.
    bool ReadLines(std::vector<std::string>& lines);
    void Order(const std::string& line);
    void CloseOrders();
    // The exit status once it ended within limitMs; kills it otherwise.
    std::optional<int> Wait(int limitMs);
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string partial_;
};

}  // namespace kelmor::tools
