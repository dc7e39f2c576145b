/*
 * Runs the soak from start to verdict: prepares a private network, a serial pty pair and, without
 * Wine, a firewall, then starts the host and waits until it is ready. Run then loops on Step,
 * which serves epoll events, tends clients, checks files and types on the serial line, and prints
 * a row each minute. Watches are keyed by id, with fixed negative ids for the host's output and
 * the serial peer and positive ids for clients. The exit code is 2 when preparing fails, 1 when
 * any promise broke and 0 otherwise.
 */
#include "soak.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "child_programs.h"
#include "loopback_namespace.h"

namespace kelmor::soak {
namespace {

// Watch ids of the host's output and the serial peer; a client's is its id (from 1).
constexpr int kHostWatch = -2;
constexpr int kPeerWatch = -3;

}  // namespace

// The loop also stops when the host dies, so Finish and the verdict still run.
int Soak::Run() {
    if (!Prepare()) {
        return 2;
    }
    // Rows fall due on whole minutes: with minutes 2.5 rows print at 60 and 120 s, and Finish gets
    // nextRow 180 for the part-minute left.
    const double end = options_.minutes * 60;
    double nextRow = 60;
    while (Now() < end && hostAlive_) {
        Step();
        Schedule();
        if (Now() >= nextRow) {
            PrintRow(nextRow / 60);
            nextRow += 60;
        }
    }
    Finish(nextRow);
    report_.PrintVerdict(LongestBurstAnswers());
    return report_.Clean() ? 0 : 1;
}

bool Soak::Prepare() {
    // Entered first, so the socat pair, the firewall and the host are all created inside the
    // private namespace.
    if (const std::string why = tools::EnterLoopbackNamespace(); !why.empty()) {
        std::fprintf(stderr, "kelmor-soak: no private network: %s\n", why.c_str());
        return false;
    }
    RaiseOwnDescriptorLimit();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // The firewall is set up only outside Wine.
    if (!StartSerialPair() || (!options_.wine && !PrepareFirewall())) {
        return false;
    }
    StartHost();
    return AwaitReady();
}

// The soak holds a descriptor for every client of a connection burst.
void Soak::RaiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit as far as the hard limit allows.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

bool Soak::StartSerialPair() {
    const std::string ours = options_.work + "/com2";
    peerPath_ = options_.work + "/peer";
    socat_ = std::make_unique<HostProcess>(
        std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + peerPath_},
        4096, options_.work + "/socat.log");
    // Waits up to 100 times 50 ms, that is 5 s, for socat to create the peer's link.
    for (int i = 0; i < 100 && access(peerPath_.c_str(), F_OK) != 0; ++i) {
        usleep(50'000);
    }
    // O_NOCTTY keeps the pty from becoming the soak's controlling terminal; O_NONBLOCK lets
    // ReadPeer drain it from the epoll loop.
    peer_ = open(peerPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer_ < 0) {
        std::fprintf(stderr, "kelmor-soak: socat made no pty pair (%s)\n", peerPath_.c_str());
        return false;
    }
    return true;
}

bool Soak::Nft(const std::string& commands) {
    std::string output;
    if (!tools::RunQuietly({"nft", commands}, output)) {
        std::fprintf(stderr, "kelmor-soak: nft %s: %s\n", commands.c_str(), output.c_str());
        return false;
    }
    return true;
}

// Vanished clients: their connections (client port . server port) go
// into a set whose packets are dropped both ways. The client's port alone
// is not enough: the kernel gives the same local port to connections to
// P1 and to P4 at once, and a live terminal would vanish with its twin.
bool Soak::PrepareFirewall() {
    // Both rules use the one set, in opposite orders of ports, so that one element blocks the
    // connection's packets in both directions.
    return Nft("add table inet kelmor_soak; "
               "add set inet kelmor_soak vanished { type inet_service . inet_service; }; "
               "add chain inet kelmor_soak out { type filter hook output priority 0; }; "
               "add rule inet kelmor_soak out tcp sport . tcp dport @vanished drop; "
               "add rule inet kelmor_soak out tcp dport . tcp sport @vanished drop");
}

std::string Soak::FilePortText(const std::string& name) const {
    const std::string path = options_.work + "/" + name;
    if (!options_.wine) {
        return path;
    }
    // Under Wine the file port gets a drive path: "/w/P3.TXT" becomes "Z:\w\P3.TXT".
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// kelmor-host, or kelmor-host.exe under Wine, with the soak's port map,
// load and injected failures.
std::vector<std::string> Soak::HostCommand() {
    std::vector<std::string> command;
    if (options_.wine) {
        command = {options_.root + "/tests/win32/wine_private_network.sh", "--inside",
                   options_.root + "/build/windows-x86/wineprefix",
                   options_.root + "/build/windows-x86/bin/kelmor-host.exe"};
        // Set in the soak's own environment, so the child started by fork and execvp inherits it.
        setenv("KELMOR_WINE_DOSDEVICES", options_.work.c_str(), 1);
    } else {
        command = {options_.root + "/build/linux/bin/kelmor-host", "--com", "2=" + options_.work + "/com2"};
    }
    const std::vector<std::string> rest = {
        "--listen", "127.0.0.1", "--map", "P1=TCP:", "--map", "P4=TCP:", "--map", "P2=COM2:",
        "--map", "P3=" + FilePortText("P3.TXT"), "--map", "P5=" + FilePortText("P5.TXT"),
        "--load", "100:P1,P3",
        // Each failure hits a call with one use only, so its outcome is known:
        // a missing copy to task 75 (P1, P3), a lost answer (P5).
        "--inject", "rt_alloc:every:40:P1", "--inject", "rt_create_packet:every:40:P3",
        "--inject", "rt_send_packet:every:300:P5", "--log-json"};
    command.insert(command.end(), rest.begin(), rest.end());
    return command;
}

void Soak::StartHost() {
    // These paths match the ones FilePortText passes to the host, so CheckFiles reads the files
    // the host writes.
    filePaths_ = {{"P3", options_.work + "/P3.TXT"}, {"P5", options_.work + "/P5.TXT"}};
    host_ = std::make_unique<HostProcess>(HostCommand(), kHostDescriptorLimit, options_.work + "/host.err");
    // Watches go on right after the start, so the host's first lines, which AwaitReady waits for,
    // are read.
    AddWatch(host_->OutputFd(), kHostWatch, EPOLLIN);
    AddWatch(peer_, kPeerWatch, EPOLLIN);
    for (const auto& [port, path] : filePaths_) {
        files_.emplace(port, RecordStream(port, 1));
    }
    serial_ = std::make_unique<RecordStream>("P2", 1);
}

bool Soak::AwaitReady() {
    const double deadline = Now() + 60;
    // Ready means two TCP ports known and the serial line greeted; a host that dies early ends the
    // wait at once.
    while (Now() < deadline && hostAlive_ && (tcpPorts_.size() < 2 || !serialGreeted_)) {
        Step();
    }
    if (tcpPorts_.size() < 2 || !serialGreeted_) {
        std::fprintf(stderr, "kelmor-soak: the host did not open both TCP ports and greet the serial line; see %s\n",
                     (options_.work + "/host.err").c_str());
        return false;
    }
    // Runs the loop two more seconds before the resting usage is measured.
    const double settled = Now() + 2;
    while (Now() < settled) {
        Step();
    }
    MeasureAtRest();
    return true;
}

// The product's usage before any client came, and the row's legend.
void Soak::MeasureAtRest() {
    // The process list is fixed here and reused by every later measurement.
    processes_ = tools::ProductProcesses(host_->Pid(), options_.wine);
    resident_.LockMappedBy(processes_);
    rest_ = MeasureUsage(processes_);
    std::printf("soak: %g minute%s%s; ports P1 %d, P4 %d; at rest %lld descriptors, %lld KiB resident; "
                "%zu MiB of the files it runs from locked in memory\n",
                options_.minutes, options_.minutes == 1 ? "" : "s", options_.wine ? " under Wine" : "",
                tcpPorts_["P1"], tcpPorts_["P4"], static_cast<long long>(rest_.descriptors),
                static_cast<long long>(rest_.residentKiB), resident_.LockedBytes() >> 20);
    std::printf("row: minute answered | per port steady answer ms p50/p99/max | per TCP port KiB written in "
                "output bursts, their longest answer ms | checked KiB file/serial/clients | "
                "clients now (started) by kind | descriptors resident-KiB\n");
    std::fflush(stdout);
}

void Soak::AddWatch(int fd, int id, uint32_t events) {
    epoll_event event{};
    event.events = events;
    // The id goes through int64_t, so the negative watch ids come back unchanged when HandleEvents
    // casts the 64-bit value back.
    event.data.u64 = static_cast<uint64_t>(static_cast<int64_t>(id));
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void Soak::ChangeWatch(const Client& client, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<uint64_t>(client.id);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
}

// One pass of the loop: what came, then what is due.
void Soak::Step() {
    HandleEvents();
    const double now = Now();
    TendClients(now);
    // Files are checked at most once a second, however often Step runs.
    if (now >= nextFileCheck_) {
        CheckFiles();
        nextFileCheck_ = now + 1;
    }
    TypeOnSerial(now);
    CheckTypingDeadlines(now);
}

void Soak::HandleEvents() {
    epoll_event events[256];
    // The 5 ms timeout bounds each Step, so timed work runs even when nothing arrives.
    const int count = epoll_wait(epoll_, events, 256, 5);
    for (int i = 0; i < count; ++i) {
        const auto id = static_cast<int64_t>(events[i].data.u64);
        if (id == kHostWatch) {
            ReadHost();
        } else if (id == kPeerWatch) {
            ReadPeer();
        } else if (auto client = clients_.find(static_cast<int>(id)); client != clients_.end()) {
            Serve(client->second, events[i].events);
        }
    }
}

void Soak::TendClients(double now) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& client = it->second;
        // A false result from Tend closes the client; erase returns the next iterator, so the loop
        // goes on safely.
        if (Tend(client, now)) {
            ++it;
        } else {
            Close(client);
            it = clients_.erase(it);
        }
    }
}

}  // namespace kelmor::soak
