// Orders on standard input for the host's long-running programs (--load,
// --stream): one a line, "stop" or the end of the input ending them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kelmor::host {

// What standard input asked for; filled by a reader thread that may stay
// blocked on it until the process ends.
class Orders {
public:
    // Starts the reader thread; the orders outlive the caller's use of them.
    static std::shared_ptr<Orders> ReadStandardInput();

    // The lines that came since the last call, oldest first; waits up to
    // wait for one when none has.
    std::deque<std::string> Take(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    bool StopOrdered();

private:
    void Read();

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;
    bool stop_ = false;
};

}  // namespace kelmor::host
