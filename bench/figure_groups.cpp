/*
 * Measures each named group of figures and turns the measurements into Figure rows for the report.
 * RunAll picks the native or the Wine table of groups, asks Wanted about each name and calls the
 * chosen adders in table order. They share one ScratchFolder and append to the same vector. Each
 * adder prints its progress through Note and gathers runs, several of them through Alternate,
 * whose Median, Ratio and CpuMedian pick a contender by its index in the list given. It then
 * pushes figures whose reference and goal the figures module judges later. The hostile group first
 * notes the raw numbers, then adds its service and resource figures through helpers.
 */
#include "figure_groups.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "bench_run.h"
#include "measures.h"
#include "report.h"
#include "runs.h"

namespace kelmor::bench {
namespace {

// Absolute goals in milliseconds: the figures below use them as the reference, with Goal::AtMost
// and goalRatio 1.0, so value / goal must be at most 1. A p99 of 40 ms gives 0.8, which is met; 60
// ms gives 1.2, which is short.
constexpr double kAnswerP99GoalMs = 50;
constexpr double kAnswerMaxGoalMs = 250;

// Adds a p50, a p99 and a max figure for one pooled set of answer times; suffix names the figures
// and also chooses the longer crowd note. The p50 has no goal. When calmP50 is a number it becomes
// the p50's reference, so the table shows how far the crowd moved the median. The note's wording
// is written out here and is not read from the run.
void AddAnswerTimeFigures(std::vector<Figure>& figures, const std::string& suffix, const std::string& who,
                          const std::vector<double>& milliseconds, double calmP50) {
    const double p50 = PercentileOf(milliseconds, 0.5);
    const double p99 = PercentileOf(milliseconds, 0.99);
    // Percentile 1.0 stands for the largest time.
    const double max = PercentileOf(milliseconds, 1.0);
    const std::string title = "F_WRITE answer, " + who;
    const std::string note = std::to_string(milliseconds.size()) +
                             " writes of 1 KiB, 10 ms apart, one at a time; 4 clients reading everything" +
                             (suffix == "crowd" ? "; a silent client every 2 s, 40 stalled, 2 churning" : "");
    // The calm set passes NaN and gets the reference "-" with no ratio; only the crowd set is set
    // against the calm median.
    if (std::isnan(calmP50)) {
        figures.push_back({"write_answer_p50_" + suffix, title + " p50", "ms", p50, "-", NAN, Goal::None, 0, note});
    } else {
        figures.push_back({"write_answer_p50_" + suffix, title + " p50", "ms", p50, "well-behaved", calmP50,
                           Goal::None, 0, note});
    }
    // Only the p50 figure carries the note; the p99 and max figures leave theirs empty.
    figures.push_back({"write_answer_p99_" + suffix, title + " p99", "ms", p99, "goal", kAnswerP99GoalMs,
                       Goal::AtMost, 1.0, ""});
    figures.push_back({"write_answer_max_" + suffix, title + " max", "ms", max, "goal", kAnswerMaxGoalMs,
                       Goal::AtMost, 1.0, ""});
}

// Usage reports memory in KiB; dividing by this gives MiB.
constexpr double kKib = 1024;
constexpr double kRssGrowth = 1.15;  // and a few MiB: what the soak allows too
// The RSS bound after the hostile run is before × kRssGrowth plus this many MiB: 100 MiB before
// allows 100 × 1.15 + 8 = 123 MiB after.
constexpr double kRssSlackMib = 8;
// Descriptors the host may still hold after the crowd, beyond what it held before; the "before +
// 4" label below spells this value out.
constexpr int64_t kFdMargin = 4;

// The worst port's answer times of the hostile run, and all its answers.
struct WorstAnswers {
    // NaN stands for "no port seen yet". std::max with a NaN first argument would keep the NaN, so
    // the loop takes the first port's value as it is.
    double p99 = NAN;
    double max = NAN;
    uint64_t answers = 0;
};

// Prints one line per port and folds the ports into the worst p99, the worst max and the total
// answer count. With no ports the result stays NaN, NaN and 0, so the p99 and max figures read
// n/a.
WorstAnswers NoteHostilePorts(const HostileResult& result) {
    WorstAnswers worst;
    for (const PortAnswers& port : result.ports) {
        Note("  %s: %zu answers, p50/p99/max %s/%s/%s ms (the max %.1f s after the crowd came)\n", port.port.c_str(),
             port.count, Number(port.p50).c_str(), Number(port.p99).c_str(), Number(port.max).c_str(), port.maxAt);
        worst.p99 = std::isnan(worst.p99) ? port.p99 : std::max(worst.p99, port.p99);
        worst.max = std::isnan(worst.max) ? port.max : std::max(worst.max, port.max);
        worst.answers += port.count;
    }
    return worst;
}

// Prints the crowd's counts, the flood's window in seconds from the crowd's start, and the host's
// descriptors and RSS before, at their peak and after. It adds no figures.
void NoteHostileCrowdAndHost(const HostilePlan& plan, const HostileResult& result) {
    const CrowdCounts& crowd = result.crowd;
    Note("  crowd on P1: %d silent, %d stalled; flood from %.0f s to %.0f s: %d served, %d turned away at once, "
         "%d not answered\n",
         crowd.silent, crowd.stalled, Seconds(plan.crowd.floodAt), Seconds(plan.crowd.floodAt + plan.crowd.floodStay),
         crowd.floodServed, crowd.floodTurnedAway, crowd.floodUnanswered);
    Note("  host: soft descriptor limit %ld; descriptors %lld / %lld / %lld, RSS %s / %s / %s MiB "
         "(before / most during / after)\n",
         result.hostSoftLimit, static_cast<long long>(result.before.descriptors),
         static_cast<long long>(result.peak.descriptors), static_cast<long long>(result.after.descriptors),
         Number(result.before.residentKiB / kKib).c_str(), Number(result.peak.residentKiB / kKib).c_str(),
         Number(result.after.residentKiB / kKib).c_str());
    // The file problem, with "; " before it, is printed only when there is one.
    Note("  file port: %llu lines written, %llu found in order%s%s\n",
         static_cast<unsigned long long>(result.fileWritten), static_cast<unsigned long long>(result.fileFound),
         result.fileProblem.empty() ? "" : "; ", result.fileProblem.c_str());
}

// What the ports answered and what reached the file port and the clients.
void AddHostileServiceFigures(std::vector<Figure>& figures, const HostileResult& result, const WorstAnswers& worst) {
    const uint64_t answers = worst.answers;
    const std::string ports = std::to_string(result.ports.size()) + " ports, " + std::to_string(answers) + " answers";
    figures.push_back({"hostile_answer_p99", "hostile: worst port's p99", "ms", worst.p99, "goal", kAnswerP99GoalMs,
                       Goal::AtMost, 1.0, ports});
    figures.push_back({"hostile_answer_max", "hostile: worst port's max", "ms", worst.max, "goal", kAnswerMaxGoalMs,
                       Goal::AtMost, 1.0, ""});
    // Good answers are all answers minus the bad ones, held at zero or more by the min. The
    // reference adds the requests the load reported as never answered. With 1000 answers, 10 bad
    // and 5 unanswered, the ratio is 990 / 1005 ≈ 0.985, short of the goal of 1.0.
    figures.push_back({"hostile_answers_ok", "hostile: answers ok", "answers",
                       static_cast<double>(answers - std::min(answers, result.badAnswers)), "requests",
                       static_cast<double>(answers + result.unanswered), Goal::AtLeast, 1.0,
                       "status 0 and the full count; requests never answered count against"});
    // The file must hold every record the load says it wrote: records found in order from the
    // first, divided by records written, must be at least 1.
    figures.push_back({"hostile_file_lines", "hostile: file port lines found", "lines",
                       static_cast<double>(result.fileFound), "written", static_cast<double>(result.fileWritten),
                       Goal::AtLeast, 1.0, "consecutive records from the first"});
    // A client counts as whole only when its stream had no problem and reached the last record
    // answered on its port.
    figures.push_back({"hostile_clients_whole", "hostile: well-behaved, all bytes", "clients",
                       static_cast<double>(result.wellBehavedWhole), "clients",
                       static_cast<double>(result.wellBehaved), Goal::AtLeast, 1.0,
                       "every record in order up to the last one answered"});
}

// What the host holds once the crowd has gone, against what it held before.
void AddHostileResourceFigures(std::vector<Figure>& figures, const HostileResult& result) {
    // The reference is before + kFdMargin, so the ratio is at most 1 exactly when the host came
    // back within the margin; the peak goes only into the note.
    figures.push_back({"hostile_fds_after", "hostile: host descriptors after", "fds",
                       static_cast<double>(result.after.descriptors), "before + 4",
                       static_cast<double>(result.before.descriptors + kFdMargin), Goal::AtMost, 1.0,
                       "most during: " + std::to_string(result.peak.descriptors)});
    // The bound comes from the before reading, so a host that starts larger is allowed a larger
    // absolute growth.
    const double rssBound = result.before.residentKiB / kKib * kRssGrowth + kRssSlackMib;
    figures.push_back({"hostile_rss_after", "hostile: host RSS after", "MiB", result.after.residentKiB / kKib,
                       "before x1.15 + 8", rssBound, Goal::AtMost, 1.0,
                       "before " + Number(result.before.residentKiB / kKib) + " MiB, most during " +
                           Number(result.peak.residentKiB / kKib) + " MiB"});
}

// A run that reports a problem adds no hostile figures at all, only a note of the problem, so
// those rows are missing rather than failed.
void AddHostileFigures(std::vector<Figure>& figures, const HostilePlan& plan, const HostileResult& result) {
    if (!result.problem.empty()) {
        Note("  %s\n", result.problem.c_str());
        return;
    }
    const WorstAnswers worst = NoteHostilePorts(result);
    NoteHostileCrowdAndHost(plan, result);
    AddHostileServiceFigures(figures, result, worst);
    AddHostileResourceFigures(figures, result);
}

// Alternates Kelmor's input rate with bare round trips and sets bytes per second against round
// trips per second; the note ties the two units together as one byte per answered read. The CPU
// per unit of each contender goes in too.
void AddInputFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("input\n");
    const Runs runs = Alternate({{"kelmor bytes/s", KelmorInput}, {"round trips/s", BareRoundTrip}});
    figures.push_back({"in_bytes_vs_roundtrip", "input, 1 client, 1 read pending", "B/s", runs.Median(0),
                       "round trips/s", runs.Median(1), Goal::AtLeast, 0.8, "one byte per answered F_READ",
                       runs.Ratio(0, 1), runs.CpuMedian(0), runs.CpuMedian(1)});
}

// Runs the latency measure once per repetition, with a seed that goes up by one each time (1234,
// 1235, …). Runs whose p50 is NaN are left out of every list, and with no runs left both medians
// are NaN.
void AddLatencyFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("latency\n");
    std::vector<double> p50;
    std::vector<double> p99;
    std::vector<double> max;
    for (int repetition = 0; repetition < options->repetitions; ++repetition) {
        const Latency latency = KelmorLatency(static_cast<uint32_t>(1234 + repetition));
        Note("  run %d: p50 %s ms, p99 %s ms, max %s ms\n", repetition + 1,
             Number(latency.p50).c_str(), Number(latency.p99).c_str(), Number(latency.max).c_str());
        if (!std::isnan(latency.p50)) {
            p50.push_back(latency.p50);
            p99.push_back(latency.p99);
            max.push_back(latency.max);
        }
    }
    const double median50 = p50.empty() ? NAN : Median(p50);
    const double median99 = p99.empty() ? NAN : Median(p99);
    // The p50 is shown against 24 ms, labelled as the idle wait, with no goal; the p99 below must
    // be at most 25 ms.
    figures.push_back({"latency_p50", "input latency p50", "ms", median50, "idle wait", 24.0, Goal::None, 0, ""});
    figures.push_back({"latency_p99", "input latency p99", "ms", median99, "goal", 25.0, Goal::AtMost, 1.0,
                       std::to_string(options->latencySamples) + " bytes a run, 1..49 ms apart"});
}

// Three contenders alternate in this order: a read pending on every port for the full idle time,
// no read pending for half of it, and bare waits. The indexes 0, 1 and 2 below follow this order.
void AddIdleFigures(std::vector<Figure>& figures, const ScratchFolder& scratch) {
    Note("idle\n");
    const Runs runs = Alternate({
        {"kelmor %core", [&] { return KelmorIdle(scratch.Path(), true, options->idle); }},
        {"no reads", [&] { return KelmorIdle(scratch.Path(), false, options->idle / 2); }},
        {"bare waits", BareIdle},
    });
    // The reference is the goal itself, 0.5, so Goal::Below with goalRatio 1.0 means value / 0.5 <
    // 1, that is, under 0.5 %core.
    figures.push_back({"idle_cpu", "idle, 9 tasks (1 TCP+client)", "%core", runs.Median(0), "goal", 0.5,
                       Goal::Below, 1.0,
                       "whole process, a read pending on every port, " +
                           std::to_string(options->idle.count() / 1000) + " s a run"});
    figures.push_back({"idle_cpu_vs_bare_wait", "idle, against the bare 24 ms wait", "%core", runs.Median(0),
                       "bare waits", runs.Median(2), Goal::None, 0,
                       "nine tasks that only wait 24 ms at a time in the same kernel", runs.Ratio(0, 2)});
    figures.push_back({"idle_cpu_no_reads", "idle, 9 tasks, no read pending", "%core", runs.Median(1), "goal",
                       0.5, Goal::Below, 1.0, "the same nine ports with no request outstanding"});
}

// Kelmor's file port (index 0) is set against an open-append-close loop (1) and against a bare
// port task (2). Each one writes its own file in the scratch folder; the goals are 0.8 and 0.9 of
// those rates.
void AddFileFigures(std::vector<Figure>& figures, const ScratchFolder& scratch) {
    Note("file\n");
    const Runs runs = Alternate({
        {"kelmor writes/s", [&] { return KelmorFileWrites(scratch.File("file-port.txt")); }},
        {"bare writes/s", [&] { return BareFileWrites(scratch.File("bare-loop.txt")); }},
        {"bare port writes/s", [&] { return BarePortFileWrites(scratch.File("bare-port.txt")); }},
    });
    figures.push_back({"file_writes_vs_bare", "file port, 64 B writes", "w/s", runs.Median(0),
                       "open-append-close", runs.Median(1), Goal::AtLeast, 0.8, "", runs.Ratio(0, 1)});
    figures.push_back({"file_writes_vs_bare_port", "file port, against a bare port", "w/s", runs.Median(0),
                       "bare port", runs.Median(2), Goal::AtLeast, 0.9,
                       "a task that opens, appends, closes and answers", runs.Ratio(0, 2), runs.CpuMedian(0),
                       runs.CpuMedian(2)});
}

// Each repetition measures a calm run and then a crowded run, back to back. The times of every
// repetition are pooled before any percentile is taken, so a repetition with more answers weighs
// more.
void AddCrowdFigures(std::vector<Figure>& figures, const ScratchFolder&) {
    Note("write answers, well-behaved clients / with a crowd\n");
    std::vector<double> calm;
    std::vector<double> crowded;
    for (int repetition = 0; repetition < options->repetitions; ++repetition) {
        const std::vector<double> calmRun = KelmorWriteAnswers(false);
        const std::vector<double> crowdRun = KelmorWriteAnswers(true);
        Note("  run %d: well-behaved %s   crowd %s\n", repetition + 1, AnswerTimesText(calmRun).c_str(),
             AnswerTimesText(crowdRun).c_str());
        calm.insert(calm.end(), calmRun.begin(), calmRun.end());
        crowded.insert(crowded.end(), crowdRun.begin(), crowdRun.end());
    }
    AddAnswerTimeFigures(figures, "calm", "well-behaved", calm, NAN);
    // The crowd's p50 is shown against the p50 of all the calm times pooled.
    AddAnswerTimeFigures(figures, "crowd", "crowd", crowded, PercentileOf(calm, 0.5));
}

// Skips the group, with a note, when no host program was found or the descriptor limit could not
// be raised. Because of the ||, the limit is raised only when a host exists.
void AddHostileGroup(std::vector<Figure>& figures, const ScratchFolder& scratch) {
    Note("hostile crowd on kelmor-host\n");
    if (options->host.empty() || !RaiseDescriptorLimitForHostile()) {
        Note("  not run: %s\n", options->host.empty() ? "kelmor-host not found"
                                                      : "this process cannot have descriptors for the flood");
        return;
    }
    // The host's own log starts afresh: a file of its own beside the peers'.
    const std::string& log = options->programs.logPath;
    // With /dev/null as the log, the host logs there too; any other log path gets ".host" added
    // for the host's file.
    const HostilePlan plan = HostilePlanFor(scratch.Path(), log == "/dev/null" ? log : log + ".host");
    AddHostileFigures(figures, plan, RunHostile(plan));
}

// Without a host the group still runs: the Kelmor contender gives NaN and ser2net is still
// measured, so the figure's value reads n/a beside ser2net's number.
void AddMemoryFigures(std::vector<Figure>& figures, const ScratchFolder& scratch) {
    Note("memory\n");
    const int clients = options->memoryClients;
    if (options->host.empty()) {
        Note("  kelmor-host not found\n");
    }
    const Runs runs = Alternate({
        {"kelmor-host MiB", [&] { return options->host.empty() ? NAN : HostPeakRss(scratch.Path(), clients); }},
        {"ser2net MiB", [&] { return Ser2netPeakRss(scratch.Path(), clients); }},
    });
    figures.push_back({"mem_peak_rss", "peak RSS, host, " + std::to_string(clients) + " clients", "MiB",
                       runs.Median(0), "ser2net", runs.Median(1), Goal::None, 0,
                       "kelmor-host with 9 tasks; ser2net with one port; both " + std::to_string(clients) +
                           " clients",
                       runs.Ratio(0, 1)});
}

using AddGroup = void (*)(std::vector<Figure>&, const ScratchFolder&);

// The groups by the name --only knows them by, in the report's order.
constexpr std::pair<const char*, AddGroup> kGroups[] = {
    {"output", AddOutputFigures}, {"input", AddInputFigures}, {"latency", AddLatencyFigures},
    {"idle", AddIdleFigures},     {"file", AddFileFigures},   {"crowd", AddCrowdFigures},
    {"hostile", AddHostileGroup}, {"memory", AddMemoryFigures},
};

// With --wine: the groups measured under Wine.
constexpr std::pair<const char*, AddGroup> kWineGroups[] = {
    {"output", AddWineOutputFigures}, {"input", AddWineInputFigures},
    {"idle", AddWineIdleFigures},     {"file", AddWineFileFigures},
};

}  // namespace

// With a Wine root the Wine table replaces the native one, and if no Windows build is found RunAll
// returns no figures at all. Otherwise each group runs in table order when Wanted accepts its
// name, and all of them share the one scratch folder made here.
std::vector<Figure> RunAll() {
    std::vector<Figure> figures;
    ScratchFolder scratch;
    using Groups = std::span<const std::pair<const char*, AddGroup>>;
    const Groups groups = options->wineRoot.empty() ? Groups(kGroups) : Groups(kWineGroups);
    if (!options->wineRoot.empty() && !WineBuildPresent()) {
        Note("no Windows build with its Wine prefix under %s/build/windows-x86\n", options->wineRoot.c_str());
        return figures;
    }
    for (const auto& [group, add] : groups) {
        if (Wanted(group)) {
            add(figures, scratch);
        }
    }
    return figures;
}

}  // namespace kelmor::bench
