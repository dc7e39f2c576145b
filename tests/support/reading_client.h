// A well-behaved terminal client: logs in, then takes everything on a thread
// of its own, as fast as it can or at the pace given, and keeps what came.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "held_tcp_device.h"
#include "tcp_client.h"

namespace kelmor::test {

// How a ReadingClient takes its output: a chunk at a time, with a pause after each.
struct ReadingPace {
    size_t chunk = 1 << 16;
    std::chrono::milliseconds pause{0};
};

class ReadingClient {
public:
    // Connects to 127.0.0.1:port. A receiveBuffer other than 0 is the
    // socket's (a small one makes a client that stops reading fill up quickly).
    explicit ReadingClient(uint16_t port = kFirstTerminalPort, int receiveBuffer = 0);
    ~ReadingClient();
    ReadingClient(const ReadingClient&) = delete;
    ReadingClient& operator=(const ReadingClient&) = delete;

    // Answers both prompts at once and, once they came, starts reading;
    // false when they did not.
    bool LogIn(ReadingPace pace = {});
    // Starts its thread, which answers each prompt only once it came, as a
    // script at a terminal does, and then reads; the prompts are the start
    // of what it received.
    void LogInPromptByPrompt(ReadingPace pace = {});
    // Starts reading, for a client whose login the test drove itself.
    void StartReading(ReadingPace pace = {});
    // Takes nothing more until told to go on.
    void Pause();
    // Stops reading for good and takes what is left until the port closes
    // the connection; false when it did not within limit.
    bool ClosedByThePort(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Stop();

    size_t Size();
    // Waits until count bytes came, or limit passed; what came.
    std::string Received(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool Send(const std::string& bytes);
    // The connection, for a login the test drives, and to close it once stopped.
    TcpClient& Connection() { return client_; }

private:
    void Read(ReadingPace pace);

    TcpClient client_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::mutex mutex_;
    std::string received_;
};

}  // namespace kelmor::test
