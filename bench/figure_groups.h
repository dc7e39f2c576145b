// The groups of figures that --only names, each measured and judged: the
// runs of every group asked for, one after the other.
#pragma once

#include <vector>

#include "bench_support.h"
#include "figures.h"

namespace kelmor::bench {

// Every group that options->only asks for (all without it), in the report's order.
std::vector<Figure> RunAll();

// output: each write length and client count, Kelmor against the bare port
// and the peers (output_figures.cpp).
void AddOutputFigures(std::vector<Figure>& figures, const ScratchFolder& scratch);

}  // namespace kelmor::bench
