/*
 * Keeps the state every measurement of a run shares: the options, set once before the first
 * measurement and read through a pointer, and the details of the last run. It also hands out
 * loopback ports for peers in a fixed cycle, starts ser2net peers, and prints notes.
 */
#include "bench_run.h"

#include <cstdarg>
#include <cstdio>

namespace kelmor::bench {
namespace {

constexpr uint16_t kFirstPeerPort = 9150;  // peers take ports from here, one per run
constexpr uint16_t kLastPeerPort = 9199;

}  // namespace

const Options* options = nullptr;

RunDetails lastRun;

bool Wanted(const std::string& group) { return options->only.empty() || options->only.count(group) > 0; }

uint16_t NextPeerPort() {
    // The counter is shared by the whole process and wraps from 9199 back to 9150, so a port comes
    // round again after 50 calls.
    static uint16_t next = kFirstPeerPort;
    const uint16_t port = next;
    next = next == kLastPeerPort ? kFirstPeerPort : static_cast<uint16_t>(next + 1);
    return port;
}

std::unique_ptr<Ser2net> StartSer2net(const std::string& folder, uint16_t port, int clients) {
    auto peer = std::make_unique<Ser2net>(options->programs, folder, port, clients);
    return peer->Problem().empty() ? std::move(peer) : nullptr;
}

void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

}  // namespace kelmor::bench
