/*
 * Quantiles of the stored samples, taken from a copy partly ordered by nth_element so that
 * samples_ keeps its order.
 */
#include "answer_times.h"

#include <algorithm>

namespace kelmor::tools {

int64_t AnswerTimes::Quantile(double q) const {
    if (samples_.empty()) {
        return 0;
    }
    std::vector<int64_t> sorted = samples_;
    // The index is q times the count, held to the last one: with 10 samples q=0.5 picks index 5
    // and q=1 picks index 9.
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
    return sorted[index];
}

}  // namespace kelmor::tools
