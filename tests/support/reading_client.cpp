/*
 * Wraps a TcpClient with one reader thread. LogIn, LogInPromptByPrompt or StartReading starts a
 * thread that runs Read, which appends what arrives to received_ under mutex_. The test thread
 * reads received_ through Size and Received under the same mutex. Stop sets stop_ and joins the
 * thread, and the destructor calls Stop, so the thread never outlives client_. Only one starter
 * may be used per object, because assigning to a joinable std::thread terminates the program.
 */
#include "reading_client.h"

#include <utility>

#include "harness.h"

namespace kelmor::test {

using Clock = std::chrono::steady_clock;

ReadingClient::ReadingClient(uint16_t port, int receiveBuffer) : client_(port, receiveBuffer) {}

ReadingClient::~ReadingClient() { Stop(); }

bool ReadingClient::LogIn(ReadingPace pace) {
    // Both answers are sent before any prompt arrives, and the prompts are consumed here on the
    // test thread, so they never reach received_.
    if (!client_.Send("reader\rpw\r") || client_.Receive(kLoginPromptsSize) != kLoginPrompts) {
        return false;
    }
    StartReading(pace);
    return true;
}

void ReadingClient::LogInPromptByPrompt(ReadingPace pace) {
    thread_ = std::thread([this, pace] {
        for (const auto& [prompt, answer] : {std::pair<std::string, std::string>{"login: ", "reader\r"},
                                             std::pair<std::string, std::string>{"password: ", "pw\r"}}) {
            const std::string got = client_.Receive(prompt.size(), 10s);
            {
                std::lock_guard lock(mutex_);
                // Whatever arrived is kept even when it differs from the prompt, so a test sees
                // what came instead of the prompt.
                received_ += got;
            }
            if (got != prompt || !client_.Send(answer)) {
                return;
            }
        }
        Read(pace);
    });
}

void ReadingClient::StartReading(ReadingPace pace) {
    thread_ = std::thread([this, pace] { Read(pace); });
}

void ReadingClient::Read(ReadingPace pace) {
    // This deadline ends the thread even if Stop is never called.
    const auto deadline = Clock::now() + 120s;
    while (!stop_ && Clock::now() < deadline) {
        if (paused_) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        // The 20 ms limit makes the loop look at stop_ and paused_ at least that often.
        const std::string chunk = client_.Receive(pace.chunk, 20ms);
        {
            std::lock_guard lock(mutex_);
            received_ += chunk;
        }
        // The pace's pause applies only after data arrived, so an idle connection is polled again
        // at once.
        std::this_thread::sleep_for(chunk.empty() ? 0ms : pace.pause);
    }
}

void ReadingClient::Pause() { paused_ = true; }

bool ReadingClient::ClosedByThePort(std::chrono::milliseconds limit) {
    // The reader thread is joined first, so client_ is then read by this thread alone.
    Stop();
    std::string rest;
    const bool closed = client_.ReceiveUntilClosed(rest, limit);
    std::lock_guard lock(mutex_);
    received_ += rest;
    return closed;
}

void ReadingClient::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

size_t ReadingClient::Size() {
    std::lock_guard lock(mutex_);
    return received_.size();
}

std::string ReadingClient::Received(size_t count, std::chrono::milliseconds limit) {
    // Returns whatever came, which can be shorter than count when the limit passes first.
    WaitUntil([&] { return Size() >= count; }, limit);
    std::lock_guard lock(mutex_);
    return received_;
}

bool ReadingClient::Send(const std::string& bytes) { return client_.Send(bytes); }

}  // namespace kelmor::test
