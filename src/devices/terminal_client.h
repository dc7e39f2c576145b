// One connection of a TCP terminal port: where its login stands, and the
// output it has not taken yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "devices/output_queue.h"
#include "platform/sockets.h"

struct TerminalClient {
    using Clock = std::chrono::steady_clock;

    // The login exchange, then service: until its login is done a client
    // gives no input, and what the controller writes waits in its queue.
    enum class Step : uint8_t { AwaitingName, AwaitingPassword, LoggedIn };

    kelmor::platform::SocketHandle socket = kelmor::platform::kInvalidSocket;  // none: a free entry
    Step step = Step::AwaitingName;
    Clock::time_point promptDeadline;  // when the current prompt's answer is given up on
    Clock::time_point lastProgress;    // when it last took output, or its output began to wait
    OutputQueue output;
    // An escape byte whose five following bytes are still coming: its input
    // waits until they came or their time ran out.
    bool escapePending = false;
    uint8_t escapeTailSize = 0;  // of the five, those that came
    uint8_t escapeTail[5] = {};
    Clock::time_point escapeDeadline;

    bool Free() const { return socket == kelmor::platform::kInvalidSocket; }
    bool LoggingIn() const { return !Free() && step != Step::LoggedIn; }
    bool LoggedIn() const { return !Free() && step == Step::LoggedIn; }
};

// The client table grows with realloc.
static_assert(std::is_trivially_copyable_v<TerminalClient>);
