/*
 * Runs each measure in turn, repetition by repetition, and collects for each its values, CPU
 * costs, pooled answer times and first failure; medians and ratios then skip NaN. Measures pass
 * their extras through the shared lastRun, which Alternate clears before each call and reads
 * straight after it.
 */
#include "runs.h"

#include <cmath>
#include <cstdio>

#include "bench_run.h"
#include "bench_support.h"

namespace kelmor::bench {
namespace {

// " (cpu N us a request)" after a run of ours, else nothing.
std::string CpuNote() {
    // NaN means the run did not measure its CPU.
    if (std::isnan(lastRun.cpuMicros)) {
        return "";
    }
    char text[48];
    std::snprintf(text, sizeof text, " (cpu %.1f us/req)", lastRun.cpuMicros);
    return text;
}

}  // namespace

double Runs::MedianOf(const std::vector<double>& values) {
    std::vector<double> valid;
    for (double value : values) {
        // Failed runs return NaN and are left out: {10, NaN, 12, 14} gives the median of 10, 12
        // and 14, which is 12.
        if (!std::isnan(value)) valid.push_back(value);
    }
    return valid.empty() ? NAN : kelmor::bench::Median(valid);
}

double Runs::Ratio(size_t measure, size_t reference) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < values[measure].size(); ++i) {
        // Values of the same repetition are divided; a repetition where either side is NaN gives
        // NaN and is skipped, so {10, 20} against {5, NaN} gives 2.
        const double ratio = values[measure][i] / values[reference][i];
        if (!std::isnan(ratio)) ratios.push_back(ratio);
    }
    return ratios.empty() ? NAN : kelmor::bench::Median(ratios);
}

Runs Alternate(const std::vector<Measure>& measures) {
    Runs runs;
    runs.values.resize(measures.size());
    runs.cpuMicros.resize(measures.size());
    runs.answerMs.resize(measures.size());
    runs.failures.resize(measures.size());
    for (int repetition = 0; repetition < options->repetitions; ++repetition) {
        std::string line;
        for (size_t i = 0; i < measures.size(); ++i) {
            // Cleared so that a measure that sets nothing reports NaN CPU, no answer times and no
            // failure instead of the previous measure's.
            lastRun = {};
            const double value = measures[i].run();
            runs.values[i].push_back(value);
            runs.cpuMicros[i].push_back(lastRun.cpuMicros);
            runs.answerMs[i].insert(runs.answerMs[i].end(), lastRun.answerMs.begin(), lastRun.answerMs.end());
            // Only the first failure is kept; later failures of the same measure are dropped.
            if (runs.failures[i].empty()) {
                runs.failures[i] = lastRun.failure;
            }
            const std::string shown = lastRun.failure.empty() ? Number(value) : FailureText(lastRun.failure);
            line += (i == 0 ? "" : "   ") + measures[i].name + ": " + shown + CpuNote();
        }
        Note("  run %d: %s\n", repetition + 1, line.c_str());
    }
    return runs;
}

Figure Against(const Runs& runs, size_t ours, size_t reference, Figure figure) {
    // Only the failures are filled in; the values the caller put in figure stay as given.
    figure.failure = runs.Failure(ours);
    figure.referenceFailure = runs.Failure(reference);
    return figure;
}

double PercentileOf(const std::vector<double>& milliseconds, double p) {
    return milliseconds.empty() ? NAN : Percentile(milliseconds, p);
}

}  // namespace kelmor::bench
