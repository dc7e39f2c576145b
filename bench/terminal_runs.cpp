#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <random>
#include <thread>

#include "bench_run.h"
#include "bench_support.h"
#include "kelmor_side.h"
#include "measures.h"

namespace kelmor::bench {
namespace {

struct LoggedInClient {
    int fd = -1;
    ~LoggedInClient() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Connects one client to P0's terminal and logs it in.
uint16_t StartTerminal(Session& session, LoggedInClient& client) {
    session.Map("P0", "TCP:");
    session.StartPort(kTcpPortTask);
    const uint16_t port = session.TcpPort(kTcpPortTask, 3s);
    if (port == 0) {
        return 0;
    }
    client.fd = ConnectLoopback(port, 3s);
    if (client.fd < 0 || send(client.fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_NOSIGNAL) < 0 ||
        !session.WaitLogins(1, 5s)) {
        return 0;
    }
    return port;
}

// Bytes a client sends one at a time, and the controller's reads of them.
struct LatencyProbe {
    explicit LatencyProbe(int count) : samples(count), sentAt(static_cast<size_t>(count)) {}

    // The next byte goes a random 1..49 ms after the controller got the
    // last: about two idle waits, so it lands anywhere in the port's cycle.
    void Send(int fd, uint32_t seed) {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause(1, 49);
        for (int i = 0; i < samples && !stop; ++i) {
            const auto deadline = Clock::now() + 1s;
            while (delivered.load() < i && Clock::now() < deadline && !stop) {
                std::this_thread::sleep_for(200us);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            sentAt[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count());
            const char byte = static_cast<char>('a' + i % 26);
            if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
    }

    // One F_READ after another on P0: how long each byte took from being
    // sent until the controller held it, in ms.
    std::vector<double> AwaitDeliveries() {
        std::vector<double> milliseconds;
        Packet* read = Session::MakePacket(F_READ, 1);
        bool queued = read != nullptr && Session::Queue(kTcpPortTask, read);
        const auto deadline = Clock::now() + std::chrono::milliseconds(samples * 100 + 2000);
        while (queued && delivered.load() < samples && Clock::now() < deadline) {
            Packet* answer = Session::Await(100ms);
            if (answer == nullptr) {
                continue;
            }
            const int64_t now = Clock::now().time_since_epoch().count();
            const int index = delivered.load();
            const Clock::duration took(now - sentAt[static_cast<size_t>(index)].load());
            milliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
            delivered.store(index + 1);
            answer->actual = 0;
            queued = Session::Queue(kTcpPortTask, answer);
        }
        return milliseconds;
    }

    const int samples;
    std::vector<std::atomic<int64_t>> sentAt;
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
};

// This process's CPU time while it idles for length, in percent of one
// core, after half a second to settle.
double IdleCpuPercent(std::chrono::milliseconds length) {
    std::this_thread::sleep_for(500ms);
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    return 100.0 * cpu / Seconds(Clock::now() - start);
}

}  // namespace

// Bytes per second.
double KelmorInput() {
    Session session;
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return NAN;
    }
    Sender sender(client.fd);
    RequestStream reads(kTcpPortTask, F_READ, 1, 1);
    reads.Start();
    sender.Start();
    const double rate = RateOver([&] { return reads.BytesAnswered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    sender.Stop();
    reads.Stop();
    return rate;
}

// Round trips per second of an empty packet between task 1 and a task that
// answers at once.
double BareRoundTrip() {
    Session session;
    session.StartEcho();
    RequestStream pings(kEchoTask, 0, 0, 1);
    pings.Start();
    const double rate = RateOver([&] { return pings.Answered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    pings.Stop();
    return rate;
}

Latency KelmorLatency(uint32_t seed) {
    Session session;
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return {};
    }
    LatencyProbe probe(options->latencySamples);
    std::thread sender([&] { probe.Send(client.fd, seed); });
    const std::vector<double> milliseconds = probe.AwaitDeliveries();
    probe.stop = true;
    sender.join();
    if (static_cast<int>(milliseconds.size()) < probe.samples) {
        return {};
    }
    return {Percentile(milliseconds, 0.50), Percentile(milliseconds, 0.99), Percentile(milliseconds, 1.0)};
}

// Percent of one core. With reads, one F_READ is pending on every port, as
// on a controller that listens to all of them; a read pending on the file
// port makes its device open and close the file on every idle pass.
double KelmorIdle(const std::string& folder, bool reads, std::chrono::milliseconds length) {
    Session session;
    for (int digit = 1; digit <= 8; ++digit) {
        const char port[] = {'P', static_cast<char>('0' + digit), '\0'};
        session.Map(port, digit == 5 ? folder + "/idle-p5.txt" : "NUL:");
    }
    for (uint8_t task : kPortTasks) {
        if (task != kTcpPortTask) {
            session.StartPort(task);
        }
    }
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return NAN;
    }
    for (uint8_t task : kPortTasks) {
        Packet* read = reads ? Session::MakePacket(F_READ, 1) : nullptr;
        if (read != nullptr) {
            Session::Queue(task, read);
        }
    }
    return IdleCpuPercent(length);
}

// Nine tasks that only wait in the kernel, 24 ms at a time, as the port loop
// does: what the idle wait costs by itself. A rate, so half the length does.
double BareIdle() {
    Session session;
    for (uint8_t task = kEchoTask; task < kEchoTask + std::size(kPortTasks); ++task) {
        session.StartEcho(task);
    }
    return IdleCpuPercent(options->idle / 2);
}

}  // namespace kelmor::bench
