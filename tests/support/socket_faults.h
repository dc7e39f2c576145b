// Replaces system calls of the socket layer for one test: copy the real
// table, change the entries the test wants, and the layer uses the copy
// until the object goes away.
#pragma once

#include <poll.h>

#include <algorithm>
#include <vector>

#include "socket_calls.h"

namespace kelmor::test {

class SocketFaults {
public:
    SocketFaults() = default;
    ~SocketFaults() { platform::UseSocketCalls(nullptr); }
    SocketFaults(const SocketFaults&) = delete;
    SocketFaults& operator=(const SocketFaults&) = delete;

    // The entries to change; Apply makes them take effect.
    platform::SocketCalls calls = platform::SystemSocketCalls();
    void Apply() { platform::UseSocketCalls(&calls); }
};

// A poll entry that notes each time limit it is given, for tests that the
// layer never waits where a port task must not: clear pollLimits, set
// calls.poll to RecordingPoll, then look at what was asked.
inline std::vector<int> pollLimits;
inline int RecordingPoll(pollfd* fds, nfds_t count, int timeout) {
    pollLimits.push_back(timeout);
    return ::poll(fds, count, timeout);
}
// Whether every poll recorded was given no time to wait.
inline bool NoPollWaited() {
    return std::all_of(pollLimits.begin(), pollLimits.end(), [](int limit) { return limit == 0; });
}

}  // namespace kelmor::test
