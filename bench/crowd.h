// Clients that cost a TCP terminal port the most, on loopback, from threads
// of their own: silent ones that never answer a prompt, stalled ones that
// log in and never read, churning ones that log in and leave over and over,
// and a flood that logs in and stays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace kelmor::bench {

struct CrowdPlan {
    uint16_t port = 0;
    // A new silent client this often (none when zero); each stays silentStay.
    std::chrono::milliseconds silentEvery{0};
    std::chrono::milliseconds silentStay{25000};
    // Stalled clients kept connected at once; each is replaced after
    // stalledStay, so that the port always has some it has not dropped yet.
    int stalled = 0;
    std::chrono::milliseconds stalledStay{8000};
    // Threads that each connect, log in, take their prompts and leave, again
    // and again.
    int churners = 0;
    // Connections that log in and stay (never reading): from floodAt after
    // the start, floodPerSecond of them (all at once, their SYNs would mostly
    // wait out the backoff of a full accept queue), until floodStay after
    // floodAt, when they all leave.
    int flood = 0;
    int floodPerSecond = 500;
    std::chrono::milliseconds floodAt{0};
    std::chrono::milliseconds floodStay{0};
};

// What the crowd did, and what the port did to it.
struct CrowdCounts {
    int silent = 0;
    int stalled = 0;
    uint64_t churned = 0;     // logins completed and left
    int floodServed = 0;      // flood connections that got a prompt
    int floodTurnedAway = 0;  // closed by the port without a prompt
    int floodUnanswered = 0;  // neither, by the end of their stay
};

class Crowd {
public:
    explicit Crowd(const CrowdPlan& plan);
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void Start();
    // Closes every client it still holds (resetting the connection, so what
    // was not read is dropped at once).
    void Stop();
    CrowdCounts Counts() const;

private:
    struct Member {
        int fd;
        Clock::time_point leaveAt;
        bool greeted;  // it has sent its login answers
    };

    void Run();
    void Churn();
    void Open(std::vector<Member>& members, Clock::time_point leaveAt, bool greets, int receiveBuffer = 0);
    void GreetWhenConnected(std::vector<Member>& members);
    void LeaveWhenDue(std::vector<Member>& members, Clock::time_point now);
    void JudgeFlood();

    CrowdPlan plan_;
    std::vector<Member> silent_;
    std::vector<Member> stalled_;
    std::vector<Member> flood_;
    std::atomic<bool> stop_{false};
    std::atomic<int> silentCount_{0};
    std::atomic<int> stalledCount_{0};
    std::atomic<uint64_t> churned_{0};
    std::atomic<int> floodServed_{0};
    std::atomic<int> floodTurnedAway_{0};
    std::atomic<int> floodUnanswered_{0};
    std::thread thread_;
    std::vector<std::thread> churners_;
};

// Closes a client connection with a reset: what it did not read is dropped.
void Abandon(int fd);

}  // namespace kelmor::bench
