// kelmor-bench: measures the port tasks on the stand-in runtime side by side
// with ser2net and socat, on loopback in a network namespace of its own, and
// prints a table plus one "BENCH name=value unit ratio=..." line per figure.
// Every run is bounded in time; each figure is the median of its repetitions.
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "bench_support.h"
#include "figure_groups.h"
#include "report.h"

namespace kelmor::bench {
namespace {

// Printed to standard output both for --help and after an unknown option, so the error line on
// standard error comes first. The defaults named in the text are not read from Options here.
void Usage() {
    std::printf(
        "usage: kelmor-bench [options]\n"
        "  --repetitions N   runs per figure (default 3); the median is reported\n"
        "  --window LIST     F_WRITEs kept in flight in the output runs (default 1,8)\n"
        "  --measure MS      measuring window of a throughput run (default 1200)\n"
        "  --idle MS         length of an idle run (default 10000)\n"
        "  --samples N       latency samples per run (default 120)\n"
        "  --crowd MS        paced writes of one answer-time run (default 10000)\n"
        "  --hostile MS      how long the hostile crowd stays on kelmor-host (default 60000)\n"
        "  --only LIST       output,input,latency,idle,file,memory,crowd,hostile (default: all)\n"
        "  --sizes LIST      F_WRITE lengths of the output runs (default 64,4096,65535)\n"
        "  --clients LIST    client counts of the output runs (default 1,8)\n"
        "  --quick           one repetition, short windows: a smoke run\n"
        "  --host PATH       kelmor-host (default: next to kelmor-bench)\n"
        "  --wine ROOT       output, input, idle and file under Wine instead: kelmor.dll in\n"
        "                    kelmor-host.exe against kelmor-bare.dll, from ROOT/build/windows-x86\n"
        "  --ser2net PATH | --socat PATH   the peers (default: from PATH)\n"
        "  --log FILE        the peers' and the port tasks' own output (default /dev/null)\n"
        "  --cpus LIST       run everything (peers and clients too) on these CPUs, e.g. --cpus 1\n"
        "  --no-peers        Kelmor's runs alone, for a profiler\n"
        "  --shared-network  stay in this network namespace instead of a private one\n");
}

// Splits on commas and drops empty pieces, so "8,,64," gives {"8","64"} and an empty list gives
// none. The loop runs while start <= size, so a last piece with no comma after it is still taken:
// for "1,8", end=1 pushes "1" and start becomes 2; then find gives npos, min clamps it to 3, "8"
// is pushed, and start becomes 4, which ends the loop.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = std::min(list.find(',', start), list.size());
        if (end > start) {
            words.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return words;
}

// Builds the comma list shown in the start note: {1,8} gives "1,8", with no separator before the
// first number. An empty vector gives "".
std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string list;
    for (const int number : numbers) {
        // Appended piece by piece: GCC 12 at -O3 takes the insert of a text
        // before a temporary for an overlapping copy (-Wrestrict).
        list += list.empty() ? "" : ",";
        list += std::to_string(number);
    }
    return list;
}

// Keeps everything up to and including the last slash, so "/opt/k/kelmor-bench" gives "/opt/k/".
// With no slash, rfind gives npos and npos + 1 wraps to 0, so the result is empty.
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

std::string SelfFolder() {
    char self[4096];
    // readlink does not end its text with a zero byte, so the returned length builds the string.
    // On failure (-1) the host is looked for as "./kelmor-host", relative to the current folder.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? Folder(std::string(self, static_cast<size_t>(length))) : "./";
}

// --sizes, --clients or --window: numbers from 1 to 65535.
std::vector<long> NumberList(const std::string& list) {
    std::vector<long> numbers;
    for (const std::string& word : SplitList(list)) {
        // atol gives 0 for a word that is not a number, and the clamp raises that to 1; "100000"
        // becomes 65535.
        numbers.push_back(std::clamp(std::atol(word.c_str()), 1L, 65535L));
    }
    return numbers;
}

using ValueSetter = void (*)(Options&, const std::string&);

// The options that take a value, and what each does with it.
const std::map<std::string, ValueSetter>& ValuedOptions() {
    // Built on the first call and shared after that. The lambdas capture nothing, so they convert
    // to the plain function pointers ValueSetter holds. Each numeric setter applies a floor with
    // max: "--measure 50" becomes 100 ms, and a non-number reads as 0 and gets the floor too.
    static const std::map<std::string, ValueSetter> table = {
        {"--repetitions", [](Options& o, const std::string& v) { o.repetitions = std::max(1, std::atoi(v.c_str())); }},
        {"--measure",
         [](Options& o, const std::string& v) { o.measure = std::chrono::milliseconds(std::max(100, std::atoi(v.c_str()))); }},
        {"--idle",
         [](Options& o, const std::string& v) { o.idle = std::chrono::milliseconds(std::max(100, std::atoi(v.c_str()))); }},
        {"--samples", [](Options& o, const std::string& v) { o.latencySamples = std::max(10, std::atoi(v.c_str())); }},
        {"--crowd",
         [](Options& o, const std::string& v) { o.crowd = std::chrono::milliseconds(std::max(1000, std::atoi(v.c_str()))); }},
        {"--hostile",
         [](Options& o, const std::string& v) {
             // The floor here is 12000 ms, so "--hostile 5000" still gives a 12 s crowd.
             o.hostile = std::chrono::milliseconds(std::max(12000, std::atoi(v.c_str())));
         }},
        {"--only",
         [](Options& o, const std::string& v) {
             // Inserts into the set, so repeating --only adds to it. The words are not checked
             // here against the names listed in Usage.
             for (const std::string& word : SplitList(v)) {
                 o.only.insert(word);
             }
         }},
        {"--sizes",
         [](Options& o, const std::string& v) {
             // assign replaces what was there, so the last --sizes given wins; the same holds for
             // --clients and --window, while --only and --cpus add up.
             const std::vector<long> numbers = NumberList(v);
             o.sizes.assign(numbers.begin(), numbers.end());
         }},
        {"--clients",
         [](Options& o, const std::string& v) {
             const std::vector<long> numbers = NumberList(v);
             o.clients.assign(numbers.begin(), numbers.end());
         }},
        {"--window",
         [](Options& o, const std::string& v) {
             const std::vector<long> numbers = NumberList(v);
             o.windows.assign(numbers.begin(), numbers.end());
         }},
        {"--host", [](Options& o, const std::string& v) { o.host = v; }},
        {"--wine", [](Options& o, const std::string& v) { o.wineRoot = v; }},
        {"--ser2net", [](Options& o, const std::string& v) { o.programs.ser2net = v; }},
        {"--socat", [](Options& o, const std::string& v) { o.programs.socat = v; }},
        {"--log", [](Options& o, const std::string& v) { o.programs.logPath = v; }},
        {"--cpus",
         [](Options& o, const std::string& v) {
             // CPU numbers are not range-checked here, and a word that is not a number reads as
             // CPU 0.
             for (const std::string& word : SplitList(v)) {
                 o.cpus.push_back(std::atoi(word.c_str()));
             }
         }},
    };
    return table;
}

// One repetition, short windows: a smoke run.
void MakeQuick(Options& o) {
    // Options are applied in argument order, so values given before --quick are overwritten
    // ("--repetitions 5 --quick" runs once), while those given after it still override it.
    o.repetitions = 1;
    o.warmUp = std::chrono::milliseconds(100);
    o.measure = std::chrono::milliseconds(400);
    o.idle = std::chrono::milliseconds(2000);
    o.latencySamples = 30;
    o.memoryClients = 16;
    o.crowd = std::chrono::milliseconds(3000);
    o.hostile = std::chrono::milliseconds(20000);
}

using FlagSetter = void (*)(Options&);

// Same pattern as ValuedOptions, for options that take no value.
const std::map<std::string, FlagSetter>& FlagOptions() {
    static const std::map<std::string, FlagSetter> table = {
        {"--quick", MakeQuick},
        {"--no-peers", [](Options& o) { o.runPeers = false; }},
        {"--shared-network", [](Options& o) { o.privateNetwork = false; }},
    };
    return table;
}

// The host defaults to kelmor-host in the bench's own folder; the peers are bare names that
// FindProgram resolves once parsing is done.
Options Defaults() {
    Options parsed;
    parsed.host = SelfFolder() + "kelmor-host";
    parsed.programs.ser2net = "ser2net";
    parsed.programs.socat = "socat";
    parsed.programs.logPath = "/dev/null";
    return parsed;
}

// The options, or the exit status: 0 after --help, 2 for a wrong one.
std::optional<int> ParseArguments(int argc, char** argv, Options& parsed) {
    // Each valued option takes the next argument via ++i whatever it looks like, so "--log
    // --quick" makes "--quick" the log path.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (const auto valued = ValuedOptions().find(argument); valued != ValuedOptions().end()) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argument.c_str());
                return 2;
            }
            valued->second(parsed, argv[++i]);
        } else if (const auto flag = FlagOptions().find(argument); flag != FlagOptions().end()) {
            flag->second(parsed);
        } else if (argument == "--help" || argument == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argument.c_str());
            Usage();
            return 2;
        }
    }
    // Resolved only after every option is read, so a path given on the command line replaces the
    // default before the lookup. NoteStart shows an empty peer path as missing.
    parsed.host = FindProgram(parsed.host);
    parsed.programs.ser2net = FindProgram(parsed.programs.ser2net);
    parsed.programs.socat = FindProgram(parsed.programs.socat);
    return std::nullopt;
}

// The port tasks' own lines (the dismount notes) go with the peers' output.
void SendOwnErrorsToLog(const std::string& logPath) {
    // If open fails, standard error stays where it was. O_CLOEXEC applies to the opened descriptor
    // only: dup2 does not copy close-on-exec to STDERR_FILENO, so programs started later still
    // inherit the log as their standard error.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
        dup2(log, STDERR_FILENO);
        close(log);
    }
}

// Before any thread starts; the peers inherit it. False when it failed.
bool PinToCpus(const std::vector<int>& cpus) {
    // An empty list means no pinning.
    if (cpus.empty()) {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    // Pid 0 is the calling thread; threads created after this inherit its mask.
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        std::printf("cannot pin to the CPUs asked for: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool EnterPrivateNetworkIfAsked(bool privateNetwork) {
    if (!privateNetwork) {
        return true;
    }
    // EnterPrivateNetwork returns empty text on success and the reason otherwise.
    if (const std::string problem = EnterPrivateNetwork(); !problem.empty()) {
        std::printf("no private network namespace (%s); run as root, or pass --shared-network\n", problem.c_str());
        return false;
    }
    return true;
}

void NoteStart(const Options& parsed) {
    Note("kelmor-bench: %d repetitions, windows %s, %lld ms measured a run, %s, peers: ser2net %s, socat %s\n",
         parsed.repetitions, JoinNumbers(parsed.windows).c_str(), static_cast<long long>(parsed.measure.count()),
         parsed.cpus.empty() ? "all CPUs" : "pinned CPUs",
         parsed.programs.ser2net.empty() ? "missing" : parsed.programs.ser2net.c_str(),
         parsed.programs.socat.empty() ? "missing" : parsed.programs.socat.c_str());
}

}  // namespace
}  // namespace kelmor::bench

// Exit status 2 for a wrong option, 0 after --help or a finished run, 1 when pinning or the
// namespace fails.
int main(int argc, char** argv) {
    using namespace kelmor::bench;
    Options parsed = Defaults();
    if (const std::optional<int> status = ParseArguments(argc, argv, parsed)) {
        return *status;
    }
    // The shared options pointer refers to a local of main, which stays alive until RunAll and
    // PrintReport have returned.
    options = &parsed;
    // Done after parsing, so usage errors still reach the terminal; the pinning and namespace
    // messages go to standard output and are not affected.
    SendOwnErrorsToLog(parsed.programs.logPath);
    if (!PinToCpus(parsed.cpus) || !EnterPrivateNetworkIfAsked(parsed.privateNetwork)) {
        return 1;
    }
    NoteStart(parsed);
    // The duration covers every run, including peers, plus the report.
    const auto start = Clock::now();
    const std::vector<Figure> figures = RunAll();
    PrintReport(figures);
    Note("duration: %.1f s\n", Seconds(Clock::now() - start));
    return 0;
}
