/*
 * Turns paired Wine benchmark runs into figures. Each Add function notes its section and has
 * Alternate run a Kelmor measure beside a reference: the bare port library, round trips, or tasks
 * that only wait. It then pushes figures built from the runs' medians, ratios and CPU medians.
 * Output figures come once per chunk size and client count, as one throughput figure and three
 * answer-time figures. The answer ranks reach them through vectors that the WineOutput calls fill
 * as they run.
 */
#include <string>
#include <vector>

#include "bench_run.h"
#include "figure_groups.h"
#include "measures.h"
#include "runs.h"

namespace kelmor::bench {
namespace {

// Bound given with Goal::AtLeast to each figure that sets Kelmor against the bare port or against
// round trips.
constexpr double kAtLeastBare = 0.9;
// Bound given with Goal::AtMost to both idle figures, which compare against the bare waits.
constexpr double kAtMostBareIdle = 1.1;

// The median of one rank over the runs' answer times.
double MedianRank(const std::vector<AnswerRanks>& runs, double AnswerRanks::*rank) {
    std::vector<double> values;
    for (const AnswerRanks& run : runs) {
        // run.*rank reads whichever field the member pointer names, so one function serves p50,
        // p99 and max.
        values.push_back(run.*rank);
    }
    return Runs::MedianOf(values);
}

void AddWineOutputSize(std::vector<Figure>& figures, size_t chunk, int clients) {
    // For 64-byte chunks and 4 clients the base is wine_out_64b_4c and the title "Wine: output 64
    // B, 4 clients, w1"; with one client the title says client.
    const std::string base = "wine_out_" + std::to_string(chunk) + "b_" + std::to_string(clients) + "c";
    const std::string title = "Wine: output " + std::to_string(chunk) + " B, " + std::to_string(clients) +
                              (clients == 1 ? " client" : " clients") + ", w1";
    Note("%s\n", title.c_str());
    // Filled by reference from inside the closures, with one AnswerRanks for each WineOutput run
    // that got a measuring window, so their medians cover only those runs.
    std::vector<AnswerRanks> kelmorAnswers;
    std::vector<AnswerRanks> bareAnswers;
    const Runs runs = Alternate({
        {"kelmor MB/s", [&] { return WineOutput(false, chunk, clients, kelmorAnswers); }},
        {"bare port MB/s", [&] { return WineOutput(true, chunk, clients, bareAnswers); }},
    });
    // Run 0 is Kelmor and run 1 the bare port, in the order of the list given to Alternate.
    figures.push_back(Against(runs, 0, 1,
                              {base + "_vs_bare_port", title, "MB/s", runs.Median(0), "bare port", runs.Median(1),
                               Goal::AtLeast, kAtLeastBare, "per client; CPU: the host and its wineserver",
                               runs.Ratio(0, 1), runs.CpuMedian(0), runs.CpuMedian(1)}));
    const std::pair<const char*, double AnswerRanks::*> ranks[] = {
        {"p50", &AnswerRanks::p50}, {"p99", &AnswerRanks::p99}, {"max", &AnswerRanks::max}};
    // Three answer-time figures follow, in milliseconds and with Goal::None, so they are reported
    // without a bound.
    for (const auto& [rank, member] : ranks) {
        figures.push_back(Against(runs, 0, 1,
                                  {base + "_answer_" + rank, title + ", answer " + rank, "ms",
                                   MedianRank(kelmorAnswers, member), "bare port", MedianRank(bareAnswers, member),
                                   Goal::None, 0, "the median of the runs'"}));
    }
}

}  // namespace

void AddWineOutputFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    // Every size is paired with every client count: two sizes and three counts give six groups of
    // four figures.
    for (const size_t chunk : options->sizes) {
        for (const int clients : options->clients) {
            AddWineOutputSize(figures, chunk, clients);
        }
    }
}

void AddWineInputFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("Wine: input\n");
    const Runs runs = Alternate({{"kelmor bytes/s", [] { return WineInput(false); }},
                                 {"round trips/s", [] { return WineInput(true); }}});
    figures.push_back(Against(runs, 0, 1,
                              {"wine_in_bytes_vs_roundtrip", "Wine: input, 1 client, 1 read pending", "B/s",
                               runs.Median(0), "round trips/s", runs.Median(1), Goal::AtLeast, kAtLeastBare,
                               "one byte per answered F_READ", runs.Ratio(0, 1), runs.CpuMedian(0),
                               runs.CpuMedian(1)}));
}

void AddWineIdleFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("Wine: idle\n");
    const Runs runs = Alternate({
        {"kelmor %core", [] { return WineIdle(false, true, options->idle); }},
        {"no reads", [] { return WineIdle(false, false, options->idle); }},
        {"bare waits", [] { return WineIdle(true, false, options->idle); }},
    });
    // Integer division by 1000, so an idle count of 2500 prints 2 s.
    const std::string note = "the host and its wineserver, " + std::to_string(options->idle.count() / 1000) +
                             " s a run; bare: nine tasks that only wait 24 ms at a time";
    // Built directly rather than through Against, so the idle figures carry no CPU medians; runs 0
    // and 1 are each compared with run 2.
    figures.push_back({"wine_idle_cpu_vs_bare_wait", "Wine: idle, 9 tasks, reads pending", "%core", runs.Median(0),
                       "bare waits", runs.Median(2), Goal::AtMost, kAtMostBareIdle, note, runs.Ratio(0, 2)});
    figures.push_back({"wine_idle_cpu_no_reads_vs_bare_wait", "Wine: idle, 9 tasks, nothing pending", "%core",
                       runs.Median(1), "bare waits", runs.Median(2), Goal::AtMost, kAtMostBareIdle, "",
                       runs.Ratio(1, 2)});
}

void AddWineFileFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("Wine: file\n");
    // Each side writes its own file name, and WineFileWrites unlinks that file before it starts,
    // so neither run appends to the other's output.
    const Runs runs = Alternate({
        {"kelmor writes/s", [] { return WineFileWrites(false, "PORT.TXT"); }},
        {"bare port writes/s", [] { return WineFileWrites(true, "BARE.TXT"); }},
    });
    figures.push_back(Against(runs, 0, 1,
                              {"wine_file_writes_vs_bare_port", "Wine: file port, 64 B writes", "w/s",
                               runs.Median(0), "bare port", runs.Median(1), Goal::AtLeast, kAtLeastBare,
                               "eight in flight; the bare port opens, appends, closes, answers", runs.Ratio(0, 1),
                               runs.CpuMedian(0), runs.CpuMedian(1)}));
}

}  // namespace kelmor::bench
