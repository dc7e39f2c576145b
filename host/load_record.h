// The numbered records a steady load writes to each port, shared by the
// load program that writes them and the checkers that read them back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::host {

// The largest write a request carries: its length is 16 bits.
inline constexpr size_t kLargestWrite = 65535;

// A steady record's size follows from its port and number; a burst record
// fills the largest write.
enum class RecordSize : uint8_t { Steady, Burst };

// "P1 #00000042 " ("+" in place of the blank for a burst record), a body of
// lowercase letters that follow from port and number (8 to 607 of them, or
// as many as fill the largest write), then CR LF. Never a 0x8F, XON or XOFF
// byte, so it crosses a TCP terminal and a serial line with flow control
// unchanged.
inline std::string LoadRecord(std::string_view port, uint64_t number, RecordSize size = RecordSize::Steady) {
    char head[32];
    std::snprintf(head, sizeof head, " #%08llu%c", static_cast<unsigned long long>(number),
                  size == RecordSize::Burst ? '+' : ' ');
    std::string record = std::string(port) + head;
    const uint64_t mixed = number * 2654435761u + static_cast<uint64_t>(port.empty() ? 0 : port.back());
    const size_t body =
        size == RecordSize::Burst ? kLargestWrite - record.size() - 2 : 8 + static_cast<size_t>((mixed >> 7) % 600);
    for (size_t i = 0; i < body; ++i) {
        record += static_cast<char>('a' + (number + i) % 26);
    }
    return record + "\r\n";
}

struct RecordHead {
    uint64_t number;
    RecordSize size;
};

// The number and size a record's head gives; nothing when text does not
// start like one.
inline std::optional<RecordHead> ReadRecordHead(std::string_view text) {
    const size_t hash = text.find(" #");
    if (hash == std::string_view::npos || hash > 4 || text.size() < hash + 11) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (size_t i = hash + 2; i < hash + 10; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    const char mark = text[hash + 10];
    if (mark != ' ' && mark != '+') {
        return std::nullopt;
    }
    return RecordHead{number, mark == '+' ? RecordSize::Burst : RecordSize::Steady};
}

}  // namespace kelmor::host
