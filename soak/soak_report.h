// What a soak run found: the figures of each minute and every promise that
// broke, with when and where.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kelmor::soak {

class Report {
public:
    // A broken promise: kept once per promise and place, counted after.
    void Break(const std::string& promise, const std::string& where, double atSeconds, const std::string& detail);
    bool Clean() const { return breaks_.empty(); }
    // The verdict, and figures worth seeing whatever it is.
    void PrintVerdict(const std::string& figures) const;

private:
    struct Broken {
        double firstAt;
        std::string detail;
        uint64_t count;
    };
    std::map<std::pair<std::string, std::string>, Broken> breaks_;
};

// "01:05" for 65 seconds.
std::string Clock(double seconds);

}  // namespace kelmor::soak
