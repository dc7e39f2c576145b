/*
 * Implements a PortDevice that appends each call's name to calls_ and serves Poll results and
 * input bytes from queues. All of this is guarded by mutex_. Tests fill the queues with the Queue
 * methods before the loop runs, and afterwards inspect Calls, Count and Written. currentDevice is
 * the global that CurrentDevice hands out.
 */
#include "recording_device.h"

#include <algorithm>

namespace kelmor::test {

std::atomic<RecordingDevice*> currentDevice{nullptr};

PortDevice* CurrentDevice() { return currentDevice.load(); }

void RecordingDevice::Log(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

bool RecordingDevice::Poll() {
    // Log takes mutex_ itself and std::mutex is not recursive, so the logging happens before the
    // lock is taken.
    Log("Poll");
    std::unique_lock lock(mutex_);
    if (polls_.empty()) {
        return true;
    }
    const ScriptedPoll poll = polls_.front();
    polls_.pop_front();
    // The lock is released before happening runs, so that callback may call back into this device,
    // for example QueueInput, without deadlocking.
    lock.unlock();
    if (poll.happening) {
        poll.happening();
    }
    return poll.result;
}

// At most one byte is handed out per call, whatever the buffer size, so QueueInput("ab") takes two
// Reads. *count is 0 when the input queue is empty.
void RecordingDevice::Read(uint8_t* buffer, uint16_t* count) {
    Log("Read");
    std::lock_guard lock(mutex_);
    *count = 0;
    if (!input_.empty()) {
        buffer[0] = input_.front();
        input_.pop_front();
        *count = 1;
    }
}

void RecordingDevice::Write(const uint8_t* data, uint16_t length) {
    Log("Write");
    std::lock_guard lock(mutex_);
    written_.append(reinterpret_cast<const char*>(data), length);
}

void RecordingDevice::QueueEvent(std::function<void()> happening) {
    std::lock_guard lock(mutex_);
    polls_.push_back({false, std::move(happening)});
}

void RecordingDevice::QueuePolls(std::vector<bool> results) {
    std::lock_guard lock(mutex_);
    for (bool result : results) {
        polls_.push_back({result, nullptr});
    }
}

void RecordingDevice::QueueInput(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

std::vector<std::string> RecordingDevice::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

int RecordingDevice::Count(const std::string& call) {
    std::lock_guard lock(mutex_);
    // Compares whole names, so Count("Poll") counts only exact "Poll" entries.
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

std::string RecordingDevice::Written() {
    std::lock_guard lock(mutex_);
    return written_;
}

}  // namespace kelmor::test
