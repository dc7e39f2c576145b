// Answer times of one port, in microseconds, and their quantiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelmor::tools {

class AnswerTimes {
public:
    void Add(int64_t micros) { samples_.push_back(micros); }
    size_t Count() const { return samples_.size(); }
    // The q-quantile (0..1); 0 without samples.
    int64_t Quantile(double q) const;
    void Clear() { samples_.clear(); }

private:
    std::vector<int64_t> samples_;
};

}  // namespace kelmor::tools
