/*
 * Prints the end-of-run report from a list of figures: a fixed-width table with one row each, then
 * a line for each figure that has a note, a blank line, and one BENCH line each. A side that
 * failed shows its failure text in the table and NaN in its BENCH line, so a script never reads a
 * number from a failed run. AnswerTimesText summarises a pool of answer times on its own.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

#include "bench_run.h"
#include "bench_support.h"

namespace kelmor::bench {
namespace {

// A side's value for the table, or why it failed.
std::string TableValue(double value, const std::string& failure, const std::string& unit) {
    // The unit is added only to a number; a failure is shown without it.
    return failure.empty() ? Number(value) + unit : FailureText(failure);
}

void PrintTable(const std::vector<Figure>& figures) {
    // The header uses the same widths as every row below so the columns line up; the unnamed last
    // column holds the verdict.
    Note("\n%-42s %21s  %-32s %7s %6s %6s\n", "figure (median)", "Kelmor", "reference", "ratio", "goal", "");
    for (const Figure& figure : figures) {
        const std::string value = TableValue(figure.value, figure.failure, " " + figure.unit);
        const std::string reference =
            figure.reference + " " + TableValue(figure.referenceValue, figure.referenceFailure, "");
        const std::string ratio = Number(Ratio(figure)) + "x";
        Note("%-42s %21s  %-32s %7s %6s %6s\n", figure.title.c_str(), value.c_str(), reference.c_str(),
             ratio.c_str(), GoalText(figure).c_str(), Verdict(figure).c_str());
    }
}

void PrintNotes(const std::vector<Figure>& figures) {
    for (const Figure& figure : figures) {
        // A figure without a note gets no line at all.
        if (!figure.note.empty()) {
            Note("  %s: %s\n", figure.name.c_str(), figure.note.c_str());
        }
    }
}

void PrintBenchLine(const Figure& figure) {
    // The reason field appears only on a failed figure, and both CPU fields only when Kelmor's CPU
    // was measured; the reference CPU is then printed even if it is NaN.
    const std::string reasons = Failed(figure) ? " reason=" + FailureReasons(figure) : "";
    const std::string cpu = std::isnan(figure.cpuMicros) ? ""
                                                         : " cpu_us_per_req=" + Number(figure.cpuMicros) +
                                                               " ref_cpu_us_per_req=" + Number(figure.referenceCpuMicros);
    // A failed side's value becomes NaN, whatever number its run returned.
    const double value = figure.failure.empty() ? figure.value : NAN;
    const double reference = figure.referenceFailure.empty() ? figure.referenceValue : NAN;
    Note("BENCH %s=%s %s ratio=%s ref=%s goal=%s verdict=%s%s%s\n", figure.name.c_str(), Number(value).c_str(),
         figure.unit.c_str(), Number(Ratio(figure)).c_str(), Number(reference).c_str(), GoalText(figure).c_str(),
         Verdict(figure).c_str(), reasons.c_str(), cpu.c_str());
}

}  // namespace

void PrintReport(const std::vector<Figure>& figures) {
    PrintTable(figures);
    PrintNotes(figures);
    Note("\n");
    for (const Figure& figure : figures) {
        PrintBenchLine(figure);
    }
}

std::string AnswerTimesText(const std::vector<double>& milliseconds) {
    if (milliseconds.empty()) {
        return "n/a";
    }
    char text[96];
    // A percentile of 1.0 is the largest time; snprintf cuts the text at 95 characters should the
    // numbers run long.
    std::snprintf(text, sizeof text, "p50/p99/max %s/%s/%s ms (%zu writes)", Number(Percentile(milliseconds, 0.5)).c_str(),
                  Number(Percentile(milliseconds, 0.99)).c_str(), Number(Percentile(milliseconds, 1.0)).c_str(),
                  milliseconds.size());
    return text;
}

}  // namespace kelmor::bench
