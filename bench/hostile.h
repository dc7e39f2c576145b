// kelmor-host under a hostile crowd, judged from outside: the host started
// with a small descriptor limit and a steady controller load on every port,
// a file port, well-behaved terminal clients that check every byte, and on
// one TCP port silent clients, stalled readers and a flood of connections.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "crowd.h"
#include "process_usage.h"

namespace kelmor::bench {

struct HostilePlan {
    std::string host;      // kelmor-host
    std::string folder;    // a short one: a file port's device text holds 49 characters
    std::string errorLog;  // the host's standard error
    long hostDescriptorLimit = 1024;  // soft and hard: its raise to the hard limit keeps it
    int loadRate = 200;               // requests a second over all nine ports
    int wellBehavedP1 = 3;
    int wellBehavedP4 = 2;
    std::chrono::milliseconds length{60000};  // how long the crowd stays
    CrowdPlan crowd;                          // on P1; its port is filled in
};

struct PortAnswers {
    std::string port;
    size_t count = 0;
    double p50 = 0;  // ms
    double p99 = 0;
    double max = 0;
    double maxAt = 0;  // seconds after the crowd came
};

struct HostileResult {
    std::string problem;  // the run could not be made; nothing below holds
    std::vector<PortAnswers> ports;
    uint64_t badAnswers = 0;        // not status 0 with the full count
    uint64_t unanswered = 0;        // the load's requests never answered
    uint64_t fileWritten = 0;       // records the load wrote to the file port
    uint64_t fileFound = 0;         // the last of the consecutive records in the file
    std::string fileProblem;        // a gap, a garbled record
    int wellBehaved = 0;
    int wellBehavedWhole = 0;       // got every record in order up to the last answered
    long hostSoftLimit = 0;
    tools::Usage before;
    tools::Usage peak;               // the most seen while the crowd was there
    tools::Usage after;              // once every client had left
    CrowdCounts crowd;
};

HostileResult RunHostile(const HostilePlan& plan);

}  // namespace kelmor::bench
