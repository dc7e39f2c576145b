// The numbered records a steady load writes to each port, shared by the
// load program that writes them and the checkers that read them back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kelmor::host {

// "P1 #00000042 " and a body of 8 to 607 lowercase letters, both following
// from port and number, then CR LF. Never a 0x8F, XON or XOFF byte, so it
// crosses a TCP terminal and a serial line with flow control unchanged.
inline std::string LoadRecord(std::string_view port, uint64_t number) {
    char head[32];
    std::snprintf(head, sizeof head, " #%08llu ", static_cast<unsigned long long>(number));
    std::string record = std::string(port) + head;
    const uint64_t mixed = number * 2654435761u + static_cast<uint64_t>(port.empty() ? 0 : port.back());
    const size_t body = 8 + static_cast<size_t>((mixed >> 7) % 600);
    for (size_t i = 0; i < body; ++i) {
        record += static_cast<char>('a' + (number + i) % 26);
    }
    return record + "\r\n";
}

// The number in a record's head; nothing when text does not start like one.
inline std::optional<uint64_t> LoadRecordNumber(std::string_view text) {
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
    return number;
}

}  // namespace kelmor::host
