// One connection of a TCP terminal port, from its login to its drop: the
// login steps, the output it has not taken yet and the pace it takes it at,
// the escape sequence it may be in the middle of.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "devices/output_queue.h"
#include "platform/sockets.h"

struct TerminalClient {
    using Clock = std::chrono::steady_clock;

    static constexpr uint32_t kLoginAnswerLimitMs = 10000;  // per prompt; then the next step anyway
    static constexpr uint32_t kStallLimitMs = 5000;         // output waiting, none taken: dropped
    static constexpr uint32_t kEscapeTailLimitMs = 200;     // the five bytes after 0x8F; then 0x8F alone
    // A write that leaves a client with more than kHighMark queued waits for
    // it, at most kHoldLimitMs, when it takes output fast enough to be back
    // under the mark by then.
    static constexpr uint32_t kHighMark = 256 * 1024;
    static constexpr uint32_t kHoldLimitMs = 50;
    // Input is taken from a connection this many bytes at a time at most and
    // handed to the controller a byte a read: one receive serves many reads.
    static constexpr uint8_t kInputChunk = 64;

    // The login exchange, then service: until its login is done a client
    // gives no input, and what the controller writes waits in its queue.
    enum class Step : uint8_t { AwaitingName, AwaitingPassword, LoggedIn };

    // The bytes a client took lately, in windows of kPaceWindowMs: the one
    // under way and the one before it; and since when it has had output
    // waiting, for a client takes only what there is while it keeps up.
    static constexpr uint32_t kPaceWindowMs = 500;
    struct Pace {
        Clock::time_point windowStart;
        uint32_t thisWindow = 0;
        uint32_t lastWindow = 0;
        Clock::time_point behindSince;

        void Note(uint32_t taken, Clock::time_point now);
        // About what it took in the last kPaceWindowMs.
        uint32_t Recent(Clock::time_point now) const;
        // About what it takes in a hold at that pace: what it took lately
        // over the time it was behind in the last kPaceWindowMs (a reader
        // that kept up until a burst began is judged by the burst alone).
        uint64_t InAHold(Clock::time_point now) const;
    };

    kelmor::platform::SocketHandle socket = kelmor::platform::kInvalidSocket;  // none: gone
    Step step = Step::AwaitingName;
    Clock::time_point promptSent;      // when the current prompt went out
    Clock::time_point lastProgress;    // when it last took output, or its output began to wait
    OutputQueue output;
    Pace pace;
    // Input taken from the connection and not yet delivered, from inputNext
    // up to inputEnd. A client that leaves keeps its entry until Read has
    // delivered it.
    uint8_t input[kInputChunk] = {};
    uint8_t inputNext = 0;
    uint8_t inputEnd = 0;
    // An escape byte whose five following bytes are still coming: its input
    // waits until they came or their time ran out. A client that leaves with
    // one under way keeps its entry until Read has delivered it.
    bool escapePending = false;
    uint8_t escapeTailSize = 0;  // of the five, those that came
    uint8_t escapeTail[5] = {};
    Clock::time_point escapeDeadline;

    bool Connected() const { return socket != kelmor::platform::kInvalidSocket; }
    // Input it gave that Read has yet to deliver: taken bytes, or an escape.
    bool HoldsInput() const { return inputNext < inputEnd || escapePending; }
    bool Free() const { return !Connected() && !HoldsInput(); }
    bool LoggingIn() const { return Connected() && step != Step::LoggedIn; }
    bool LoggedIn() const { return Connected() && step == Step::LoggedIn; }
    // Whether Read has anything of it to look at: a connection logged in, or
    // input its client left behind.
    bool GivesInput() const { return LoggedIn() || HoldsInput(); }

    // Login

    // A new connection in this (free) entry: greeted with the first prompt.
    void Begin(kelmor::platform::SocketHandle connection);
    // Takes the answers that came (answered: its connection was found
    // readable), and moves the login on past a prompt whose time ran out.
    void AdvanceLogin(bool answered);

    // Input

    // Its next input byte, if it has one ready: a byte taken before, one
    // that came (readable: its connection was found readable), or an escape
    // settled. A connection found closed or failed is dropped.
    bool TakeInput(bool readable, uint8_t& byte);

    // Output. A write reads the clock once: now is its time for every client.

    // Hands it what it takes now of its queue and then of data; what is left
    // of data is to be queued (0 when it took all), -1 when the connection
    // failed. A client still logging in takes nothing yet.
    int32_t Offer(const uint8_t* data, uint32_t length, Clock::time_point now);
    // Queues what it did not take; false when its queue would overflow or no
    // memory could be had.
    bool Queue(const uint8_t* data, uint32_t length, Clock::time_point now);
    // Hands it as much of its queue as it takes now; false when the
    // connection failed, or when its output has waited the stall limit with
    // nothing taken.
    bool HandOn(Clock::time_point now);
    // Whether its output has waited the stall limit with nothing taken.
    bool Stalled(Clock::time_point now) const;
    // Over the high mark, and taking output fast enough (judged by the last
    // kPaceWindowMs, while it was behind) to be back under it within
    // kHoldLimitMs: a reader that keeps up sets the pace, one that cannot
    // catch up within a hold, or stopped, does not. A client still logging
    // in takes nothing yet: over the mark, it is worth the wait while its
    // prompt is younger than kHoldLimitMs, for a client that answers at once
    // would otherwise overflow before its login is done.
    bool WorthWaitingFor(Clock::time_point now) const;

    // Closes the connection and gives its queue back. A client dropped
    // before its login was done gets its login notice now: every client that
    // came gets one. Input taken, and an escape under way, stay for Read to
    // deliver.
    void Drop();

private:
    void NextLoginStep();
    bool SettleEscape(uint8_t& byte);
    bool TakeEscapeTail();
    bool ReceiveInput();
    void NoteTaken(uint32_t taken, Clock::time_point now);
};

// The client table grows with realloc.
static_assert(std::is_trivially_copyable_v<TerminalClient>);
