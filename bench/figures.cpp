/*
 * Judges and formats a Figure. Failed, Ratio and Verdict build on each other, and the text helpers
 * format goals, failure reasons and numbers for the report. A failure on either side wins over
 * everything else: Ratio gives NaN, and Verdict says "failed" before it looks at the goal.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>

namespace kelmor::bench {

bool Failed(const Figure& figure) { return !figure.failure.empty() || !figure.referenceFailure.empty(); }

std::string FailureText(const std::string& failure) {
    std::string text = failure;
    std::replace(text.begin(), text.end(), '-', ' ');
    return "failed: " + text;
}

std::string FailureReasons(const Figure& figure) {
    // The comma appears only when both sides failed, as in "timeout,ref-closed".
    const std::string separator = figure.failure.empty() || figure.referenceFailure.empty() ? "" : ",";
    return figure.failure + separator + (figure.referenceFailure.empty() ? "" : "ref-" + figure.referenceFailure);
}

double Ratio(const Figure& figure) {
    if (Failed(figure)) {
        return NAN;
    }
    // A ratio set on the figure comes first. Otherwise it is value over reference, which is NaN
    // when either is NaN and infinite for a nonzero value over a reference of 0.
    return std::isnan(figure.ratio) ? figure.value / figure.referenceValue : figure.ratio;
}

std::string GoalText(const Figure& figure) {
    char text[32];
    switch (figure.goal) {
        case Goal::AtLeast:
            // %.2g keeps two significant digits: 0.8 prints as ">=0.8" and 1.0 as ">=1".
            std::snprintf(text, sizeof text, ">=%.2g", figure.goalRatio);
            return text;
        case Goal::AtMost:
            std::snprintf(text, sizeof text, "<=%.2g", figure.goalRatio);
            return text;
        case Goal::Below:
            std::snprintf(text, sizeof text, "<%.2g", figure.goalRatio);
            return text;
        case Goal::None:
            break;
    }
    return "-";
}

std::string Verdict(const Figure& figure) {
    if (Failed(figure)) {
        return "failed";
    }
    const double ratio = Ratio(figure);
    // A figure with no goal gives "-" even when its ratio is NaN; "n/a" applies only to figures
    // that have a goal.
    if (figure.goal == Goal::None) {
        return "-";
    }
    if (std::isnan(ratio)) {
        return "n/a";
    }
    const bool met = (figure.goal == Goal::AtLeast && ratio >= figure.goalRatio) ||
                     (figure.goal == Goal::AtMost && ratio <= figure.goalRatio) ||
                     (figure.goal == Goal::Below && ratio < figure.goalRatio);
    return met ? "met" : "short";
}

std::string Number(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    char text[32];
    const double size = std::fabs(value);
    // Fewer decimals as the size grows: 1234.4 gives "1234", 12.34 gives "12.3", 1.234 gives
    // "1.23" and 0.1234 gives "0.123".
    std::snprintf(text, sizeof text, size >= 1000 ? "%.0f" : size >= 10 ? "%.1f" : size >= 1 ? "%.2f" : "%.3f",
                  value);
    return text;
}

}  // namespace kelmor::bench
