// Request streams for measurements: requests of one kind kept in flight to
// port tasks, each answer queued again at once, as a controller that writes
// or reads back to back does. Counted on order, so that a measuring program
// outside the host can tell what was answered between two points in time.
#pragma once

#include <cstdint>
#include <vector>

#include "host_context.h"

namespace kelmor::host {

struct StreamPlan {
    uint8_t task;
    uint8_t code;   // F_WRITE or F_READ
    uint16_t size;  // bytes a write carries, or a read asks for
    int window;     // requests kept in flight
};

// Runs on the calling thread. Orders on standard input: "start" queues the
// streams' first requests; "count" prints one JSON line on standard output,
//   {"event":"count","answered":N,"bytes":B,"us":T,"p50_us":..,"p99_us":..,"max_us":..}
// with the answers and their bytes so far, the host's uptime in
// microseconds, and the answer times of the answers since the last count;
// "stop" or the end of standard input stops the host.
void RunStreams(HostContext& host, const std::vector<StreamPlan>& plans);

}  // namespace kelmor::host
