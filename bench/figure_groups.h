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

// The groups under Wine, by the same names: kelmor.dll in kelmor-host.exe
// against kelmor-bare.dll (wine_figures.cpp).
void AddWineOutputFigures(std::vector<Figure>& figures, const ScratchFolder& scratch);
void AddWineInputFigures(std::vector<Figure>& figures, const ScratchFolder& scratch);
void AddWineIdleFigures(std::vector<Figure>& figures, const ScratchFolder& scratch);
void AddWineFileFigures(std::vector<Figure>& figures, const ScratchFolder& scratch);

}  // namespace kelmor::bench
