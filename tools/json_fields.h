// Fields of the host's --log-json lines, read the simple way: every line is
// one flat object that the host wrote, so a field is found by its name.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace kelmor::tools {

inline std::optional<int64_t> JsonNumber(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoll(line.c_str() + at + marker.size(), nullptr, 10);
}

inline std::string JsonText(const std::string& line, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const size_t end = line.find('"', at + marker.size());
    return line.substr(at + marker.size(), end - at - marker.size());
}

inline bool JsonFlag(const std::string& line, const std::string& key) {
    return line.find("\"" + key + "\":true") != std::string::npos;
}

}  // namespace kelmor::tools
