/*
 * Sets up the measures that run on the host side: the descriptor limit this process needs for the
 * hostile run, the fixed shape of the hostile plan, and the peak memory of kelmor-host and of
 * ser2net with the same number of reading clients. Each memory measure starts its server and
 * connects the readers. It waits until every reader has had its first bytes, pauses, and only then
 * reads the server's peak RSS.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "bench_run.h"
#include "bench_support.h"
#include "kelmor_side.h"
#include "measures.h"
#include "peers.h"

namespace kelmor::bench {
namespace {

// The client side needs a descriptor for every connection of the flood.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
    // Raises only the soft limit and never lowers it or takes it past the hard one. It reports
    // success only when the new soft limit reaches wanted: with a hard limit of 1024 and 2048
    // wanted, it sets 1024 and returns false.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min(limit.rlim_max, wanted));
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// The flood, the stalled readers, the silent ones and some to spare.
constexpr rlim_t kHostileClientDescriptors = 2048;

}  // namespace

bool RaiseDescriptorLimitForHostile() { return RaiseOwnDescriptorLimit(kHostileClientDescriptors); }

HostilePlan HostilePlanFor(const std::string& folder, const std::string& log) {
    HostilePlan plan;
    plan.host = options->host;
    plan.folder = folder;
    plan.errorLog = log;
    plan.length = options->hostile;
    // The crowd's times scale with the run's length. In a 60 s run the flood comes at 10 s and
    // leaves at 40 s, and the stalled clients stay the whole run, so none is replaced.
    plan.crowd.silentEvery = 5s;
    plan.crowd.stalled = 40;
    plan.crowd.stalledStay = options->hostile;  // they stay until the port drops them
    plan.crowd.flood = 1500;
    plan.crowd.floodAt = options->hostile / 6;
    plan.crowd.floodStay = options->hostile / 2;
    return plan;
}

// Peak RSS in MiB of kelmor-host with its nine port tasks and clients on P0.
double HostPeakRss(const std::string& folder, int clients) {
    Child host({options->host, "--map", "P0=TCP:", "--map", "P5=" + folder + "/memory-p5.txt", "--duration", "60"},
               options->programs.logPath, true);
    // The port number is the text after the last space of the ready line.
    const std::string line = host.WaitForLine("Ready for connections at", 5s);
    const size_t at = line.rfind(' ');
    if (host.Pid() <= 0 || at == std::string::npos) {
        return NAN;
    }
    const auto port = static_cast<uint16_t>(std::atoi(line.c_str() + at + 1));
    Readers readers(port, clients, kLoginAnswers);
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    if (!readers.WaitEach(kLoginPromptBytes, 10s)) {
        return NAN;
    }
    // A short pause after every reader has had its prompt, before the peak is read.
    std::this_thread::sleep_for(300ms);
    const long kib = PeakRssKib(host.Pid());
    readers.Stop();
    host.Stop();
    // NaN when no peak could be read (kib not positive).
    return kib > 0 ? kib / 1024.0 : NAN;
}

double Ser2netPeakRss(const std::string& folder, int clients) {
    if (!options->runPeers) {
        return NAN;
    }
    const uint16_t port = NextPeerPort();
    const std::unique_ptr<Ser2net> peer = StartSer2net(folder, port, clients);
    if (!peer) {
        return NAN;
    }
    Readers readers(port, clients, "");
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    const char probe[] = "x";
    // These readers send no login and each waits for one byte, which is to come from the byte
    // written to the peer's device.
    if (write(peer->Device(), probe, 1) != 1 || !readers.WaitEach(1, 5s)) {
        return NAN;
    }
    std::this_thread::sleep_for(300ms);
    const long kib = PeakRssKib(peer->Pid());
    readers.Stop();
    return kib > 0 ? kib / 1024.0 : NAN;
}

}  // namespace kelmor::bench
