/*
 * Collects broken promises, printing each the first time it breaks and summing its repeats for the
 * verdict. Break keys entries by promise and place, and PrintVerdict lists them in that order with
 * the first time, its detail and the count.
 */
#include "soak_report.h"

#include <cstdio>

namespace kelmor::soak {

void Report::Break(const std::string& promise, const std::string& where, double atSeconds, const std::string& detail) {
    // try_emplace keeps the first time and detail of a repeated break; the count goes up on every
    // call, including the first.
    auto [entry, added] = breaks_.try_emplace({promise, where}, Broken{atSeconds, detail, 0});
    ++entry->second.count;
    if (added) {
        std::printf("BROKEN at %s: %s on %s: %s\n", Clock(atSeconds).c_str(), promise.c_str(), where.c_str(),
                    detail.c_str());
        // Flushed so the line shows at once even when standard output is a pipe.
        std::fflush(stdout);
    }
}

void Report::PrintVerdict(const std::string& figures) const {
    if (breaks_.empty()) {
        std::printf("VERDICT: every promise held; %s\n", figures.c_str());
        return;
    }
    std::printf("VERDICT: %zu promise%s broke; %s\n", breaks_.size(), breaks_.size() == 1 ? "" : "s", figures.c_str());
    for (const auto& [key, broken] : breaks_) {
        std::printf("  %s on %s: first at %s (%s), %llu time%s\n", key.first.c_str(), key.second.c_str(),
                    Clock(broken.firstAt).c_str(), broken.detail.c_str(), static_cast<unsigned long long>(broken.count),
                    broken.count == 1 ? "" : "s");
    }
}

std::string Clock(double seconds) {
    // Negative times print as 00:00, and minutes do not wrap at an hour: 3725 seconds gives
    // "62:05".
    const auto whole = static_cast<long>(seconds < 0 ? 0 : seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%02ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace kelmor::soak
