/*
 * Builds random keystroke sequences for a port, sends them, and checks that the bytes the
 * controller later reads match what a terminal should deliver. Each Typing pairs the bytes sent
 * with the bytes expected: plain bytes pass through as they are, and an escape sequence collapses
 * to the one byte it names. Type registers at most one pending typing per port in typing_. OnInput
 * then walks that typing byte by byte, and CheckTypingDeadlines reports and forgets any typing
 * left incomplete for too long.
 */
#include "soak.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace kelmor::soak {

namespace {

// Bytes a terminal delivers as they are.
void TypePlain(Typing& typing, char c) {
    typing.sent += c;
    typing.expected += c;
}

// 0x8F, three ignored bytes, two hex digits: the byte they name.
void TypeEscape(Typing& typing, std::mt19937& random) {
    // Any of the 256 byte values may be named, the escape byte itself included; expected gets only
    // that one byte, not the six sent.
    const auto value = static_cast<uint8_t>(random());
    char escape[8];
    std::snprintf(escape, sizeof escape, "\x8Fxyz%02X", value);
    typing.sent += escape;
    typing.expected += static_cast<char>(value);
}

// Any byte but the escape byte.
void TypeGarbage(Typing& typing, std::mt19937& random) {
    for (int i = 0; i < 6; ++i) {
        const char c = static_cast<char>(random() % 256);
        // 0x8F is swapped for 0x8E so that no garbage byte can start an escape and swallow the
        // bytes after it.
        TypePlain(typing, c == '\x8F' ? '\x8E' : c);
    }
}

}  // namespace

Typing MakeTyping(std::mt19937& random, bool serial) {
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:-";
    Typing typing;
    // Gives 4 to 19 plain characters; sizeof kPlain - 1 below leaves out the terminating NUL.
    const int length = 4 + static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) {
        TypePlain(typing, kPlain[random() % (sizeof kPlain - 1)]);
    }
    // A serial port gets plain text only.
    if (serial) {
        return typing;
    }
    if (random() % 3 == 0) {
        TypeEscape(typing, random);
    }
    if (random() % 4 == 0) {
        TypeGarbage(typing, random);
    }
    if (random() % 5 == 0) {  // a lone escape byte at the end: delivered as it is
        TypePlain(typing, '\x8F');
    }
    return typing;
}

void Soak::OnInput(const std::string& port, char byte) {
    auto pending = typing_.find(port);
    if (pending == typing_.end()) {
        report_.Break("typed input reaches the controller's reads, whole and in order", port, Now(),
                      "byte " + std::to_string(static_cast<uint8_t>(byte)) + " that nobody typed");
        return;
    }
    PendingTyping& typed = pending->second;
    // delivered is always below expected.size() here, because a typing is erased the moment its
    // last byte arrives.
    if (typed.typing.expected[typed.delivered] != byte) {
        report_.Break("typed input reaches the controller's reads, whole and in order", port, Now(),
                      "byte " + std::to_string(static_cast<uint8_t>(byte)) + " where " +
                          std::to_string(static_cast<uint8_t>(typed.typing.expected[typed.delivered])) +
                          " was typed");
        // After a mismatch the rest of the typing is dropped, so any later bytes on this port
        // count as untyped.
        typing_.erase(pending);
        return;
    }
    if (++typed.delivered == typed.typing.expected.size()) {
        inputChecked_ += typed.delivered;
        typing_.erase(pending);
    }
}

void Soak::CheckTypingDeadlines(double now) {
    for (auto it = typing_.begin(); it != typing_.end();) {
        if (now - it->second.since > kTypedInputLimit) {
            report_.Break("typed input reaches the controller's reads, whole and in order", it->first, now,
                          std::to_string(it->second.typing.expected.size() - it->second.delivered) +
                              " bytes not delivered in 60 s");
            it = typing_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Soak::Type(const std::string& port, int holder, int fd, bool serial) {
    if (typing_.count(port) != 0) {
        return false;
    }
    PendingTyping pending{MakeTyping(random_, serial), 0, Now(), holder};
    if (send(fd, pending.typing.sent.data(), pending.typing.sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(pending.typing.sent.size())) {
        // When send does not take the whole text, a serial port tries a plain write. Any other
        // port, or a short write, returns false and registers nothing.
        if (!serial || write(fd, pending.typing.sent.data(), pending.typing.sent.size()) !=
                           static_cast<ssize_t>(pending.typing.sent.size())) {
            return false;
        }
    }
    typing_[port] = std::move(pending);
    return true;
}

void Soak::TypeOnSerial(double now) {
    if (serialGreeted_ && now >= nextSerialType_ && Type("P2", -1, peer_, true)) {
        // The next serial typing comes 1.000 to 2.999 s later. When Type fails, the time stays as
        // it is, so the next call tries again.
        nextSerialType_ = now + 1 + static_cast<double>(random_() % 2000) / 1000;
    }
}

}  // namespace kelmor::soak
