// A device that records every call the service loop makes on it and plays
// back scripted Poll results and input bytes.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devices/port_device.h"

namespace kelmor::test {

class RecordingDevice final : public PortDevice {
public:
    void Open() override { Log("Open"); }
    bool Poll() override;
    void Read(uint8_t* buffer, uint16_t* count) override;
    void Write(const uint8_t* data, uint16_t length) override;
    void Close() override { Log("Close"); }
    void Dismount() override { Log("Dismount"); }

    // Poll gives these results first, then true.
    void QueuePolls(std::vector<bool> results);
    // A Poll that runs happening, then reports that something happened.
    void QueueEvent(std::function<void()> happening);
    void QueueInput(const std::string& bytes);
    std::vector<std::string> Calls();
    int Count(const std::string& call);
    std::string Written();

private:
    void Log(std::string call);

    std::mutex mutex_;
    std::vector<std::string> calls_;
    struct ScriptedPoll {
        bool result;
        std::function<void()> happening;
    };
    std::deque<ScriptedPoll> polls_;
    std::deque<uint8_t> input_;
    std::string written_;
};

// The factories a test loop can use: each hands out the one device the test
// put there (or none).
extern std::atomic<RecordingDevice*> currentDevice;
PortDevice* CurrentDevice();

}  // namespace kelmor::test
