#include "orders.h"

#include <iostream>
#include <thread>

namespace kelmor::host {

std::shared_ptr<Orders> Orders::ReadStandardInput() {
    auto orders = std::make_shared<Orders>();
    std::thread([orders] { orders->Read(); }).detach();
    return orders;
}

void Orders::Read() {
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    stop_ = true;
    arrived_.notify_all();
}

std::deque<std::string> Orders::Take(std::chrono::milliseconds wait) {
    std::deque<std::string> lines;
    std::unique_lock lock(mutex_);
    // A timed wait of nothing is still a wait on some systems (a clock tick
    // under Wine): none at all when none is asked for.
    if (wait.count() > 0) {
        arrived_.wait_for(lock, wait, [this] { return !lines_.empty() || stop_; });
    }
    lines.swap(lines_);
    return lines;
}

bool Orders::StopOrdered() {
    std::lock_guard lock(mutex_);
    return stop_;
}

}  // namespace kelmor::host
