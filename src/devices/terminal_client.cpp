#include "devices/terminal_client.h"

#include <algorithm>
#include <cstring>

#include "devices/controller_login.h"

namespace {

namespace net = kelmor::platform;
using Clock = TerminalClient::Clock;
using Step = TerminalClient::Step;
using std::chrono::milliseconds;

constexpr auto kLoginAnswerLimit = milliseconds(TerminalClient::kLoginAnswerLimitMs);
constexpr auto kStallLimit = milliseconds(TerminalClient::kStallLimitMs);
constexpr auto kEscapeTailLimit = milliseconds(TerminalClient::kEscapeTailLimitMs);
constexpr auto kPaceWindow = milliseconds(TerminalClient::kPaceWindowMs);

constexpr const char kLoginPrompt[] = "login: ";
constexpr const char kPasswordPrompt[] = "password: ";
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kEscapeByte = 0x8F;
constexpr uint8_t kEscapeTailSize = 5;
constexpr int32_t kAnswerChunkSize = 256;

// A prompt to a connection that is new, or has just answered: it has room,
// and a text it does not take is not noticed.
void SendText(net::SocketHandle client, const char* text) {
    net::SendAvailable(client, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)));
}

enum class Answer { Pending, Complete, ConnectionEnded };

// Throws away what came of the answer to a prompt, up to and including its
// carriage return; what follows stays for the next step, or for Read. Takes
// at most one chunk a call, so endless input cannot keep the task here.
Answer DiscardAnswer(net::SocketHandle client) {
    uint8_t chunk[kAnswerChunkSize];
    const int32_t peeked = net::PeekAvailable(client, chunk, kAnswerChunkSize);
    if (peeked == 0) {
        return Answer::Pending;
    }
    if (peeked < 0) {
        return Answer::ConnectionEnded;
    }
    const void* end = std::memchr(chunk, kCarriageReturn, static_cast<size_t>(peeked));
    const int32_t answered = end != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(end) - chunk) + 1 : peeked;
    net::ReceiveAvailable(client, chunk, answered);
    return end != nullptr ? Answer::Complete : Answer::Pending;
}

int HexDigit(uint8_t digit) {
    const auto code = static_cast<int8_t>(digit);
    return code <= 64 ? code - 48 : code - 55;
}

}  // namespace

void TerminalClient::Pace::Note(uint32_t taken, Clock::time_point now) {
    const auto elapsed = now - windowStart;
    if (elapsed >= 2 * kPaceWindow) {
        lastWindow = 0;
        thisWindow = 0;
        windowStart = now;
    } else if (elapsed >= kPaceWindow) {
        lastWindow = thisWindow;
        thisWindow = 0;
        windowStart += kPaceWindow;
    }
    thisWindow += taken;
}

// The window under way, and the share of the one before that still lies
// within the last kPaceWindowMs.
uint32_t TerminalClient::Pace::Recent(Clock::time_point now) const {
    const auto elapsed = now - windowStart;
    if (elapsed >= 2 * kPaceWindow) {
        return 0;
    }
    if (elapsed >= kPaceWindow) {
        return static_cast<uint32_t>(thisWindow * (2 * kPaceWindow - elapsed) / kPaceWindow);
    }
    return thisWindow + static_cast<uint32_t>(lastWindow * (kPaceWindow - elapsed) / kPaceWindow);
}

uint64_t TerminalClient::Pace::InAHold(Clock::time_point now) const {
    const auto behind = std::clamp<Clock::duration>(now - behindSince, std::chrono::milliseconds(1), kPaceWindow);
    return uint64_t{Recent(now)} * milliseconds(kHoldLimitMs) / behind;
}

void TerminalClient::Begin(net::SocketHandle connection) {
    const auto now = Clock::now();
    *this = TerminalClient();
    socket = connection;
    promptSent = now;
    lastProgress = now;
    pace.windowStart = now;
    SendText(socket, kLoginPrompt);
}

// An answer that came, or a connection that ended, moves the login on; a
// name and password that came together both do.
void TerminalClient::AdvanceLogin(bool answered) {
    while (answered && LoggingIn() && DiscardAnswer(socket) != Answer::Pending) {
        NextLoginStep();
    }
    if (LoggingIn() && Clock::now() >= promptSent + kLoginAnswerLimit) {
        NextLoginStep();
    }
}

void TerminalClient::NextLoginStep() {
    const auto now = Clock::now();
    if (step == Step::AwaitingName) {
        SendText(socket, kPasswordPrompt);
        step = Step::AwaitingPassword;
        promptSent = now;
        return;
    }
    step = Step::LoggedIn;
    lastProgress = now;  // its queue starts moving now
    SendLoginNotice();
}

bool TerminalClient::TakeInput(bool readable, uint8_t& byte) {
    if (escapePending) {
        return SettleEscape(byte);
    }
    if (inputNext == inputEnd && !(readable && ReceiveInput())) {
        return false;
    }
    byte = input[inputNext++];
    if (byte != kEscapeByte) {
        return true;
    }
    escapePending = true;
    escapeTailSize = 0;
    escapeDeadline = Clock::now() + kEscapeTailLimit;
    return SettleEscape(byte);
}

// Takes what has come of its input, kInputChunk bytes at most; false when
// nothing had, or the connection ended or failed (it is dropped).
bool TerminalClient::ReceiveInput() {
    const int32_t received = net::ReceiveAvailable(socket, input, kInputChunk);
    if (received < 0) {
        Drop();
    }
    inputNext = 0;
    inputEnd = static_cast<uint8_t>(std::max(received, 0));
    return received > 0;
}

// Takes what has come of the five bytes after an escape byte, what was taken
// before first, without waiting; false when the connection ended or failed,
// so that no more will come.
bool TerminalClient::TakeEscapeTail() {
    while (inputNext < inputEnd && escapeTailSize < kEscapeTailSize) {
        escapeTail[escapeTailSize++] = input[inputNext++];
    }
    while (Connected() && escapeTailSize < kEscapeTailSize) {
        const int32_t received =
            net::ReceiveAvailable(socket, escapeTail + escapeTailSize, kEscapeTailSize - escapeTailSize);
        if (received <= 0) {
            return received == 0;
        }
        escapeTailSize += static_cast<uint8_t>(received);
    }
    return Connected();
}

// True once the escape is settled: all five came (the byte they name is
// delivered), the connection ended, failed or went (its client was
// dropped), or their time ran out (the escape byte itself is delivered, the
// bytes that came are lost).
bool TerminalClient::SettleEscape(uint8_t& byte) {
    const bool moreMayCome = TakeEscapeTail();
    if (escapeTailSize == kEscapeTailSize) {
        byte = static_cast<uint8_t>(16 * HexDigit(escapeTail[3]) + HexDigit(escapeTail[4]));
    } else if (moreMayCome && Clock::now() < escapeDeadline) {
        return false;
    } else {
        byte = kEscapeByte;
    }
    escapePending = false;
    return true;
}

int32_t TerminalClient::Offer(const uint8_t* data, uint32_t length, Clock::time_point now) {
    if (!LoggedIn()) {
        return static_cast<int32_t>(length);
    }
    if (!HandOn(now)) {
        return -1;
    }
    if (!output.Empty()) {
        return static_cast<int32_t>(length);  // behind what waits already
    }
    const int32_t taken = net::SendAvailable(socket, data, static_cast<int32_t>(length));
    if (taken < 0) {
        return -1;
    }
    NoteTaken(static_cast<uint32_t>(taken), now);
    if (static_cast<uint32_t>(taken) < length) {
        lastProgress = now;  // the rest starts waiting now
    }
    return static_cast<int32_t>(length) - taken;
}

bool TerminalClient::Queue(const uint8_t* data, uint32_t length, Clock::time_point now) {
    if (output.Empty()) {
        pace.behindSince = now;
    }
    return output.Append(data, length);
}

bool TerminalClient::HandOn(Clock::time_point now) {
    while (!output.Empty()) {
        const int32_t taken = net::SendAvailable(socket, output.Front(), static_cast<int32_t>(output.size));
        if (taken < 0) {
            return false;
        }
        if (taken == 0) {
            return !Stalled(now);
        }
        output.Consume(static_cast<uint32_t>(taken));
        NoteTaken(static_cast<uint32_t>(taken), now);
        lastProgress = now;
    }
    return true;
}

bool TerminalClient::Stalled(Clock::time_point now) const { return now - lastProgress >= kStallLimit; }

bool TerminalClient::WorthWaitingFor(Clock::time_point now) const {
    if (!Connected() || output.size <= kHighMark) {
        return false;
    }
    if (LoggingIn()) {
        return now - promptSent < milliseconds(kHoldLimitMs);
    }
    return pace.InAHold(now) >= output.size - kHighMark;
}

void TerminalClient::NoteTaken(uint32_t taken, Clock::time_point now) {
    if (taken > 0) {
        pace.Note(taken, now);
    }
}

void TerminalClient::Drop() {
    if (escapePending) {
        TakeEscapeTail();  // what came before it left is still its input
    }
    const bool loginUnderWay = LoggingIn();
    net::CloseSocket(socket);
    socket = net::kInvalidSocket;
    output.Release();
    if (loginUnderWay) {
        SendLoginNotice();
    }
}
