/*
 * Plays a crowd of misbehaving clients against one loopback port while a measurement runs. One
 * thread opens and drops silent clients, clients that send their login answers but never read, and
 * a timed flood whose outcome is judged by peeking at each socket. Separate threads log in and out
 * in a loop. All members are vectors owned by the Run thread. Counters are atomics that Counts
 * reads from any thread.
 */
#include "crowd.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelmor_side.h"

namespace kelmor::bench {
namespace {

constexpr int kStalledReceiveBuffer = 4096;
constexpr auto kCrowdTick = 5ms;
constexpr auto kChurnPromptLimit = 3s;

int ConnectWithoutWaiting(uint16_t port, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (receiveBuffer > 0) {
        // SO_RCVBUF is set before connect so that the small buffer already applies during the
        // handshake.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a non-blocking socket EINPROGRESS is the normal result, and the connection finishes
    // later.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

enum class Heard { Prompt, Closed, Nothing };

// What the port has told a client that never read, without taking it.
Heard Listen(int fd) {
    char byte = 0;
    // MSG_PEEK leaves the byte in place. ENOTCONN means the connection has not finished yet, so it
    // counts as Nothing.
    const ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        return Heard::Prompt;
    }
    if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
        return Heard::Closed;
    }
    return Heard::Nothing;
}

}  // namespace

void Abandon(int fd) {
    // Linger on with a zero timeout makes close reset the connection, dropping unsent data instead
    // of closing it in order.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

Crowd::Crowd(const CrowdPlan& plan) : plan_(plan) {}

Crowd::~Crowd() { Stop(); }

void Crowd::Start() {
    thread_ = std::thread([this] { Run(); });
    for (int i = 0; i < plan_.churners; ++i) {
        churners_.emplace_back([this] { Churn(); });
    }
}

void Crowd::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (std::thread& churner : churners_) {
        churner.join();
    }
    churners_.clear();
}

CrowdCounts Crowd::Counts() const {
    return {silentCount_.load(), stalledCount_.load(), churned_.load(),
            floodServed_.load(), floodTurnedAway_.load(), floodUnanswered_.load()};
}

void Crowd::Run() {
    const auto start = Clock::now();
    auto nextSilent = start;
    const auto floodStart = start + plan_.floodAt;
    const auto floodEnd = floodStart + plan_.floodStay;
    int flooded = 0;
    // The first stalled clients leave in turn over one stay, so that their
    // replacements come one at a time rather than all together.
    for (int i = 0; i < plan_.stalled; ++i) {
        // With 40 stalled and an 8 s stay, client i leaves at (i + 1) × 0.2 s, so the first leaves
        // at 0.2 s and the last at 8 s.
        Open(stalled_, start + plan_.stalledStay * (i + 1) / plan_.stalled, true, kStalledReceiveBuffer);
    }
    while (!stop_.load()) {
        const auto now = Clock::now();
        // A zero silentEvery turns silent clients off. nextSilent advances by whole periods, so
        // after a late tick one client per tick is opened until the schedule catches up.
        if (plan_.silentEvery.count() > 0 && now >= nextSilent) {
            Open(silent_, now + plan_.silentStay, false);
            nextSilent += plan_.silentEvery;
        }
        while (static_cast<int>(stalled_.size()) < plan_.stalled) {
            Open(stalled_, now + plan_.stalledStay, true, kStalledReceiveBuffer);
        }
        // For example, with floodPerSecond 100 at 250 ms after floodStart, 25 flood clients are
        // due, capped at plan_.flood. Before floodStart the value is negative, but the loop's time
        // check already stops it.
        const auto floodDue = std::min<int64_t>(
            plan_.flood, std::chrono::duration_cast<std::chrono::milliseconds>(now - floodStart).count() *
                             plan_.floodPerSecond / 1000);
        for (; now >= floodStart && now < floodEnd && flooded < floodDue; ++flooded) {
            Open(flood_, floodEnd, true);
        }
        GreetWhenConnected(stalled_);
        GreetWhenConnected(flood_);
        // Every flood member leaves at floodEnd, so the first one being due means the whole flood
        // is judged at once.
        if (!flood_.empty() && now >= flood_.front().leaveAt) {
            JudgeFlood();
        }
        LeaveWhenDue(silent_, now);
        LeaveWhenDue(stalled_, now);
        LeaveWhenDue(flood_, now);
        std::this_thread::sleep_for(kCrowdTick);
    }
    if (!flood_.empty()) {
        JudgeFlood();
    }
    // After Stop, every remaining member is dropped whatever its time.
    LeaveWhenDue(silent_, Clock::time_point::max());
    LeaveWhenDue(stalled_, Clock::time_point::max());
    LeaveWhenDue(flood_, Clock::time_point::max());
}

void Crowd::Open(std::vector<Member>& members, Clock::time_point leaveAt, bool greets, int receiveBuffer) {
    const int fd = ConnectWithoutWaiting(plan_.port, receiveBuffer);
    if (fd < 0) {
        return;
    }
    // Members that do not greet start out marked greeted, so they never send. Flood members are
    // counted only when judged.
    members.push_back({fd, leaveAt, !greets});
    if (&members == &silent_) {
        ++silentCount_;
    } else if (&members == &stalled_) {
        ++stalledCount_;
    }
}

// The login answers go as soon as the connection is there; the port takes
// them whenever it gets to the login.
void Crowd::GreetWhenConnected(std::vector<Member>& members) {
    for (Member& member : members) {
        if (member.greeted) {
            continue;
        }
        const ssize_t sent = send(member.fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A member is marked greeted once a send took bytes or failed for good. While the send
        // would block or the socket is still connecting, it is tried again next tick.
        member.greeted = sent > 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
    }
}

void Crowd::LeaveWhenDue(std::vector<Member>& members, Clock::time_point now) {
    for (auto it = members.begin(); it != members.end();) {
        if (now >= it->leaveAt) {
            Abandon(it->fd);
            it = members.erase(it);
        } else {
            ++it;
        }
    }
}

void Crowd::JudgeFlood() {
    for (const Member& member : flood_) {
        switch (Listen(member.fd)) {
            case Heard::Prompt: ++floodServed_; break;
            case Heard::Closed: ++floodTurnedAway_; break;
            case Heard::Nothing: ++floodUnanswered_; break;
        }
    }
    LeaveWhenDue(flood_, Clock::time_point::max());
}

void Crowd::Churn() {
    while (!stop_.load()) {
        // A failed connect takes up to 1 s of retries, then the outer loop checks stop_ and tries
        // again.
        const int fd = ConnectLoopback(plan_.port, 1s);
        if (fd < 0) {
            continue;
        }
        size_t heard = 0;
        if (send(fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_NOSIGNAL) > 0) {
            const auto deadline = Clock::now() + kChurnPromptLimit;
            char buffer[4096];
            while (heard < kLoginPromptBytes && Clock::now() < deadline && !stop_.load()) {
                pollfd readable{fd, POLLIN, 0};
                if (poll(&readable, 1, 20) != 1) {
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    break;
                }
                heard += static_cast<size_t>(got);
            }
        }
        // A login counts only when at least kLoginPromptBytes came back within 3 s, before the
        // port closed or Stop.
        churned_ += heard >= kLoginPromptBytes ? 1 : 0;
        close(fd);
    }
}

}  // namespace kelmor::bench
