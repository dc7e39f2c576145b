#include <string>

#include "bench_run.h"
#include "figure_groups.h"
#include "measures.h"
#include "runs.h"

namespace kelmor::bench {
namespace {

// The whole KiB of a write length, the largest write (one byte short of
// 64 KiB) counting as 64; 0 when it is no whole number of them.
size_t WholeKib(size_t chunk) {
    const size_t rounded = chunk == kLargestWrite ? chunk + 1 : chunk;
    return rounded % 1024 == 0 ? rounded / 1024 : 0;
}

// "4k" and "4 KiB", or "64b" and "64 B".
std::string SizeName(size_t chunk) {
    return WholeKib(chunk) > 0 ? std::to_string(WholeKib(chunk)) + "k" : std::to_string(chunk) + "b";
}

std::string SizeLabel(size_t chunk) {
    return WholeKib(chunk) > 0 ? std::to_string(WholeKib(chunk)) + " KiB" : std::to_string(chunk) + " B";
}

// The answer times of one window's writes, Kelmor's against the bare port's.
void AddOutputAnswerFigures(std::vector<Figure>& figures, const Runs& runs, size_t kelmor, size_t bare,
                            const std::string& base, const std::string& title) {
    const std::pair<const char*, double> ranks[] = {{"p50", 0.5}, {"p99", 0.99}, {"max", 1.0}};
    for (const auto& [rank, p] : ranks) {
        figures.push_back(Against(runs, kelmor, bare,
                                  {base + "_answer_" + rank, title + ", answer " + rank, "ms",
                                   PercentileOf(runs.answerMs[kelmor], p), "bare port",
                                   PercentileOf(runs.answerMs[bare], p), Goal::None, 0, "", NAN,
                                   runs.CpuMedian(kelmor), runs.CpuMedian(bare)}));
    }
}

// The output measures of one write length and client count: Kelmor and the
// bare port at each window (measures 2i and 2i + 1), then the peers, which
// have no window and are measured once for all of them: ser2net, then socat
// with one client only.
std::vector<Measure> OutputMeasures(const ScratchFolder& scratch, size_t chunk, int clients) {
    std::vector<Measure> measures;
    for (const int window : options->windows) {
        const std::string suffix = " w" + std::to_string(window);
        measures.push_back({"kelmor" + suffix, [=] { return KelmorOutput(chunk, clients, window); }});
        measures.push_back({"bare port" + suffix, [=] { return BarePortOutput(chunk, clients, window); }});
    }
    measures.push_back({"ser2net", [&, chunk, clients] { return Ser2netOutput(scratch.Path(), chunk, clients); }});
    if (clients == 1) {
        measures.push_back({"socat", [=] { return SocatOutput(chunk); }});
    }
    return measures;
}

// The figures of window i: Kelmor's rate against each peer and the bare
// port, and its answer times.
void AddWindowFigures(std::vector<Figure>& figures, const Runs& runs, size_t i, int clients, const std::string& group,
                      const std::string& title) {
    const size_t kelmor = 2 * i;
    const size_t bare = kelmor + 1;
    const size_t ser2net = 2 * options->windows.size();
    const size_t socat = ser2net + 1;
    // Built piece by piece: GCC 12 at -O3 takes the insert of a text before
    // a temporary for an overlapping copy (-Wrestrict).
    std::string window = "w";
    window += std::to_string(options->windows[i]);
    const std::string base = group + "_" + window;
    const std::string what = title + ", " + window;
    const double rate = runs.Median(kelmor);
    figures.push_back(Against(runs, kelmor, ser2net,
                              {base + "_vs_ser2net", what, "MB/s", rate, "ser2net", runs.Median(ser2net),
                               Goal::AtLeast, 1.0, "", runs.Ratio(kelmor, ser2net)}));
    if (clients == 1) {
        figures.push_back(Against(runs, kelmor, socat,
                                  {base + "_vs_socat", what, "MB/s", rate, "socat", runs.Median(socat),
                                   Goal::AtLeast, 0.8, "", runs.Ratio(kelmor, socat)}));
    }
    figures.push_back(Against(runs, kelmor, bare,
                              {base + "_vs_bare_port", what, "MB/s", rate, "bare port", runs.Median(bare),
                               Goal::AtLeast, 0.9, "", runs.Ratio(kelmor, bare), runs.CpuMedian(kelmor),
                               runs.CpuMedian(bare)}));
    AddOutputAnswerFigures(figures, runs, kelmor, bare, base, what);
}

// The output runs of one write length and client count.
void AddOutputSizeFigures(std::vector<Figure>& figures, const ScratchFolder& scratch, size_t chunk, int clients) {
    const std::string group = "out_" + SizeName(chunk) + "_" + std::to_string(clients) + "c";
    const std::string title =
        "output " + SizeLabel(chunk) + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
    Note("%s\n", title.c_str());
    const Runs runs = Alternate(OutputMeasures(scratch, chunk, clients));
    for (size_t i = 0; i < options->windows.size(); ++i) {
        AddWindowFigures(figures, runs, i, clients, group, title);
    }
}

}  // namespace

void AddOutputFigures(std::vector<Figure>& figures, const ScratchFolder& scratch) {
    for (const size_t chunk : options->sizes) {
        for (const int clients : options->clients) {
            AddOutputSizeFigures(figures, scratch, chunk, clients);
        }
    }
}

}  // namespace kelmor::bench
