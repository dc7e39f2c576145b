#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bench_run.h"
#include "bench_support.h"
#include "kelmor_side.h"
#include "measures.h"
#include "peers.h"

namespace kelmor::bench {
namespace {

constexpr auto kDeliveryLimit = 5s;  // for the readers to get the last bytes answered

// Why a run's figure cannot stand, or empty when it can: every write was
// answered and every reader got all the bytes answered on top of the
// before it had. A connection that ended short of them comes first: the
// bytes of a write left unanswered may or may not have gone out.
std::string DeliveryFailure(const Readers& readers, const RequestStream& writes, uint64_t before) {
    const uint64_t each = before + writes.BytesAnswered();
    const Readers::Shortfall shortfall = readers.AwaitEach(each, kDeliveryLimit);
    if (shortfall.ended > 0 || shortfall.open > 0) {
        Note("    short of the %llu bytes each: %d of the %d readers' connections ended, %d still open\n",
             static_cast<unsigned long long>(each), shortfall.ended, readers.Count(), shortfall.open);
    }
    if (writes.Unanswered() > 0) {
        Note("    %zu writes never answered\n", writes.Unanswered());
    }
    if (shortfall.ended > 0) {
        return "reader-closed";
    }
    if (writes.Unanswered() > 0) {
        return "write-unanswered";
    }
    return shortfall.open > 0 ? "bytes-missing" : "";
}

// Keeps window F_WRITEs of chunk bytes in flight to the task on P0's number
// while the readers, started, take what comes; MB/s per client, NaN when
// the run failed (lastRun says why).
double WrittenRate(Readers& readers, size_t chunk, int window) {
    const int clients = readers.Count();
    const uint64_t before = readers.LeastBytes();
    RequestStream writes(kTcpPortTask, F_WRITE, chunk, window);
    writes.Start();
    std::this_thread::sleep_for(options->warmUp);
    writes.TimeAnswers(true);
    const double rate = RateOver([&] { return readers.TotalBytes(); }, 0ms, options->measure);
    writes.TimeAnswers(false);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6 * static_cast<double>(chunk) * clients;
    writes.Stop();
    lastRun.answerMs = writes.AnswerMilliseconds();
    lastRun.failure = DeliveryFailure(readers, writes, before);
    readers.Stop();
    return lastRun.failure.empty() ? rate / clients / kMega : NAN;
}

// The clients of a listener of ours on 127.0.0.1:port, accepted once they
// have connected; empty when they did not all come.
std::vector<int> AcceptOnLoopback(int listener, int count) {
    std::vector<int> accepted;
    while (static_cast<int>(accepted.size()) < count) {
        pollfd waiting{listener, POLLIN, 0};
        const int fd = poll(&waiting, 1, 3000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (fd < 0) {
            for (int client : accepted) {
                close(client);
            }
            return {};
        }
        accepted.push_back(fd);
    }
    return accepted;
}

int ListenOnLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

double ProducedRate(int device, uint16_t port, size_t chunk, int clients) {
    Readers readers(port, clients, "");
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    Producer producer(device, chunk);
    producer.Start();
    if (!readers.WaitEach(1, 3s)) {
        return NAN;
    }
    const double rate = RateOver([&] { return readers.TotalBytes(); }, options->warmUp, options->measure);
    producer.Stop();
    readers.Stop();
    return rate / clients / kMega;
}

}  // namespace

// MB/s per client; NaN when the run could not be set up or failed.
double KelmorOutput(size_t chunk, int clients, int window) {
    Session session;
    session.Map("P0", "TCP:");
    session.StartPort(kTcpPortTask);
    const uint16_t port = session.TcpPort(kTcpPortTask, 3s);
    if (port == 0) {
        return NAN;
    }
    Readers readers(port, clients, kLoginAnswers);
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    if (!session.WaitLogins(clients, 5s) || !readers.WaitEach(kLoginPromptBytes, 3s)) {
        return NAN;
    }
    return WrittenRate(readers, chunk, window);
}

// The same stream of F_WRITEs as KelmorOutput, served by a task that only
// sends each request's bytes once to each client and answers: the least a
// port task on this kernel can do for it. MB/s per client.
double BarePortOutput(size_t chunk, int clients, int window) {
    // The readers go first at the end: a send still blocked on one of them
    // then fails, and the task can take its dismount.
    Session session;
    const uint16_t port = NextPeerPort();
    const int listener = ListenOnLoopback(port);
    if (listener < 0) {
        return NAN;
    }
    Readers readers(port, clients, "");
    std::vector<int> accepted = readers.Connected() ? AcceptOnLoopback(listener, clients) : std::vector<int>{};
    close(listener);
    if (accepted.empty()) {
        return NAN;
    }
    session.StartBareOutput(kTcpPortTask, std::move(accepted));
    readers.Start();
    return WrittenRate(readers, chunk, window);
}

double Ser2netOutput(const std::string& folder, size_t chunk, int clients) {
    if (!options->runPeers) {
        return NAN;
    }
    const uint16_t port = NextPeerPort();
    const std::unique_ptr<Ser2net> peer = StartSer2net(folder, port, clients);
    return peer ? ProducedRate(peer->Device(), port, chunk, clients) : NAN;
}

double SocatOutput(size_t chunk) {
    if (!options->runPeers) {
        return NAN;
    }
    const uint16_t port = NextPeerPort();
    SocatRelay peer(options->programs, port);
    if (!peer.Problem().empty()) {
        return NAN;
    }
    return ProducedRate(peer.Input(), port, chunk, 1);
}

}  // namespace kelmor::bench
