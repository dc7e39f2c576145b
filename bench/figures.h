// A figure of the report and how it is judged: its value against a
// reference, the ratio of the two and the goal that ratio has.
#pragma once

#include <cmath>
#include <string>

namespace kelmor::bench {

enum class Goal { None, AtLeast, AtMost, Below };

struct Figure {
    std::string name;       // machine-readable
    std::string title;      // for the table
    std::string unit;
    double value = NAN;
    std::string reference;  // what the ratio divides by
    double referenceValue = NAN;
    Goal goal = Goal::None;
    double goalRatio = 0;   // against the ratio
    std::string note;
    double ratio = NAN;     // when not value / referenceValue
    double cpuMicros = NAN;           // CPU a request, ours
    double referenceCpuMicros = NAN;  // and the reference's
    std::string failure{};            // why our value is no figure; empty when it is
    std::string referenceFailure{};   // and the reference's
};

// Whether our run or the reference's failed.
bool Failed(const Figure& figure);
// "failed: reader closed" for "reader-closed".
std::string FailureText(const std::string& failure);
// The BENCH line's reasons: ours as they are, the reference's with "ref-".
std::string FailureReasons(const Figure& figure);
// value / referenceValue, or the ratio given; NaN when a run failed.
double Ratio(const Figure& figure);
// ">=0.9", "<=1", "<0.5", or "-" without a goal.
std::string GoalText(const Figure& figure);
// "met", "short", "failed", "n/a" (no ratio) or "-" (no goal).
std::string Verdict(const Figure& figure);
// A value with as many digits as its size calls for; "n/a" for NaN.
std::string Number(double value);

}  // namespace kelmor::bench
