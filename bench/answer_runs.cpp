#include <algorithm>
#include <optional>
#include <thread>

#include "bench_run.h"
#include "bench_support.h"
#include "crowd.h"
#include "kelmor_side.h"
#include "measures.h"

namespace kelmor::bench {
namespace {

constexpr size_t kPacedWriteSize = 1024;
constexpr auto kPacedWritePeriod = 10ms;
constexpr auto kAnswerLimit = 5s;  // an answer later than this ends the run
constexpr int kPacedReaders = 4;

// The crowd of the answer-time figure: a silent client every 2 s, 40
// stalled readers replaced every 8 s (the port drops each about 5 s after
// it stopped taking output), two clients logging in and out without pause.
CrowdPlan AnswerTimeCrowd(uint16_t port) {
    CrowdPlan plan;
    plan.port = port;
    plan.silentEvery = 2s;
    plan.stalled = 40;
    plan.churners = 2;
    return plan;
}

// Writes of 1 KiB to P0 every 10 ms, one at a time, for length: how long
// each took from being queued until its answer, in ms.
std::vector<double> PacedWriteTimes(std::chrono::milliseconds length) {
    std::vector<double> milliseconds;
    Packet* write = Session::MakePacket(F_WRITE, kPacedWriteSize);
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); write != nullptr && next < end;) {
        std::this_thread::sleep_until(next);
        const auto issued = Clock::now();
        write->length = kPacedWriteSize;
        write->actual = 0;
        if (!Session::Queue(kTcpPortTask, write)) {
            break;
        }
        write = Session::Await(kAnswerLimit);
        const auto took = Clock::now() - issued;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
        next = std::max(next + kPacedWritePeriod, Clock::now());
    }
    return milliseconds;
}

// After the warm-up, paced writes to P0, with the crowd on port when asked.
std::vector<double> PacedWritesBeside(uint16_t port, bool crowd) {
    std::optional<Crowd> misbehaving;
    if (crowd) {
        misbehaving.emplace(AnswerTimeCrowd(port));
        misbehaving->Start();
    }
    std::this_thread::sleep_for(options->warmUp);
    std::vector<double> times = PacedWriteTimes(options->crowd);
    if (misbehaving) {
        misbehaving->Stop();
        const CrowdCounts counts = misbehaving->Counts();
        Note("    crowd: %d silent, %d stalled, %llu logins churned\n", counts.silent, counts.stalled,
             static_cast<unsigned long long>(counts.churned));
    }
    return times;
}

}  // namespace

// The answer times of paced writes to P0 while well-behaved clients read
// everything and, with crowd, misbehaving ones work on the same port; empty
// when the run could not be set up.
std::vector<double> KelmorWriteAnswers(bool crowd) {
    Session session;
    session.Map("P0", "TCP:");
    session.StartPort(kTcpPortTask);
    const uint16_t port = session.TcpPort(kTcpPortTask, 3s);
    if (port == 0) {
        return {};
    }
    Readers readers(port, kPacedReaders, kLoginAnswers);
    if (!readers.Connected()) {
        return {};
    }
    readers.Start();
    if (!session.WaitLogins(kPacedReaders, 5s) || !readers.WaitEach(kLoginPromptBytes, 3s)) {
        return {};
    }
    std::vector<double> times = PacedWritesBeside(port, crowd);
    readers.Stop();
    return times;
}

}  // namespace kelmor::bench
