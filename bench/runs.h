// Repetitions of measures, ours and the references' one after the other,
// and the figures made of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "figures.h"

namespace kelmor::bench {

struct Measure {
    std::string name;
    std::function<double()> run;
};

// Each repetition runs every measure once, one after the other, so ours and
// the peers' see the same background; values[measure][repetition].
struct Runs {
    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> cpuMicros;  // CPU a request, where the run measured it
    std::vector<std::vector<double>> answerMs;   // answer times, pooled over the repetitions
    std::vector<std::string> failures;           // the first failure of each measure; empty: none


    static double MedianOf(const std::vector<double>& values);
    double Median(size_t measure) const { return MedianOf(values[measure]); }
    double CpuMedian(size_t measure) const { return MedianOf(cpuMicros[measure]); }
    const std::string& Failure(size_t measure) const { return failures[measure]; }
    // The median of the ratios within each repetition: steadier than the
    // ratio of medians when the machine's background changes between runs.
    double Ratio(size_t measure, size_t reference) const;
};

// Runs every measure options->repetitions times, noting each run's values.
Runs Alternate(const std::vector<Measure>& measures);

// figure, of measure ours against measure reference, failed where a run
// of either failed.
Figure Against(const Runs& runs, size_t ours, size_t reference, Figure figure);

// NaN when there are none.
double PercentileOf(const std::vector<double>& milliseconds, double p);

}  // namespace kelmor::bench
