// kelmor-bench: measures the port tasks on the stand-in runtime side by side
// with ser2net and socat, on loopback in a network namespace of its own, and
// prints a table plus one "BENCH name=value unit ratio=..." line per figure.
// Every run is bounded in time; each figure is the median of its repetitions.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "crowd.h"
#include "hostile.h"
#include "kelmor_side.h"
#include "peers.h"
#include "runtime/packet.h"

namespace kelmor::bench {
namespace {

constexpr double kMega = 1e6;
constexpr uint16_t kFirstPeerPort = 9150;  // peers take ports from here, one per run
constexpr uint16_t kLastPeerPort = 9199;
constexpr uint8_t kTcpPortTask = 31;       // P0
constexpr uint8_t kFilePortTask = 192;     // P5
constexpr int kFileWindow = 8;             // F_WRITEs in flight to the file port
constexpr uint16_t kLargestWrite = 65535;  // an F_WRITE's length is 16 bits

struct Options {
    int repetitions = 3;
    std::vector<int> windows{1, 8};  // F_WRITEs a controller keeps in flight in the output runs
    std::chrono::milliseconds warmUp{300};
    std::chrono::milliseconds measure{1200};
    std::chrono::milliseconds idle{10000};
    int latencySamples = 120;
    int memoryClients = 64;
    std::chrono::milliseconds crowd{10000};  // paced writes of one crowd run
    std::chrono::milliseconds hostile{60000};  // how long the hostile crowd stays
    std::vector<size_t> sizes{64, 4096, kLargestWrite};  // F_WRITE lengths of the output runs
    std::vector<int> clients{1, 8};       // clients of the output runs
    std::set<std::string> only;  // empty: everything
    bool runPeers = true;  // false: Kelmor's runs alone (for a profiler)
    bool privateNetwork = true;
    std::vector<int> cpus;  // empty: wherever the scheduler likes
    std::string host;
    PeerPrograms programs;
};

const Options* options = nullptr;

// What the last run saw besides its value; cleared before each run.
struct RunDetails {
    // CPU microseconds per request (all of this process's threads: port
    // tasks, controller side, clients); NaN after a peer's run.
    double cpuMicros = NAN;
    // Answer times of its writes in the measuring window, in ms.
    std::vector<double> answerMs;
    // Why its value is no figure ("reader-closed", ...); empty when it is.
    std::string failure;
};

RunDetails lastRun;

bool Wanted(const std::string& group) { return options->only.empty() || options->only.count(group) > 0; }

uint16_t NextPeerPort() {
    static uint16_t next = kFirstPeerPort;
    const uint16_t port = next;
    next = next == kLastPeerPort ? kFirstPeerPort : static_cast<uint16_t>(next + 1);
    return port;
}

void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

// ---- output: bytes a controller writes, as the clients receive them ----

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

double Ser2netOutput(const std::string& folder, size_t chunk, int clients) {
    if (!options->runPeers) {
        return NAN;
    }
    const uint16_t port = NextPeerPort();
    Ser2net peer(options->programs, folder, port, clients);
    if (!peer.Problem().empty()) {
        return NAN;
    }
    return ProducedRate(peer.Device(), port, chunk, clients);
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

// ---- input: bytes a client sends, as the controller's reads deliver them ----

class Sender {
public:
    explicit Sender(int fd) : fd_(fd) {}
    ~Sender() { Stop(); }
    void Start() {
        thread_ = std::thread([this] {
            std::vector<uint8_t> buffer(64 * 1024);
            for (size_t i = 0; i < buffer.size(); ++i) {
                buffer[i] = static_cast<uint8_t>('a' + i % 26);  // never the escape byte
            }
            while (!stop_.load(std::memory_order_relaxed)) {
                if (send(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                    break;
                }
                pollfd writable{fd_, POLLOUT, 0};
                poll(&writable, 1, 20);
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LoggedInClient {
    int fd = -1;
    ~LoggedInClient() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Connects one client to P0's terminal and logs it in.
uint16_t StartTerminal(Session& session, LoggedInClient& client) {
    session.Map("P0", "TCP:");
    session.StartPort(kTcpPortTask);
    const uint16_t port = session.TcpPort(kTcpPortTask, 3s);
    if (port == 0) {
        return 0;
    }
    client.fd = ConnectLoopback(port, 3s);
    if (client.fd < 0 || send(client.fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_NOSIGNAL) < 0 ||
        !session.WaitLogins(1, 5s)) {
        return 0;
    }
    return port;
}

// Bytes per second.
double KelmorInput() {
    Session session;
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return NAN;
    }
    Sender sender(client.fd);
    RequestStream reads(kTcpPortTask, F_READ, 1, 1);
    reads.Start();
    sender.Start();
    const double rate = RateOver([&] { return reads.BytesAnswered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    sender.Stop();
    reads.Stop();
    return rate;
}

// Round trips per second of an empty packet between task 1 and a task that
// answers at once.
double BareRoundTrip() {
    Session session;
    session.StartEcho();
    RequestStream pings(kEchoTask, 0, 0, 1);
    pings.Start();
    const double rate = RateOver([&] { return pings.Answered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    pings.Stop();
    return rate;
}

// ---- latency: one byte at a random moment until the controller holds it ----

struct Latency {
    double p50 = NAN;
    double p99 = NAN;
    double max = NAN;
};

Latency KelmorLatency(uint32_t seed) {
    Session session;
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return {};
    }
    const int samples = options->latencySamples;
    std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(samples));
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    // The next byte goes a random 1..49 ms after the controller got the
    // last: about two idle waits, so it lands anywhere in the port's cycle.
    std::thread sender([&] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> pause(1, 49);
        for (int i = 0; i < samples && !stop; ++i) {
            const auto deadline = Clock::now() + 1s;
            while (delivered.load() < i && Clock::now() < deadline && !stop) {
                std::this_thread::sleep_for(200us);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            sentAt[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count());
            const char byte = static_cast<char>('a' + i % 26);
            if (send(client.fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
        }
    });
    std::vector<double> milliseconds;
    Packet* read = Session::MakePacket(F_READ, 1);
    bool queued = read != nullptr && Session::Queue(kTcpPortTask, read);
    const auto deadline = Clock::now() + std::chrono::milliseconds(samples * 100 + 2000);
    while (queued && delivered.load() < samples && Clock::now() < deadline) {
        Packet* answer = Session::Await(100ms);
        if (answer == nullptr) {
            continue;
        }
        const int64_t now = Clock::now().time_since_epoch().count();
        const int index = delivered.load();
        const Clock::duration took(now - sentAt[static_cast<size_t>(index)].load());
        milliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
        delivered.store(index + 1);
        answer->actual = 0;
        queued = Session::Queue(kTcpPortTask, answer);
    }
    stop = true;
    sender.join();
    if (static_cast<int>(milliseconds.size()) < samples) {
        return {};
    }
    return {Percentile(milliseconds, 0.50), Percentile(milliseconds, 0.99), Percentile(milliseconds, 1.0)};
}

// ---- idle: nine port tasks with nothing to do ----

// This process's CPU time while it idles for length, in percent of one
// core, after half a second to settle.
double IdleCpuPercent(std::chrono::milliseconds length) {
    std::this_thread::sleep_for(500ms);
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(length);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    return 100.0 * cpu / Seconds(Clock::now() - start);
}

// Percent of one core. With reads, one F_READ is pending on every port, as
// on a controller that listens to all of them; a read pending on the file
// port makes its device open and close the file on every idle pass.
double KelmorIdle(const std::string& folder, bool reads, std::chrono::milliseconds length) {
    Session session;
    for (int digit = 1; digit <= 8; ++digit) {
        const char port[] = {'P', static_cast<char>('0' + digit), '\0'};
        session.Map(port, digit == 5 ? folder + "/idle-p5.txt" : "NUL:");
    }
    for (uint8_t task : kPortTasks) {
        if (task != kTcpPortTask) {
            session.StartPort(task);
        }
    }
    LoggedInClient client;
    if (StartTerminal(session, client) == 0) {
        return NAN;
    }
    for (uint8_t task : kPortTasks) {
        Packet* read = reads ? Session::MakePacket(F_READ, 1) : nullptr;
        if (read != nullptr) {
            Session::Queue(task, read);
        }
    }
    return IdleCpuPercent(length);
}

// Nine tasks that only wait in the kernel, 24 ms at a time, as the port loop
// does: what the idle wait costs by itself. A rate, so half the length does.
double BareIdle() {
    Session session;
    for (uint8_t task = kEchoTask; task < kEchoTask + std::size(kPortTasks); ++task) {
        session.StartEcho(task);
    }
    return IdleCpuPercent(options->idle / 2);
}

// ---- file: 64-byte writes to a file port against open-append-close ----

// 64-byte writes a second to the file port task that the caller started.
double FilePortWriteRate() {
    RequestStream writes(kFilePortTask, F_WRITE, 64, kFileWindow);
    writes.Start();
    const double rate = RateOver([&] { return writes.Answered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    writes.Stop();
    return rate;
}

double KelmorFileWrites(const std::string& path) {
    Session session;
    session.Map("P5", path);
    session.StartPort(kFilePortTask);
    return FilePortWriteRate();
}

// The same stream as KelmorFileWrites, served by a task that opens the file
// for appending, writes, closes and answers.
double BarePortFileWrites(const std::string& path) {
    Session session;
    session.StartBareFile(kFilePortTask, path);
    return FilePortWriteRate();
}

double BareFileWrites(const std::string& path) {
    std::array<uint8_t, 64> record{};
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>('A' + i % 26);
    }
    unlink(path.c_str());
    uint64_t writes = 0;
    const auto warmEnd = Clock::now() + options->warmUp;
    auto start = Clock::now();
    auto end = warmEnd + options->measure;
    bool warm = false;
    double cpuBefore = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (!warm && now >= warmEnd) {
            warm = true;
            writes = 0;
            start = now;
            cpuBefore = ProcessCpuSeconds();
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            return NAN;
        }
        if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            close(fd);
            return NAN;
        }
        close(fd);
        ++writes;
    }
    lastRun.cpuMicros = writes > 0 ? (ProcessCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(writes) : NAN;
    return static_cast<double>(writes) / Seconds(Clock::now() - start);
}

// ---- the answer to F_WRITE while clients misbehave on the same port ----

constexpr size_t kPacedWriteSize = 1024;
constexpr auto kPacedWritePeriod = 10ms;
constexpr auto kAnswerLimit = 5s;  // an answer later than this ends the run
constexpr int kPacedReaders = 4;

// The crowd of the answer-time figure: a silent client every 2 s, 40
// stalled readers replaced every 8 s (the port drops each about 5 s after
// it stopped taking output), two clients logging in and out without pause.
CrowdPlan AnswerTimeCrowd(uint16_t port) {
    CrowdPlan plan;
    plan.port = port;
    plan.silentEvery = 2s;
    plan.stalled = 40;
    plan.churners = 2;
    return plan;
}

// Writes of 1 KiB to P0 every 10 ms, one at a time, for length: how long
// each took from being queued until its answer, in ms.
std::vector<double> PacedWriteTimes(std::chrono::milliseconds length) {
    std::vector<double> milliseconds;
    Packet* write = Session::MakePacket(F_WRITE, kPacedWriteSize);
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); write != nullptr && next < end;) {
        std::this_thread::sleep_until(next);
        const auto issued = Clock::now();
        write->length = kPacedWriteSize;
        write->actual = 0;
        if (!Session::Queue(kTcpPortTask, write)) {
            break;
        }
        write = Session::Await(kAnswerLimit);
        const auto took = Clock::now() - issued;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(took).count());
        next = std::max(next + kPacedWritePeriod, Clock::now());
    }
    return milliseconds;
}

// The answer times of paced writes to P0 while well-behaved clients read
// everything and, with crowd, misbehaving ones work on the same port; empty
// when the run could not be set up.
std::vector<double> KelmorWriteAnswers(bool crowd) {
    Session session;
    session.Map("P0", "TCP:");
    session.StartPort(kTcpPortTask);
    const uint16_t port = session.TcpPort(kTcpPortTask, 3s);
    if (port == 0) {
        return {};
    }
    Readers readers(port, kPacedReaders, kLoginAnswers);
    if (!readers.Connected()) {
        return {};
    }
    readers.Start();
    if (!session.WaitLogins(kPacedReaders, 5s) || !readers.WaitEach(kLoginPromptBytes, 3s)) {
        return {};
    }
    std::optional<Crowd> misbehaving;
    if (crowd) {
        misbehaving.emplace(AnswerTimeCrowd(port));
        misbehaving->Start();
    }
    std::this_thread::sleep_for(options->warmUp);
    std::vector<double> times = PacedWriteTimes(options->crowd);
    if (misbehaving) {
        misbehaving->Stop();
        const CrowdCounts counts = misbehaving->Counts();
        Note("    crowd: %d silent, %d stalled, %llu logins churned\n", counts.silent, counts.stalled,
             static_cast<unsigned long long>(counts.churned));
    }
    readers.Stop();
    return times;
}

// ---- the host under a hostile crowd ----

// The client side needs a descriptor for every connection of the flood.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min(limit.rlim_max, wanted));
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// The flood, the stalled readers, the silent ones and some to spare.
constexpr rlim_t kHostileClientDescriptors = 2048;

HostilePlan HostilePlanFor(const std::string& folder, const std::string& log) {
    HostilePlan plan;
    plan.host = options->host;
    plan.folder = folder;
    plan.errorLog = log;
    plan.length = options->hostile;
    plan.crowd.silentEvery = 5s;
    plan.crowd.stalled = 40;
    plan.crowd.stalledStay = options->hostile;  // they stay until the port drops them
    plan.crowd.flood = 1500;
    plan.crowd.floodAt = options->hostile / 6;
    plan.crowd.floodStay = options->hostile / 2;
    return plan;
}

// ---- memory: the host with nine tasks and many clients ----

// Peak RSS in MiB of kelmor-host with its nine port tasks and clients on P0.
double HostPeakRss(const std::string& folder, int clients) {
    Child host({options->host, "--map", "P0=TCP:", "--map", "P5=" + folder + "/memory-p5.txt", "--duration", "60"},
               options->programs.logPath, true);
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
    std::this_thread::sleep_for(300ms);
    const long kib = PeakRssKib(host.Pid());
    readers.Stop();
    host.Stop();
    return kib > 0 ? kib / 1024.0 : NAN;
}

double Ser2netPeakRss(const std::string& folder, int clients) {
    if (!options->runPeers) {
        return NAN;
    }
    const uint16_t port = NextPeerPort();
    Ser2net peer(options->programs, folder, port, clients);
    if (!peer.Problem().empty()) {
        return NAN;
    }
    Readers readers(port, clients, "");
    if (!readers.Connected()) {
        return NAN;
    }
    readers.Start();
    const char probe[] = "x";
    if (write(peer.Device(), probe, 1) != 1 || !readers.WaitEach(1, 5s)) {
        return NAN;
    }
    std::this_thread::sleep_for(300ms);
    const long kib = PeakRssKib(peer.Pid());
    readers.Stop();
    return kib > 0 ? kib / 1024.0 : NAN;
}

// ---- the report ----

enum class Goal { None, AtLeast, AtMost, Below };

struct Figure {
    std::string name;       // machine-readable
    std::string title;      // for the table
    std::string unit;
    double value = NAN;
    std::string reference;  // what the ratio divides by
    double referenceValue = NAN;
    Goal goal = Goal::None;
    double goalRatio = 0;   // against the ratio
    std::string note;
    double ratio = NAN;     // when not value / referenceValue
    double cpuMicros = NAN;           // CPU a request, ours
    double referenceCpuMicros = NAN;  // and the reference's
    std::string failure{};            // why our value is no figure; empty when it is
    std::string referenceFailure{};   // and the reference's
};

bool Failed(const Figure& figure) { return !figure.failure.empty() || !figure.referenceFailure.empty(); }

// "failed: reader closed" for "reader-closed".
std::string FailureText(const std::string& failure) {
    std::string text = failure;
    std::replace(text.begin(), text.end(), '-', ' ');
    return "failed: " + text;
}

// The BENCH line's reasons: ours as they are, the reference's with "ref-".
std::string FailureReasons(const Figure& figure) {
    const std::string separator = figure.failure.empty() || figure.referenceFailure.empty() ? "" : ",";
    return figure.failure + separator + (figure.referenceFailure.empty() ? "" : "ref-" + figure.referenceFailure);
}

double Ratio(const Figure& figure) {
    if (Failed(figure)) {
        return NAN;
    }
    return std::isnan(figure.ratio) ? figure.value / figure.referenceValue : figure.ratio;
}

std::string GoalText(const Figure& figure) {
    char text[32];
    switch (figure.goal) {
        case Goal::AtLeast:
            std::snprintf(text, sizeof text, ">=%.2g", figure.goalRatio);
            return text;
        case Goal::AtMost:
            std::snprintf(text, sizeof text, "<=%.2g", figure.goalRatio);
            return text;
        case Goal::Below:
            std::snprintf(text, sizeof text, "<%.2g", figure.goalRatio);
            return text;
        case Goal::None:
            break;
    }
    return "-";
}

std::string Verdict(const Figure& figure) {
    if (Failed(figure)) {
        return "failed";
    }
    const double ratio = Ratio(figure);
    if (figure.goal == Goal::None) {
        return "-";
    }
    if (std::isnan(ratio)) {
        return "n/a";
    }
    const bool met = (figure.goal == Goal::AtLeast && ratio >= figure.goalRatio) ||
                     (figure.goal == Goal::AtMost && ratio <= figure.goalRatio) ||
                     (figure.goal == Goal::Below && ratio < figure.goalRatio);
    return met ? "met" : "short";
}

std::string Number(double value);

// " (cpu N us a request)" after a run of ours, else nothing.
std::string CpuNote() {
    if (std::isnan(lastRun.cpuMicros)) {
        return "";
    }
    char text[48];
    std::snprintf(text, sizeof text, " (cpu %.1f us/req)", lastRun.cpuMicros);
    return text;
}

std::string Number(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    char text[32];
    const double size = std::fabs(value);
    std::snprintf(text, sizeof text, size >= 1000 ? "%.0f" : size >= 10 ? "%.1f" : size >= 1 ? "%.2f" : "%.3f",
                  value);
    return text;
}

// A side's value for the table, or why it failed.
std::string TableValue(double value, const std::string& failure, const std::string& unit) {
    return failure.empty() ? Number(value) + unit : FailureText(failure);
}

void PrintReport(const std::vector<Figure>& figures) {
    Note("\n%-42s %21s  %-32s %7s %6s %6s\n", "figure (median)", "Kelmor", "reference", "ratio", "goal", "");
    for (const Figure& figure : figures) {
        const std::string value = TableValue(figure.value, figure.failure, " " + figure.unit);
        const std::string reference =
            figure.reference + " " + TableValue(figure.referenceValue, figure.referenceFailure, "");
        const std::string ratio = Number(Ratio(figure)) + "x";
        Note("%-42s %21s  %-32s %7s %6s %6s\n", figure.title.c_str(), value.c_str(), reference.c_str(),
             ratio.c_str(), GoalText(figure).c_str(), Verdict(figure).c_str());
    }
    for (const Figure& figure : figures) {
        if (!figure.note.empty()) {
            Note("  %s: %s\n", figure.name.c_str(), figure.note.c_str());
        }
    }
    Note("\n");
    for (const Figure& figure : figures) {
        const std::string reasons = Failed(figure) ? " reason=" + FailureReasons(figure) : "";
        const std::string cpu = std::isnan(figure.cpuMicros) ? ""
                                                             : " cpu_us_per_req=" + Number(figure.cpuMicros) +
                                                                   " ref_cpu_us_per_req=" + Number(figure.referenceCpuMicros);
        const double value = figure.failure.empty() ? figure.value : NAN;
        const double reference = figure.referenceFailure.empty() ? figure.referenceValue : NAN;
        Note("BENCH %s=%s %s ratio=%s ref=%s goal=%s verdict=%s%s%s\n", figure.name.c_str(), Number(value).c_str(),
             figure.unit.c_str(), Number(Ratio(figure)).c_str(), Number(reference).c_str(), GoalText(figure).c_str(),
             Verdict(figure).c_str(), reasons.c_str(), cpu.c_str());
    }
}

// Answer times are pooled over the repetitions: a maximum is the largest
// seen, not a median of maxima.
std::string AnswerTimesText(const std::vector<double>& milliseconds) {
    if (milliseconds.empty()) {
        return "n/a";
    }
    char text[96];
    std::snprintf(text, sizeof text, "p50/p99/max %s/%s/%s ms (%zu writes)", Number(Percentile(milliseconds, 0.5)).c_str(),
                  Number(Percentile(milliseconds, 0.99)).c_str(), Number(Percentile(milliseconds, 1.0)).c_str(),
                  milliseconds.size());
    return text;
}

constexpr double kAnswerP99GoalMs = 50;
constexpr double kAnswerMaxGoalMs = 250;

// NaN when there are none.
double PercentileOf(const std::vector<double>& milliseconds, double p) {
    return milliseconds.empty() ? NAN : Percentile(milliseconds, p);
}

void AddAnswerTimeFigures(std::vector<Figure>& figures, const std::string& suffix, const std::string& who,
                          const std::vector<double>& milliseconds, double calmP50) {
    const double p50 = PercentileOf(milliseconds, 0.5);
    const double p99 = PercentileOf(milliseconds, 0.99);
    const double max = PercentileOf(milliseconds, 1.0);
    const std::string title = "F_WRITE answer, " + who;
    const std::string note = std::to_string(milliseconds.size()) +
                             " writes of 1 KiB, 10 ms apart, one at a time; 4 clients reading everything" +
                             (suffix == "crowd" ? "; a silent client every 2 s, 40 stalled, 2 churning" : "");
    if (std::isnan(calmP50)) {
        figures.push_back({"write_answer_p50_" + suffix, title + " p50", "ms", p50, "-", NAN, Goal::None, 0, note});
    } else {
        figures.push_back({"write_answer_p50_" + suffix, title + " p50", "ms", p50, "well-behaved", calmP50,
                           Goal::None, 0, note});
    }
    figures.push_back({"write_answer_p99_" + suffix, title + " p99", "ms", p99, "goal", kAnswerP99GoalMs,
                       Goal::AtMost, 1.0, ""});
    figures.push_back({"write_answer_max_" + suffix, title + " max", "ms", max, "goal", kAnswerMaxGoalMs,
                       Goal::AtMost, 1.0, ""});
}

constexpr double kKib = 1024;
constexpr double kRssGrowth = 1.15;  // and a few MiB: what the soak allows too
constexpr double kRssSlackMib = 8;
constexpr int64_t kFdMargin = 4;

void AddHostileFigures(std::vector<Figure>& figures, const HostilePlan& plan, const HostileResult& result) {
    if (!result.problem.empty()) {
        Note("  %s\n", result.problem.c_str());
        return;
    }
    double worstP99 = NAN;
    double worstMax = NAN;
    uint64_t answers = 0;
    for (const PortAnswers& port : result.ports) {
        Note("  %s: %zu answers, p50/p99/max %s/%s/%s ms (the max %.1f s after the crowd came)\n", port.port.c_str(),
             port.count, Number(port.p50).c_str(), Number(port.p99).c_str(), Number(port.max).c_str(), port.maxAt);
        worstP99 = std::isnan(worstP99) ? port.p99 : std::max(worstP99, port.p99);
        worstMax = std::isnan(worstMax) ? port.max : std::max(worstMax, port.max);
        answers += port.count;
    }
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
    Note("  file port: %llu lines written, %llu found in order%s%s\n",
         static_cast<unsigned long long>(result.fileWritten), static_cast<unsigned long long>(result.fileFound),
         result.fileProblem.empty() ? "" : "; ", result.fileProblem.c_str());
    const std::string ports = std::to_string(result.ports.size()) + " ports, " + std::to_string(answers) + " answers";
    figures.push_back({"hostile_answer_p99", "hostile: worst port's p99", "ms", worstP99, "goal", kAnswerP99GoalMs,
                       Goal::AtMost, 1.0, ports});
    figures.push_back({"hostile_answer_max", "hostile: worst port's max", "ms", worstMax, "goal", kAnswerMaxGoalMs,
                       Goal::AtMost, 1.0, ""});
    figures.push_back({"hostile_answers_ok", "hostile: answers ok", "answers",
                       static_cast<double>(answers - std::min(answers, result.badAnswers)), "requests",
                       static_cast<double>(answers + result.unanswered), Goal::AtLeast, 1.0,
                       "status 0 and the full count; requests never answered count against"});
    figures.push_back({"hostile_file_lines", "hostile: file port lines found", "lines",
                       static_cast<double>(result.fileFound), "written", static_cast<double>(result.fileWritten),
                       Goal::AtLeast, 1.0, "consecutive records from the first"});
    figures.push_back({"hostile_clients_whole", "hostile: well-behaved, all bytes", "clients",
                       static_cast<double>(result.wellBehavedWhole), "clients",
                       static_cast<double>(result.wellBehaved), Goal::AtLeast, 1.0,
                       "every record in order up to the last one answered"});
    figures.push_back({"hostile_fds_after", "hostile: host descriptors after", "fds",
                       static_cast<double>(result.after.descriptors), "before + 4",
                       static_cast<double>(result.before.descriptors + kFdMargin), Goal::AtMost, 1.0,
                       "most during: " + std::to_string(result.peak.descriptors)});
    const double rssBound = result.before.residentKiB / kKib * kRssGrowth + kRssSlackMib;
    figures.push_back({"hostile_rss_after", "hostile: host RSS after", "MiB", result.after.residentKiB / kKib,
                       "before x1.15 + 8", rssBound, Goal::AtMost, 1.0,
                       "before " + Number(result.before.residentKiB / kKib) + " MiB, most during " +
                           Number(result.peak.residentKiB / kKib) + " MiB"});
}

struct Measure {
    std::string name;
    std::function<double()> run;
};

// Each repetition runs every measure once, one after the other, so ours and
// the peers' see the same background; values[measure][repetition].
struct Runs {
    std::vector<std::vector<double>> values;
    std::vector<std::vector<double>> cpuMicros;  // CPU a request, where the run measured it
    std::vector<std::vector<double>> answerMs;   // answer times, pooled over the repetitions
    std::vector<std::string> failures;           // the first failure of each measure; empty: none

    static double MedianOf(const std::vector<double>& values) {
        std::vector<double> valid;
        for (double value : values) {
            if (!std::isnan(value)) valid.push_back(value);
        }
        return valid.empty() ? NAN : kelmor::bench::Median(valid);
    }
    double Median(size_t measure) const { return MedianOf(values[measure]); }
    double CpuMedian(size_t measure) const { return MedianOf(cpuMicros[measure]); }
    const std::string& Failure(size_t measure) const { return failures[measure]; }
    // The median of the ratios within each repetition: steadier than the
    // ratio of medians when the machine's background changes between runs.
    double Ratio(size_t measure, size_t reference) const {
        std::vector<double> ratios;
        for (size_t i = 0; i < values[measure].size(); ++i) {
            const double ratio = values[measure][i] / values[reference][i];
            if (!std::isnan(ratio)) ratios.push_back(ratio);
        }
        return ratios.empty() ? NAN : kelmor::bench::Median(ratios);
    }
};

Runs Alternate(const std::vector<Measure>& measures) {
    Runs runs;
    runs.values.resize(measures.size());
    runs.cpuMicros.resize(measures.size());
    runs.answerMs.resize(measures.size());
    runs.failures.resize(measures.size());
    for (int repetition = 0; repetition < options->repetitions; ++repetition) {
        std::string line;
        for (size_t i = 0; i < measures.size(); ++i) {
            lastRun = {};
            const double value = measures[i].run();
            runs.values[i].push_back(value);
            runs.cpuMicros[i].push_back(lastRun.cpuMicros);
            runs.answerMs[i].insert(runs.answerMs[i].end(), lastRun.answerMs.begin(), lastRun.answerMs.end());
            if (runs.failures[i].empty()) {
                runs.failures[i] = lastRun.failure;
            }
            const std::string shown = lastRun.failure.empty() ? Number(value) : FailureText(lastRun.failure);
            line += (i == 0 ? "" : "   ") + measures[i].name + ": " + shown + CpuNote();
        }
        Note("  run %d: %s\n", repetition + 1, line.c_str());
    }
    return runs;
}

// figure, of measure ours against measure reference, failed where a run
// of either failed.
Figure Against(const Runs& runs, size_t ours, size_t reference, Figure figure) {
    figure.failure = runs.Failure(ours);
    figure.referenceFailure = runs.Failure(reference);
    return figure;
}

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

// The output runs of one write length and client count: Kelmor and the bare
// port at each window (measures 2i and 2i + 1), then the peers, which have
// no window and are measured once for all of them.
void AddOutputFigures(std::vector<Figure>& figures, const ScratchFolder& scratch, size_t chunk, int clients) {
    const std::string group = "out_" + SizeName(chunk) + "_" + std::to_string(clients) + "c";
    const std::string title =
        "output " + SizeLabel(chunk) + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
    Note("%s\n", title.c_str());
    std::vector<Measure> measures;
    for (const int window : options->windows) {
        const std::string suffix = " w" + std::to_string(window);
        measures.push_back({"kelmor" + suffix, [=] { return KelmorOutput(chunk, clients, window); }});
        measures.push_back({"bare port" + suffix, [=] { return BarePortOutput(chunk, clients, window); }});
    }
    const size_t ser2net = measures.size();
    measures.push_back({"ser2net", [&, chunk, clients] { return Ser2netOutput(scratch.Path(), chunk, clients); }});
    const size_t socat = measures.size();
    if (clients == 1) {
        measures.push_back({"socat", [=] { return SocatOutput(chunk); }});
    }
    const Runs runs = Alternate(measures);
    for (size_t i = 0; i < options->windows.size(); ++i) {
        const size_t kelmor = 2 * i;
        const size_t bare = kelmor + 1;
        const std::string window = "w" + std::to_string(options->windows[i]);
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
}

std::vector<Figure> RunAll() {
    std::vector<Figure> figures;
    ScratchFolder scratch;

    if (Wanted("output")) {
        for (const size_t chunk : options->sizes) {
            for (const int clients : options->clients) {
                AddOutputFigures(figures, scratch, chunk, clients);
            }
        }
    }
    if (Wanted("input")) {
        Note("input\n");
        const Runs runs = Alternate({{"kelmor bytes/s", KelmorInput}, {"round trips/s", BareRoundTrip}});
        figures.push_back({"in_bytes_vs_roundtrip", "input, 1 client, 1 read pending", "B/s", runs.Median(0),
                           "round trips/s", runs.Median(1), Goal::AtLeast, 0.8, "one byte per answered F_READ",
                           runs.Ratio(0, 1), runs.CpuMedian(0), runs.CpuMedian(1)});
    }
    if (Wanted("latency")) {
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
        figures.push_back({"latency_p50", "input latency p50", "ms", median50, "idle wait", 24.0, Goal::None, 0,
                           ""});
        figures.push_back({"latency_p99", "input latency p99", "ms", median99, "goal", 25.0, Goal::AtMost, 1.0,
                           std::to_string(options->latencySamples) + " bytes a run, 1..49 ms apart"});
    }
    if (Wanted("idle")) {
        Note("idle\n");
        const Runs runs = Alternate({
            {"kelmor %core", [&] { return KelmorIdle(scratch.Path(), true, options->idle); }},
            {"no reads", [&] { return KelmorIdle(scratch.Path(), false, options->idle / 2); }},
            {"bare waits", BareIdle},
        });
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
    if (Wanted("file")) {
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
    if (Wanted("crowd")) {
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
        AddAnswerTimeFigures(figures, "crowd", "crowd", crowded, PercentileOf(calm, 0.5));
    }
    if (Wanted("hostile")) {
        Note("hostile crowd on kelmor-host\n");
        if (options->host.empty() || !RaiseOwnDescriptorLimit(kHostileClientDescriptors)) {
            Note("  not run: %s\n", options->host.empty() ? "kelmor-host not found"
                                                          : "this process cannot have descriptors for the flood");
        } else {
            // The host's own log starts afresh: a file of its own beside the peers'.
            const std::string& log = options->programs.logPath;
            const HostilePlan plan = HostilePlanFor(scratch.Path(), log == "/dev/null" ? log : log + ".host");
            AddHostileFigures(figures, plan, RunHostile(plan));
        }
    }
    if (Wanted("memory")) {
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
    return figures;
}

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
        "  --ser2net PATH | --socat PATH   the peers (default: from PATH)\n"
        "  --log FILE        the peers' and the port tasks' own output (default /dev/null)\n"
        "  --cpus LIST       run everything (peers and clients too) on these CPUs, e.g. --cpus 1\n"
        "  --no-peers        Kelmor's runs alone, for a profiler\n"
        "  --shared-network  stay in this network namespace instead of a private one\n");
}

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

std::string JoinNumbers(const std::vector<int>& numbers) {
    std::string list;
    for (const int number : numbers) {
        list += (list.empty() ? "" : ",") + std::to_string(number);
    }
    return list;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

std::string SelfFolder() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? Folder(std::string(self, static_cast<size_t>(length))) : "./";
}

}  // namespace
}  // namespace kelmor::bench

int main(int argc, char** argv) {
    using namespace kelmor::bench;
    Options parsed;
    parsed.host = SelfFolder() + "kelmor-host";
    parsed.programs.ser2net = "ser2net";
    parsed.programs.socat = "socat";
    parsed.programs.logPath = "/dev/null";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argument.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--repetitions") {
            parsed.repetitions = std::max(1, std::atoi(value().c_str()));
        } else if (argument == "--measure") {
            parsed.measure = std::chrono::milliseconds(std::max(100, std::atoi(value().c_str())));
        } else if (argument == "--idle") {
            parsed.idle = std::chrono::milliseconds(std::max(100, std::atoi(value().c_str())));
        } else if (argument == "--samples") {
            parsed.latencySamples = std::max(10, std::atoi(value().c_str()));
        } else if (argument == "--crowd") {
            parsed.crowd = std::chrono::milliseconds(std::max(1000, std::atoi(value().c_str())));
        } else if (argument == "--hostile") {
            parsed.hostile = std::chrono::milliseconds(std::max(12000, std::atoi(value().c_str())));
        } else if (argument == "--only") {
            for (const std::string& word : SplitList(value())) {
                parsed.only.insert(word);
            }
        } else if (argument == "--sizes" || argument == "--clients" || argument == "--window") {
            std::vector<long> numbers;
            for (const std::string& word : SplitList(value())) {
                numbers.push_back(std::clamp(std::atol(word.c_str()), 1L, 65535L));
            }
            if (argument == "--sizes") {
                parsed.sizes.assign(numbers.begin(), numbers.end());
            } else if (argument == "--clients") {
                parsed.clients.assign(numbers.begin(), numbers.end());
            } else {
                parsed.windows.assign(numbers.begin(), numbers.end());
            }
        } else if (argument == "--quick") {
            parsed.repetitions = 1;
            parsed.warmUp = std::chrono::milliseconds(100);
            parsed.measure = std::chrono::milliseconds(400);
            parsed.idle = std::chrono::milliseconds(2000);
            parsed.latencySamples = 30;
            parsed.memoryClients = 16;
            parsed.crowd = std::chrono::milliseconds(3000);
            parsed.hostile = std::chrono::milliseconds(20000);
        } else if (argument == "--host") {
            parsed.host = value();
        } else if (argument == "--ser2net") {
            parsed.programs.ser2net = value();
        } else if (argument == "--socat") {
            parsed.programs.socat = value();
        } else if (argument == "--log") {
            parsed.programs.logPath = value();
        } else if (argument == "--cpus") {
            for (const std::string& word : SplitList(value())) {
                parsed.cpus.push_back(std::atoi(word.c_str()));
            }
        } else if (argument == "--no-peers") {
            parsed.runPeers = false;
        } else if (argument == "--shared-network") {
            parsed.privateNetwork = false;
        } else if (argument == "--help" || argument == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argument.c_str());
            Usage();
            return 2;
        }
    }
    parsed.host = FindProgram(parsed.host);
    parsed.programs.ser2net = FindProgram(parsed.programs.ser2net);
    parsed.programs.socat = FindProgram(parsed.programs.socat);
    options = &parsed;

    // The port tasks' own lines (the dismount notes) go with the peers' output.
    const int log = open(parsed.programs.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
        dup2(log, STDERR_FILENO);
        close(log);
    }
    if (!parsed.cpus.empty()) {
        // Before any thread starts; the peers inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : parsed.cpus) {
            CPU_SET(cpu, &set);
        }
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::printf("cannot pin to the CPUs asked for: %s\n", std::strerror(errno));
            return 1;
        }
    }
    if (parsed.privateNetwork) {
        if (const std::string problem = EnterPrivateNetwork(); !problem.empty()) {
            std::printf("no private network namespace (%s); run as root, or pass --shared-network\n",
                        problem.c_str());
            return 1;
        }
    }
    Note("kelmor-bench: %d repetitions, windows %s, %lld ms measured a run, %s, peers: ser2net %s, socat %s\n",
         parsed.repetitions, JoinNumbers(parsed.windows).c_str(), static_cast<long long>(parsed.measure.count()),
         parsed.cpus.empty() ? "all CPUs" : "pinned CPUs",
         parsed.programs.ser2net.empty() ? "missing" : parsed.programs.ser2net.c_str(),
         parsed.programs.socat.empty() ? "missing" : parsed.programs.socat.c_str());
    const auto start = Clock::now();
    const std::vector<Figure> figures = RunAll();
    PrintReport(figures);
    Note("duration: %.1f s\n", Seconds(Clock::now() - start));
    return 0;
}
