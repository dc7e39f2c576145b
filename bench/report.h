// The report at the end of a run: a table of the figures, their notes, and
// one "BENCH name=value unit ratio=..." line each for scripts to read.
#pragma once

#include <string>
#include <vector>

#include "figures.h"

namespace kelmor::bench {

void PrintReport(const std::vector<Figure>& figures);

// "p50/p99/max 1.2/3.4/5.6 ms (N writes)", or "n/a" without any.
std::string AnswerTimesText(const std::vector<double>& milliseconds);

}  // namespace kelmor::bench
