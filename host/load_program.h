// A steady controller load for long runs: numbered writes (LoadRecord) to
// every started port at a given rate, one request at a time per port as a
// robot program makes them, now and then an unknown request code, one read
// kept pending on every port, TELNET connecting and leaving some ports,
// bursts on order, and every answer and copy checked. One JSON line per
// answer and input byte.
#pragma once

#include <cstdint>
#include <vector>

#include "host_context.h"

namespace kelmor::host {

struct LoadPlan {
    double rate = 100;                 // requests a second over all ports
    std::vector<uint8_t> telnetPorts;  // port tasks TELNET connects to and leaves every few seconds
};

// Runs on the calling thread until "stop" or the end of standard input,
// then waits (bounded) for the answers still due and stops the host.
// Standard input may also carry "mark ID": the answer names, for each port,
// the first record number written after the line was read; and "burst
// PORT": 64 records of the largest write's size (4 MiB less 64 bytes) to
// PORT, each as soon as the previous one was answered, the port's steady
// requests waiting meanwhile.
void RunLoad(HostContext& host, const LoadPlan& plan);

}  // namespace kelmor::host
