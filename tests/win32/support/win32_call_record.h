// Puts a table between the library and the Win32 calls it makes: every call
// is noted with its arguments and then answered by the entry of `behind`
// (the system's, unless a test gives a stand-in of its own), or made to fail.
// One record at a time; the system's table is back when it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "call_log.h"
#include "win32_calls.h"

namespace kelmor::test {

struct Win32Call {
    std::string name;              // as Win32 spells it: "CreateFileA", "__WSAFDIsSet"
    std::vector<uint32_t> args;    // the arguments that are numbers or handles, in order
    std::string data;              // what the call was handed: a file name, a DCB, a sockaddr, sent bytes
    std::chrono::steady_clock::time_point at;  // when it was made

    std::string ToString() const;  // "EscapeCommFunction(0x1234, 6)"
};

// A call as a test expects it; data is compared only where given.
struct ExpectedCall {
    std::string name;
    std::vector<uint32_t> args;
    std::string data = {};
};

// Fails the test unless calls are the expected ones, in this order.
void ExpectCalls(const std::vector<Win32Call>& calls, const std::vector<ExpectedCall>& expected);

class Win32CallRecord : public CallLog<Win32Call> {
public:
    Win32CallRecord();
    ~Win32CallRecord();
    Win32CallRecord(const Win32CallRecord&) = delete;
    Win32CallRecord& operator=(const Win32CallRecord&) = delete;

    // What answers the calls; change entries before the calls come. A call
    // made to fail (Fail) sets the last error, which WSAGetLastError reports
    // too, and returns its failure.
    platform::Win32Calls behind = platform::SystemWin32Calls();

    // Used by the table's entries: notes the call; true when it is to fail,
    // its error then set, as *error.
    bool Note(Win32Call call, int* error = nullptr);

private:
    platform::Win32Calls recording_;
};

}  // namespace kelmor::test
