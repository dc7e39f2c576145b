// Puts a table between the socket layer and the system calls it makes: every
// call is noted with its arguments and then answered by the entry of `behind`
// (the system's, unless a test gives a stand-in of its own), or made to fail
// with an errno value. One record at a time; the system's table is back when
// it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "call_log.h"
#include "socket_calls.h"

namespace kelmor::test {

struct PosixCall {
    std::string name;            // as the table names it: "accept4", "getDescriptorLimit"
    std::vector<int64_t> args;   // the arguments that are numbers, descriptors or addresses, in order
    std::string data;            // what the call was handed: a socket address, sent bytes
    std::chrono::steady_clock::time_point at;  // when it was made

    std::string ToString() const;  // "setsockopt(7, 6, 4, 60, 4)"
};

class PosixCallRecord : public CallLog<PosixCall> {
public:
    PosixCallRecord();
    ~PosixCallRecord();
    PosixCallRecord(const PosixCallRecord&) = delete;
    PosixCallRecord& operator=(const PosixCallRecord&) = delete;

    // What answers the calls; change entries before the calls come. A call
    // made to fail (Fail) sets errno to the error and returns its failure;
    // startup returns the error itself.
    platform::SocketCalls behind = platform::SystemSocketCalls();

    // Used by the table's entries: notes the call; true when it is to fail,
    // its error then in *error.
    bool Note(PosixCall call, int* error) { return NoteCall(std::move(call), error); }

private:
    platform::SocketCalls recording_;
};

}  // namespace kelmor::test
