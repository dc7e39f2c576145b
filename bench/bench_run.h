// What every measurement of a kelmor-bench run shares: the options it was
// started with, the details the last measurement left besides its value, the
// ports it measures on, and its notes on standard output.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peers.h"

namespace kelmor::bench {

inline constexpr double kMega = 1e6;
inline constexpr uint8_t kTcpPortTask = 31;       // P0
inline constexpr uint8_t kFilePortTask = 192;     // P5
inline constexpr uint16_t kLargestWrite = 65535;  // an F_WRITE's length is 16 bits

struct Options {
    int repetitions = 3;
    std::vector<int> windows{1, 8};  // F_WRITEs a controller keeps in flight in the output runs
    std::chrono::milliseconds warmUp{300};
    std::chrono::milliseconds measure{1200};
    std::chrono::milliseconds idle{10000};
    int latencySamples = 120;
    int memoryClients = 64;
    std::chrono::milliseconds crowd{10000};  // paced writes of one crowd run
    std::chrono::milliseconds hostile{60000};  // how long the hostile crowd stays
    std::vector<size_t> sizes{64, 4096, kLargestWrite};  // F_WRITE lengths of the output runs
    std::vector<int> clients{1, 8};       // clients of the output runs
    std::set<std::string> only;  // empty: everything
    bool runPeers = true;  // false: Kelmor's runs alone (for a profiler)
    bool privateNetwork = true;
    std::vector<int> cpus;  // empty: wherever the scheduler likes
    std::string host;
    std::string wineRoot;  // non-empty: the Wine figures, from this source tree's windows-x86 build
    PeerPrograms programs;
};

// The run's options, set once before the first measurement.
extern const Options* options;

// What the last run saw besides its value; cleared before each run.
struct RunDetails {
    // CPU microseconds per request (all of this process's threads: port
    // tasks, controller side, clients); NaN after a peer's run.
    double cpuMicros = NAN;
    // Answer times of its writes in the measuring window, in ms.
    std::vector<double> answerMs;
    // Why its value is no figure ("reader-closed", ...); empty when it is.
    std::string failure;
};

extern RunDetails lastRun;

// Whether --only names the group of figures (or names none).
bool Wanted(const std::string& group);

// A loopback port for a peer or a bare port, one per run: none is reused
// while an earlier run may still hold it.
uint16_t NextPeerPort();

// ser2net on port with the run's programs; null when it did not start.
std::unique_ptr<Ser2net> StartSer2net(const std::string& folder, uint16_t port, int clients);

// printf to standard output, flushed at once.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelmor::bench
