// kelmor-soak: runs kelmor-host (or kelmor-host.exe under Wine) for minutes
// under everything at once, in the network namespace it is started in, and
// judges it: a steady controller load (the host's --load) with injected
// runtime failures, a serial peer, file ports, and TCP clients of every kind
// coming and going. One row a minute, then a verdict; exit 0 only when every
// promise held. scripts/soak builds and starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json_fields.h"
#include "load_record.h"
#include "loopback_namespace.h"
#include "record_stream.h"
#include "soak_host.h"
#include "soak_report.h"

namespace kelmor::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The promises (README, "What a misbehaving client costs the port").
constexpr int64_t kAnswerBoundUs = 250'000;
constexpr int64_t kAnswerP99Us = 50'000;
// A burst write is held at most 50 ms while a reader catches up; the rest of
// its answer is an ordinary write's work: 64 KiB into each client's queue or
// socket, done in well under a millisecond. The other 150 ms are for the
// machine: two cores shared by the port task, the load, the soak reading
// every client's 4 MiB and, under Wine, its server. A hold that overran its
// limit by a whole look at the clients or more still shows.
constexpr int64_t kBurstAnswerBoundUs = 200'000;
constexpr int64_t kDescriptorMargin = 4;
constexpr int64_t kWineDescriptorMargin = 16;
constexpr double kMemoryGrowth = 1.15;  // over the first minute's, plus a few MiB
constexpr int64_t kMemorySlackKiB = 8 * 1024;

constexpr double kLoadRate = 100;
constexpr long kHostDescriptorLimit = 1024;
constexpr int kDescriptorReserve = 64;
constexpr int kBurstBeyondReserve = 16;
constexpr int kWineBurst = 200;  // Windows has no descriptor reserve to reach
constexpr double kTypedInputLimit = 60;
constexpr double kCatchUpLimit = 10;
constexpr double kPromptLimit = 10;  // for a slow client's prompt, which the port sends at once
constexpr double kDrainLimit = 60;
// Output bursts every minute, the first clear of the connection bursts (at
// 20 s, then every 3 minutes, their clients gone after 20 s) and before the
// first row, so that a one-minute run has one and the first minute's memory
// already holds what a burst leaves.
constexpr double kFirstOutputBurst = 45;
constexpr double kOutputBurstPeriod = 60;

const char* const kTcpPorts[] = {"P1", "P4"};

// The slow reader takes 512 bytes every 100 ms (5 KiB a second) through a
// 4 KiB receive buffer: more than the steady load writes to P1 (some 11
// records a second of 330 bytes on average), so outside output bursts the
// port keeps it and it gets every byte. An output burst outruns it: in a hold
// of 50 ms it takes some 250 bytes, far short of bringing its queue back
// under 256 KiB past one 64 KiB write, so no write waits for it; its queue
// reaches 1 MiB some 18 writes into the burst's 64 and the port drops it. So
// every slow client that had its prompt before a burst began must be dropped
// by it, and no other slow client may be. No slow client starts during a
// burst, and a burst waits for a slow client's prompt, so that each one meets
// a burst whole or not at all.
enum class Kind { Terminal, Slow, Silent, Stalled, Vanished, Burst };
constexpr int kKinds = 6;
const char* const kKindNames[kKinds] = {"terminal", "slow", "silent", "stalled", "vanished", "burst"};

struct Options {
    double minutes = 10;
    bool wine = false;
    std::string root;  // the source tree
    std::string work;  // a fresh folder with a short path
};

// A line of input a client or the serial peer types, and what the
// controller's reads must get for it.
struct Typing {
    std::string sent;
    std::string expected;
};

Typing MakeTyping(std::mt19937& random, bool serial) {
    static const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:-";
    Typing typing;
    const int length = 4 + static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) {
        const char c = kPlain[random() % (sizeof kPlain - 1)];
        typing.sent += c;
        typing.expected += c;
    }
    if (serial) {
        return typing;
    }
    if (random() % 3 == 0) {  // an escape: 0x8F, three ignored bytes, two hex digits
        const auto value = static_cast<uint8_t>(random());
        char escape[8];
        std::snprintf(escape, sizeof escape, "\x8Fxyz%02X", value);
        typing.sent += escape;
        typing.expected += static_cast<char>(value);
    }
    if (random() % 4 == 0) {  // garbage: any byte but the escape byte
        for (int i = 0; i < 6; ++i) {
            char c = static_cast<char>(random() % 256);
            c = c == '\x8F' ? '\x8E' : c;
            typing.sent += c;
            typing.expected += c;
        }
    }
    if (random() % 5 == 0) {  // a lone escape byte at the end: delivered as it is
        typing.sent += '\x8F';
        typing.expected += '\x8F';
    }
    return typing;
}

struct PendingTyping {
    Typing typing;
    size_t delivered = 0;
    double since = 0;
    int holder = -1;  // client id; -1 the serial peer
};

struct Client {
    int id = 0;
    Kind kind = Kind::Terminal;
    int fd = -1;
    std::string port;
    uint16_t localPort = 0;
    enum class Phase { Connecting, Login, Password, Streaming, Leaving } phase = Phase::Connecting;
    double started = 0;
    double leaveAt = 0;
    double leaveDeadline = 0;
    std::string prompt;
    std::unique_ptr<RecordStream> stream;
    std::optional<uint64_t> firstRequired;
    uint64_t lastRequired = 0;
    bool reading = true;
    bool vanished = false;
    double nextRead = 0;
    double nextType = 0;
    bool answered = false;  // got a prompt at all
    bool outrun = false;    // a slow client that had its prompt when an output burst began
    double dropDeadline = 0;  // of an outrun client, once its burst ended
};

// The output bursts of one TCP port: under way, and their writes' figures.
struct OutputBursts {
    int ordered = 0;
    int ended = 0;
    uint64_t minuteBytes = 0;
    int64_t minuteLongestUs = 0;
    int64_t longestUs = 0;

    bool UnderWay() const { return ordered > ended; }
};

class Soak {
public:
    explicit Soak(Options options) : options_(std::move(options)), random_(12345) {}

    int Run() {
        if (!Prepare()) {
            return 2;
        }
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

private:
    double Now() const { return std::chrono::duration<double>(Clock::now() - begun_).count(); }

    // ---- start ----
    bool Prepare() {
        if (const std::string why = test::EnterLoopbackNamespace(); !why.empty()) {
            std::fprintf(stderr, "kelmor-soak: no private network: %s\n", why.c_str());
            return false;
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (!StartSerialPair() || (!options_.wine && !PrepareFirewall())) {
            return false;
        }
        StartHost();
        return AwaitReady();
    }

    bool StartSerialPair() {
        const std::string ours = options_.work + "/com2";
        peerPath_ = options_.work + "/peer";
        socat_ = std::make_unique<HostProcess>(
            std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + ours, "pty,raw,echo=0,link=" + peerPath_},
            4096, options_.work + "/socat.log");
        for (int i = 0; i < 100 && access(peerPath_.c_str(), F_OK) != 0; ++i) {
            usleep(50'000);
        }
        peer_ = open(peerPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (peer_ < 0) {
            std::fprintf(stderr, "kelmor-soak: socat made no pty pair (%s)\n", peerPath_.c_str());
            return false;
        }
        return true;
    }

    bool Nft(const std::string& commands) {
        std::string output;
        if (!RunQuietly({"nft", commands}, output)) {
            std::fprintf(stderr, "kelmor-soak: nft %s: %s\n", commands.c_str(), output.c_str());
            return false;
        }
        return true;
    }

    // Vanished clients: their connections (client port . server port) go
    // into a set whose packets are dropped both ways. The client's port alone
    // is not enough: the kernel gives the same local port to connections to
    // P1 and to P4 at once, and a live terminal would vanish with its twin.
    bool PrepareFirewall() {
        return Nft("add table inet kelmor_soak; "
                   "add set inet kelmor_soak vanished { type inet_service . inet_service; }; "
                   "add chain inet kelmor_soak out { type filter hook output priority 0; }; "
                   "add rule inet kelmor_soak out tcp sport . tcp dport @vanished drop; "
                   "add rule inet kelmor_soak out tcp dport . tcp sport @vanished drop");
    }

    std::string FilePortText(const std::string& name) const {
        const std::string path = options_.work + "/" + name;
        if (!options_.wine) {
            return path;
        }
        std::string windows = "Z:" + path;
        std::replace(windows.begin(), windows.end(), '/', '\\');
        return windows;
    }

    void StartHost() {
        filePaths_ = {{"P3", options_.work + "/P3.TXT"}, {"P5", options_.work + "/P5.TXT"}};
        std::vector<std::string> command;
        if (options_.wine) {
            command = {options_.root + "/tests/win32/wine_private_network.sh", "--inside",
                       options_.root + "/build/windows-x86/wineprefix",
                       options_.root + "/build/windows-x86/bin/kelmor-host.exe"};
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
        host_ = std::make_unique<HostProcess>(command, kHostDescriptorLimit, options_.work + "/host.err");
        AddWatch(host_->OutputFd(), -2, EPOLLIN);
        AddWatch(peer_, -3, EPOLLIN);
        for (const auto& [port, path] : filePaths_) {
            files_.emplace(port, RecordStream(port, 1));
        }
        serial_ = std::make_unique<RecordStream>("P2", 1);
    }

    bool AwaitReady() {
        const double deadline = Now() + 60;
        while (Now() < deadline && hostAlive_ && (tcpPorts_.size() < 2 || !serialGreeted_)) {
            Step();
        }
        if (tcpPorts_.size() < 2 || !serialGreeted_) {
            std::fprintf(stderr, "kelmor-soak: the host did not open both TCP ports and greet the serial line; see %s\n",
                         (options_.work + "/host.err").c_str());
            return false;
        }
        const double settled = Now() + 2;
        while (Now() < settled) {
            Step();
        }
        processes_ = ProductProcesses(host_->Pid(), options_.wine);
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
        return true;
    }

    void AddWatch(int fd, int id, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = static_cast<uint64_t>(static_cast<int64_t>(id));
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void ChangeWatch(const Client& client, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = static_cast<uint64_t>(client.id);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
    }

    // ---- one pass of the loop ----
    void Step() {
        epoll_event events[256];
        const int count = epoll_wait(epoll_, events, 256, 5);
        for (int i = 0; i < count; ++i) {
            const auto id = static_cast<int64_t>(events[i].data.u64);
            if (id == -2) {
                ReadHost();
            } else if (id == -3) {
                ReadPeer();
            } else if (auto client = clients_.find(static_cast<int>(id)); client != clients_.end()) {
                Serve(client->second, events[i].events);
            }
        }
        const double now = Now();
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client& client = it->second;
            if (Tend(client, now)) {
                ++it;
            } else {
                Close(client);
                it = clients_.erase(it);
            }
        }
        if (now >= nextFileCheck_) {
            CheckFiles();
            nextFileCheck_ = now + 1;
        }
        TypeOnSerial(now);
        CheckTypingDeadlines(now);
    }

    // ---- the host's lines ----
    void ReadHost() {
        std::vector<std::string> lines;
        hostAlive_ = host_->ReadLines(lines) && hostAlive_;
        for (const std::string& line : lines) {
            OnHostLine(line);
        }
    }

    void OnHostLine(const std::string& line) {
        const std::string event = JsonText(line, "event");
        if (event == "answer") {
            OnAnswer(line);
        } else if (event == "input") {
            OnInput(JsonText(line, "port"), static_cast<char>(JsonNumber(line, "byte").value_or(0)));
        } else if (event == "mark") {
            OnMark(line);
        } else if (event == "answer-lost") {
            ++lostAnswers_[JsonText(line, "port")];
        } else if (event == "copy-wrong") {
            report_.Break("copies to task 75 are the writes", "task 75", Now(), line);
        } else if (event == "burst-end") {
            OnBurstEnd(JsonText(line, "port"));
        } else if (event == "load-end") {
            loadEnd_.push_back(line);
        } else if (event == "console") {
            OnConsole(line);
        } else if (event == "assert" || event == "fault" || event == "fault-handled" || event == "task-ended") {
            report_.Break("no assert or fault", "task " + std::to_string(JsonNumber(line, "task").value_or(0)), Now(),
                          line);
        }
    }

    void OnConsole(const std::string& line) {
        const std::string ready = "Ready for connections at ";
        const size_t at = line.find(ready);
        const int task = static_cast<int>(JsonNumber(line, "task").value_or(0));
        if (at != std::string::npos && (task == 188 || task == 191)) {
            tcpPorts_[task == 188 ? "P1" : "P4"] = std::atoi(line.c_str() + at + ready.size());
        }
    }

    // A burst write may wait up to 50 ms for a reader, so it has a bound of
    // its own; every other answer is held to the steady promises (p99 and
    // 250 ms). The load makes one request at a time per port and holds a
    // port's steady requests while its burst is under way, so none of them
    // is in flight during it: they all count, and judge what a burst costs
    // the other ports, and its own port once the burst is over.
    void OnAnswer(const std::string& line) {
        const std::string port = JsonText(line, "port");
        const int64_t micros = JsonNumber(line, "us").value_or(0);
        const int64_t record = JsonNumber(line, "record").value_or(0);
        ++minuteAnswered_;
        ++answered_;
        lastAnswered_[port] = std::max<uint64_t>(lastAnswered_[port], static_cast<uint64_t>(record));
        if (JsonFlag(line, "burst")) {
            OnBurstAnswer(port, micros, JsonNumber(line, "actual").value_or(0));
        } else {
            OnSteadyAnswer(port, micros, JsonNumber(line, "request").value_or(0));
        }
        if (!JsonFlag(line, "ok")) {
            report_.Break("every answer has status 0 and the actual count the README gives", port, Now(), line);
        }
    }

    void OnSteadyAnswer(const std::string& port, int64_t micros, int64_t request) {
        minuteTimes_[port].Add(micros);
        if (micros > kAnswerBoundUs) {
            report_.Break("every request answered within 250 ms", port, Now(),
                          "request " + std::to_string(request) + " answered in " + std::to_string(micros / 1000) +
                              " ms");
        }
    }

    void OnBurstAnswer(const std::string& port, int64_t micros, int64_t bytes) {
        OutputBursts& bursts = outputBursts_[port];
        bursts.minuteBytes += static_cast<uint64_t>(bytes);
        bursts.minuteLongestUs = std::max(bursts.minuteLongestUs, micros);
        bursts.longestUs = std::max(bursts.longestUs, micros);
        if (micros > kBurstAnswerBoundUs) {
            report_.Break("a burst write waits for readers at most 50 ms (answered within " +
                              std::to_string(kBurstAnswerBoundUs / 1000) + " ms)",
                          port, Now(),
                          "answered in " + std::to_string(micros / 1000) + " ms");
        }
    }

    // What the port wrote is settled: an outrun slow client was dropped.
    // It reads at full speed from now on, to see its drop at once rather
    // than after the 130 kB the system holds for it at 5 KiB a second.
    void OnBurstEnd(const std::string& port) {
        ++outputBursts_[port].ended;
        for (auto& [id, client] : clients_) {
            if (client.outrun && client.port == port && client.fd >= 0) {
                client.dropDeadline = Now() + kCatchUpLimit;
                ChangeWatch(client, EPOLLIN);
            }
        }
    }

    void OnMark(const std::string& line) {
        const int id = std::atoi(JsonText(line, "id").c_str());
        if (auto client = clients_.find(id); client != clients_.end()) {
            client->second.firstRequired = static_cast<uint64_t>(JsonNumber(line, client->second.port).value_or(0));
        }
    }

    // ---- typed input ----
    void OnInput(const std::string& port, char byte) {
        auto pending = typing_.find(port);
        if (pending == typing_.end()) {
            report_.Break("typed input reaches the controller's reads, whole and in order", port, Now(),
                          "byte " + std::to_string(static_cast<uint8_t>(byte)) + " that nobody typed");
            return;
        }
        PendingTyping& typed = pending->second;
        if (typed.typing.expected[typed.delivered] != byte) {
            report_.Break("typed input reaches the controller's reads, whole and in order", port, Now(),
                          "byte " + std::to_string(static_cast<uint8_t>(byte)) + " where " +
                              std::to_string(static_cast<uint8_t>(typed.typing.expected[typed.delivered])) +
                              " was typed");
            typing_.erase(pending);
            return;
        }
        if (++typed.delivered == typed.typing.expected.size()) {
            inputChecked_ += typed.delivered;
            typing_.erase(pending);
        }
    }

    void CheckTypingDeadlines(double now) {
        for (auto it = typing_.begin(); it != typing_.end();) {
            if (now - it->second.since > kTypedInputLimit) {
                report_.Break("typed input reaches the controller's reads, whole and in order", it->first, now,
                              std::to_string(it->second.typing.expected.size() - it->second.delivered) +
                                  " bytes not delivered in 60 s");
                it = typing_.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool Type(const std::string& port, int holder, int fd, bool serial) {
        if (typing_.count(port) != 0) {
            return false;
        }
        PendingTyping pending{MakeTyping(random_, serial), 0, Now(), holder};
        if (send(fd, pending.typing.sent.data(), pending.typing.sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(pending.typing.sent.size())) {
            if (!serial || write(fd, pending.typing.sent.data(), pending.typing.sent.size()) !=
                               static_cast<ssize_t>(pending.typing.sent.size())) {
                return false;
            }
        }
        typing_[port] = std::move(pending);
        return true;
    }

    // ---- serial peer ----
    void ReadPeer() {
        char buffer[8192];
        for (ssize_t got; (got = read(peer_, buffer, sizeof buffer)) > 0;) {
            const char* data = buffer;
            size_t size = static_cast<size_t>(got);
            if (!serialGreeted_) {
                if (buffer[0] != '\0') {
                    report_.Break("the serial peer gets one NUL byte, then every write", "P2", Now(),
                                  "the first byte was " + std::to_string(static_cast<uint8_t>(buffer[0])));
                }
                serialGreeted_ = true;
                ++data;
                --size;
            }
            if (const std::string problem = serial_->Feed(data, size); !problem.empty()) {
                report_.Break("no byte lost or reordered on the serial line", "P2", Now(), problem);
            }
        }
    }

    void TypeOnSerial(double now) {
        if (serialGreeted_ && now >= nextSerialType_ && Type("P2", -1, peer_, true)) {
            nextSerialType_ = now + 1 + static_cast<double>(random_() % 2000) / 1000;
        }
    }

    // ---- files ----
    void CheckFiles() {
        for (auto& [port, stream] : files_) {
            const int fd = open(filePaths_[port].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            char buffer[65536];
            uint64_t& offset = fileOffsets_[port];
            for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0;) {
                offset += static_cast<uint64_t>(got);
                if (const std::string problem = stream.Feed(buffer, static_cast<size_t>(got)); !problem.empty()) {
                    report_.Break("no line lost or reordered on file ports", port, Now(), problem);
                }
            }
            close(fd);
        }
    }

    // ---- clients ----
    void Open(Kind kind, const std::string& port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            report_.Break("the soak can make its clients", "soak", Now(), std::strerror(errno));
            return;
        }
        if (kind == Kind::Slow || kind == Kind::Stalled) {
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(tcpPorts_[port]));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        Client client;
        client.id = nextClientId_++;
        client.kind = kind;
        client.fd = fd;
        client.port = port;
        client.started = Now();
        client.leaveAt = client.started + Lifetime(kind);
        client.nextType = client.started + 1;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        client.localPort = ntohs(local.sin_port);
        AddWatch(fd, client.id, EPOLLIN | EPOLLOUT);
        ++started_[static_cast<int>(kind)];
        clients_.emplace(client.id, std::move(client));
    }

    double Lifetime(Kind kind) {
        switch (kind) {
            case Kind::Terminal: return 5 + static_cast<double>(random_() % 20);
            case Kind::Slow: return 40;
            case Kind::Silent: return 25;
            case Kind::Stalled: return 30;
            case Kind::Vanished: return 1e9;  // until the end
            case Kind::Burst: return 20;
        }
        return 10;
    }

    static bool Checked(Kind kind) { return kind == Kind::Terminal || kind == Kind::Slow; }

    void Serve(Client& client, uint32_t events) {
        if (client.phase == Client::Phase::Connecting && (events & EPOLLOUT) != 0) {
            client.phase = Client::Phase::Login;
            // A silent client reads nothing and a slow one reads on its own
            // clock: watching their input would wake the loop without end.
            const bool watched = client.kind != Kind::Silent && client.kind != Kind::Slow;
            ChangeWatch(client, watched ? static_cast<uint32_t>(EPOLLIN) : 0u);
        }
        if ((events & EPOLLIN) != 0 && client.reading) {
            Receive(client, 65536);
        }
        if ((events & (EPOLLHUP | EPOLLERR)) != 0 && client.fd >= 0 && !(events & EPOLLIN)) {
            Dropped(client, "connection reset");
        }
    }

    void Receive(Client& client, size_t most) {
        char buffer[65536];
        const ssize_t got = recv(client.fd, buffer, std::min(most, sizeof buffer), MSG_DONTWAIT);
        if (got > 0) {
            Consume(client, buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            Dropped(client, got == 0 ? "closed by the port" : std::strerror(errno));
        }
    }

    // The port closed on a client; for a well-behaved one that breaks a promise.
    void Dropped(Client& client, const std::string& how) {
        if (!client.answered && client.kind == Kind::Burst) {
            ++refused_;
        } else if (client.outrun) {
            ++slowDroppedByBursts_;
        } else if (Checked(client.kind) && client.phase != Client::Phase::Connecting) {
            report_.Break("a well-behaved client is never dropped", client.port, Now(),
                          std::string(kKindNames[static_cast<int>(client.kind)]) + " client " + how);
        }
        ++droppedByPort_[static_cast<int>(client.kind)];
        Close(client);
    }

    void Consume(Client& client, const char* data, size_t size) {
        while (size > 0 && (client.phase == Client::Phase::Login || client.phase == Client::Phase::Password)) {
            const std::string prompt = client.phase == Client::Phase::Login ? "login: " : "password: ";
            const size_t take = std::min(size, prompt.size() - client.prompt.size());
            client.prompt.append(data, take);
            data += take;
            size -= take;
            if (prompt.compare(0, client.prompt.size(), client.prompt) != 0) {
                report_.Break("a client gets \"login: \", then \"password: \", then the output", client.port, Now(),
                              "got \"" + client.prompt + "\"");
                Close(client);
                return;
            }
            if (client.prompt.size() == prompt.size()) {
                client.answered = true;
                Answer(client);
            }
        }
        if (size > 0 && client.stream) {
            if (const std::string problem = client.stream->Feed(data, size); !problem.empty()) {
                report_.Break("a well-behaved client gets every byte in order", client.port, Now(), problem);
            }
        }
    }

    void Answer(Client& client) {
        const bool password = client.phase == Client::Phase::Password;
        const std::string answer = password ? "secret\r" : "robot\r";
        send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        client.prompt.clear();
        client.phase = password ? Client::Phase::Streaming : Client::Phase::Password;
        if (password) {
            client.stream = std::make_unique<RecordStream>(client.port);
            host_->Order("mark " + std::to_string(client.id));
        }
    }

    // Timed behaviour of one client; false when it is to go.
    bool Tend(Client& client, double now) {
        if (client.fd < 0) {
            return false;
        }
        const bool streaming = client.phase == Client::Phase::Streaming;
        if (client.kind == Kind::Slow && client.phase != Client::Phase::Connecting && now >= client.nextRead) {
            Receive(client, 512);
            client.nextRead = now + 0.1;
        }
        if (client.fd < 0) {
            return false;
        }
        if (client.outrun) {
            return AwaitDrop(client, now);
        }
        if ((client.kind == Kind::Stalled && streaming && now - client.started > 1 && client.reading) ||
            (client.kind == Kind::Vanished && streaming && now - client.started > 2 && !client.vanished)) {
            StopReading(client);
        }
        if (client.kind == Kind::Terminal && streaming && now >= client.nextType &&
            Type(client.port, client.id, client.fd, false)) {
            client.nextType = now + 0.5 + static_cast<double>(random_() % 2000) / 1000;
        }
        if (now >= client.leaveAt && client.phase != Client::Phase::Leaving) {
            return BeginLeaving(client, now);
        }
        return client.phase != Client::Phase::Leaving || !Left(client, now);
    }

    // An outrun slow client stays until the port drops it; false when its
    // burst has been over for 10 s and it is still there.
    bool AwaitDrop(const Client& client, double now) {
        if (client.dropDeadline == 0 || now < client.dropDeadline) {
            return true;
        }
        report_.Break("a slow reader that an output burst outruns is dropped, not waited for", client.port, now,
                      "a slow client that had its prompt before the burst was still connected 10 s after it");
        return false;
    }

    // The client's connection as the firewall set names it.
    std::string Connection(const Client& client) {
        return std::to_string(client.localPort) + " . " + std::to_string(tcpPorts_[client.port]);
    }

    void StopReading(Client& client) {
        client.reading = false;
        ChangeWatch(client, 0);
        if (client.kind == Kind::Vanished) {
            client.vanished = Nft("add element inet kelmor_soak vanished { " + Connection(client) + " }");
        }
    }

    // A checked client stays until it has every record answered so far and
    // its typed line has arrived; the others go at once.
    bool BeginLeaving(Client& client, double now) {
        if (!Checked(client.kind) || client.phase != Client::Phase::Streaming) {
            return false;
        }
        client.phase = Client::Phase::Leaving;
        client.lastRequired = lastAnswered_[client.port];
        client.leaveDeadline = now + kCatchUpLimit;
        return true;
    }

    bool HoldsTyping(const Client& client) const {
        auto pending = typing_.find(client.port);
        return pending != typing_.end() && pending->second.holder == client.id;
    }

    bool Left(Client& client, double now) {
        const bool caughtUp = client.stream->Last() >= client.lastRequired;
        if (!(caughtUp && !HoldsTyping(client)) && now < client.leaveDeadline + (HoldsTyping(client) ? kTypedInputLimit : 0)) {
            return false;
        }
        if (!caughtUp) {
            report_.Break("a well-behaved client gets every byte in order", client.port, now,
                          "records up to " + std::to_string(client.lastRequired) + " were answered, the client got " +
                              std::to_string(client.stream->Last()) + " within 10 s");
        }
        const uint64_t first = client.firstRequired.value_or(0);
        if (first != 0 && first <= client.lastRequired && (client.stream->First() == 0 || client.stream->First() > first)) {
            report_.Break("a well-behaved client gets every byte written after its login", client.port, now,
                          "record " + std::to_string(first) + " was written after the login, the client's first was " +
                              std::to_string(client.stream->First()));
        }
        CountChecked(*client.stream);
        return true;
    }

    void CountChecked(const RecordStream& stream) {
        clientChecked_ += stream.Bytes();
        burstChecked_ += stream.BurstBytes();
    }

    void Close(Client& client) {
        if (client.fd < 0) {
            return;
        }
        const linger reset{1, 0};  // what is unread is dropped, not lingered over
        setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (client.vanished) {
            Nft("delete element inet kelmor_soak vanished { " + Connection(client) + " }");
        }
        close(client.fd);
        client.fd = -1;
        if (client.stream && client.phase != Client::Phase::Leaving) {
            CountChecked(*client.stream);
        }
        if (auto pending = typing_.find(client.port); pending != typing_.end() && pending->second.holder == client.id) {
            typing_.erase(pending);  // a line that went with its typist counts for nothing
        }
    }

    // ---- who comes when ----
    int Live(Kind kind, const std::string& port) const {
        int count = 0;
        for (const auto& [id, client] : clients_) {
            count += client.kind == kind && client.port == port ? 1 : 0;
        }
        return count;
    }

    void Every(double& next, double period, const std::function<void()>& what) {
        if (Now() >= next) {
            what();
            next += period;
        }
    }

    void Schedule() {
        for (const char* port : kTcpPorts) {
            if (Live(Kind::Terminal, port) < 4 && Now() >= nextTerminal_[port]) {
                Open(Kind::Terminal, port);
                nextTerminal_[port] = Now() + 0.5;
            }
        }
        if (Live(Kind::Slow, "P1") == 0 && !outputBursts_["P1"].UnderWay()) {
            Open(Kind::Slow, "P1");
        }
        ScheduleOutputBursts();
        Every(nextSilent_, 5, [this] { Open(Kind::Silent, kTcpPorts[started_[2] % 2]); });
        Every(nextStalled_, 10, [this] { Open(Kind::Stalled, kTcpPorts[started_[3] % 2]); });
        if (!options_.wine) {
            Every(nextVanished_, 30, [this] { Open(Kind::Vanished, kTcpPorts[started_[4] % 2]); });
        }
        Every(nextBurst_, 180, [this] { Burst(); });
    }

    // A port sends its prompt at once, so a burst waits for a slow client's
    // prompt a moment only; one that waits longer is not a burst a minute.
    void ScheduleOutputBursts() {
        if (Now() < nextOutputBurst_) {
            return;
        }
        if (!SlowClientAwaitingPrompt()) {
            OrderOutputBursts();
            nextOutputBurst_ += kOutputBurstPeriod;
        } else if (Now() - nextOutputBurst_ > kPromptLimit) {
            report_.Break("an output burst every minute", "P1", Now(), "a slow client got no prompt in 10 s");
        }
    }

    bool SlowClientAwaitingPrompt() const {
        return std::any_of(clients_.begin(), clients_.end(), [](const auto& entry) {
            return entry.second.kind == Kind::Slow && !entry.second.answered;
        });
    }

    // An output burst on every TCP port that has none under way; the slow
    // clients it will outrun are known now.
    void OrderOutputBursts() {
        for (const char* port : kTcpPorts) {
            OutputBursts& bursts = outputBursts_[port];
            if (bursts.UnderWay()) {
                continue;
            }
            ++bursts.ordered;
            for (auto& [id, client] : clients_) {
                client.outrun = client.outrun || (client.kind == Kind::Slow && client.port == port && client.answered);
            }
            host_->Order("burst " + std::string(port));
        }
    }

    // Connections up to the port's descriptor reserve, and a few beyond it.
    void Burst() {
        int count = kWineBurst;
        if (!options_.wine) {
            const long limit = SoftDescriptorLimit(host_->Pid());
            count = static_cast<int>(limit - OpenDescriptors(host_->Pid())) - kDescriptorReserve + kBurstBeyondReserve;
        }
        for (int i = 0; i < count; ++i) {
            Open(Kind::Burst, "P1");
        }
    }

    // ---- rows ----
    void PrintRow(double minute) {
        resident_.LockMappedBy(processes_);  // what was loaded since
        const Usage usage = MeasureUsage(processes_);
        rows_.push_back(usage);
        std::string times;
        for (auto& [port, answerTimes] : minuteTimes_) {
            const int64_t p99 = answerTimes.Quantile(0.99);
            char text[96];
            std::snprintf(text, sizeof text, " %s %.1f/%.1f/%.1f", port.c_str(), answerTimes.Quantile(0.5) / 1000.0,
                          p99 / 1000.0, answerTimes.Quantile(1) / 1000.0);
            times += text;
            if (p99 > kAnswerP99Us) {
                report_.Break("p99 of answer times within 50 ms", port, Now(),
                              std::to_string(p99 / 1000) + " ms in minute " + std::to_string(static_cast<int>(minute)));
            }
            answerTimes.Clear();
        }
        std::string bursts;
        for (const char* port : kTcpPorts) {
            OutputBursts& figures = outputBursts_[port];
            char text[64];
            std::snprintf(text, sizeof text, " %s %llu KiB %.1f ms", port,
                          static_cast<unsigned long long>(figures.minuteBytes / 1024),
                          figures.minuteLongestUs / 1000.0);
            bursts += text;
            figures.minuteBytes = 0;
            figures.minuteLongestUs = 0;
        }
        std::string kinds;
        for (int kind = 0; kind < kKinds; ++kind) {
            int live = 0;
            for (const auto& [id, client] : clients_) {
                live += static_cast<int>(client.kind) == kind ? 1 : 0;
            }
            // Appended piece by piece: GCC 12 at -O3 takes the insert of a
            // text before a temporary for an overlapping copy (-Wrestrict).
            kinds += ' ';
            kinds += kKindNames[kind];
            kinds += ' ' + std::to_string(live) + " (" + std::to_string(started_[kind] - startedAtRow_[kind]) + ")";
            startedAtRow_[kind] = started_[kind];
        }
        uint64_t fileBytes = 0;
        for (const auto& [port, stream] : files_) {
            fileBytes += stream.Bytes();
        }
        std::printf("row %4.1f: %llu answered |%s | bursts%s | checked %llu/%llu/%llu KiB, input %llu B |%s | %lld fds "
                    "%lld KiB\n",
                    minute, static_cast<unsigned long long>(minuteAnswered_), times.c_str(), bursts.c_str(),
                    static_cast<unsigned long long>(fileBytes / 1024),
                    static_cast<unsigned long long>(serial_->Bytes() / 1024),
                    static_cast<unsigned long long>(clientChecked_ / 1024),
                    static_cast<unsigned long long>(inputChecked_), kinds.c_str(),
                    static_cast<long long>(usage.descriptors), static_cast<long long>(usage.residentKiB));
        std::fflush(stdout);
        minuteAnswered_ = 0;
    }

    // ---- the end ----
    void Finish(double nextRow) {
        if (Now() - (nextRow - 60) > 10) {
            PrintRow(Now() / 60);
        }
        for (auto& [id, client] : clients_) {
            if (client.phase == Client::Phase::Streaming && Checked(client.kind)) {
                client.leaveAt = 0;
            } else {
                Close(client);
            }
        }
        const double leaving = Now() + kCatchUpLimit + kTypedInputLimit;
        while (!clients_.empty() && Now() < leaving && hostAlive_) {
            Step();
        }
        DrainToRest();
        StopHost();
        JudgeEnd();
    }

    // Without clients the product must come back to its resting descriptors.
    void DrainToRest() {
        const int64_t margin = options_.wine ? kWineDescriptorMargin : kDescriptorMargin;
        const double deadline = Now() + kDrainLimit;
        Usage usage = MeasureUsage(processes_);
        while (Now() < deadline && usage.descriptors > rest_.descriptors + margin && hostAlive_) {
            Step();
            usage = MeasureUsage(processes_);
        }
        std::printf("soak: after the clients left: %lld descriptors (at rest before: %lld), %lld KiB resident\n",
                    static_cast<long long>(usage.descriptors), static_cast<long long>(rest_.descriptors),
                    static_cast<long long>(usage.residentKiB));
        if (usage.descriptors > rest_.descriptors + margin) {
            report_.Break("descriptors come back once the clients leave", "the product", Now(),
                          std::to_string(usage.descriptors) + " open, " + std::to_string(rest_.descriptors) +
                              " at rest before");
        }
        const int64_t firstMinute = rows_.empty() ? rest_.residentKiB : rows_.front().residentKiB;
        if (static_cast<double>(usage.residentKiB) > static_cast<double>(firstMinute) * kMemoryGrowth + kMemorySlackKiB) {
            report_.Break("memory comes back near the first minute's", "the product", Now(),
                          std::to_string(usage.residentKiB) + " KiB resident, " + std::to_string(firstMinute) +
                              " KiB in the first minute");
        }
        CheckTrend();
    }

    // The later half of the rows may not hold more than the earlier half.
    void CheckTrend() {
        if (rows_.size() < 4) {
            return;
        }
        const size_t half = rows_.size() / 2;
        auto most = [](auto first, auto last) {
            return std::max_element(first, last, [](const Usage& a, const Usage& b) { return a.residentKiB < b.residentKiB; })
                ->residentKiB;
        };
        const int64_t early = most(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(half));
        const int64_t late = most(rows_.begin() + static_cast<std::ptrdiff_t>(half), rows_.end());
        if (static_cast<double>(late) > static_cast<double>(early) * kMemoryGrowth + kMemorySlackKiB) {
            report_.Break("no upward trend of memory", "the product", Now(),
                          std::to_string(late) + " KiB late, " + std::to_string(early) + " KiB early");
        }
    }

    void StopHost() {
        host_->Order("stop");
        host_->CloseOrders();
        const double deadline = Now() + 60;
        while (hostAlive_ && Now() < deadline) {
            Step();
        }
        const auto status = host_->Wait(30000);  // Wine's server lingers a few seconds
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            report_.Break("the host stops cleanly", "the product", Now(), "see " + options_.work + "/host.err");
        }
        CheckFiles();
        ReadPeer();
    }

    void JudgeEnd() {
        if (loadEnd_.empty()) {
            report_.Break("the load reports its end", "the product", Now(), "no load-end lines");
        }
        for (const std::string& line : loadEnd_) {
            const std::string port = JsonText(line, "port");
            const auto value = [&line](const char* key) { return JsonNumber(line, key).value_or(0); };
            if (value("unanswered") != 0) {
                report_.Break("every request answered", port, Now(), "a request was never answered");
            }
            if (value("lost") != value("failed_send") || lostAnswers_[port] != static_cast<uint64_t>(value("lost"))) {
                report_.Break("an injected send failure loses that answer and no other", port, Now(), line);
            }
            if (value("missing_copies") != value("failed_alloc") + (port == "P3" ? value("failed_create") : 0) ||
                value("wrong_copies") != 0) {
                report_.Break("every write while TELNET is connected is copied to task 75, but for injected failures",
                              port, Now(), line);
            }
            const auto records = static_cast<uint64_t>(value("records"));
            if (auto file = files_.find(port); file != files_.end() && file->second.Last() != records) {
                report_.Break("no line lost or reordered on file ports", port, Now(),
                              std::to_string(records) + " written, the file ends with " +
                                  std::to_string(file->second.Last()));
            }
            if (port == "P2" && serial_->Last() != records) {
                report_.Break("no byte lost or reordered on the serial line", port, Now(),
                              std::to_string(records) + " written, the peer got " + std::to_string(serial_->Last()));
            }
        }
        std::printf("soak: %llu answers; clients started:", static_cast<unsigned long long>(answered_));
        for (int kind = 0; kind < kKinds; ++kind) {
            std::printf(" %s %d (closed by the port %d)", kKindNames[kind], started_[kind], droppedByPort_[kind]);
        }
        std::printf("; burst connections refused %d\n", refused_);
        JudgeOutputBursts();
        for (const std::string& line : loadEnd_) {
            std::printf("  %s\n", line.c_str());
        }
    }

    void JudgeOutputBursts() {
        std::printf("soak: output bursts written");
        for (const char* port : kTcpPorts) {
            const OutputBursts& bursts = outputBursts_[port];
            std::printf(" %s %d", port, bursts.ended);
            if (bursts.UnderWay()) {
                report_.Break("every output burst is written and answered", port, Now(),
                              std::to_string(bursts.ordered) + " ordered, " + std::to_string(bursts.ended) + " ended");
            }
        }
        std::printf("; %llu KiB of them checked at clients; slow clients dropped by a burst %d\n",
                    static_cast<unsigned long long>(burstChecked_ / 1024), slowDroppedByBursts_);
    }

    std::string LongestBurstAnswers() {
        std::string text = "longest burst write answer";
        for (const char* port : kTcpPorts) {
            char figure[48];
            std::snprintf(figure, sizeof figure, " %s %.1f ms", port, outputBursts_[port].longestUs / 1000.0);
            text += figure;
        }
        return text + " (bound " + std::to_string(kBurstAnswerBoundUs / 1000) + " ms)";
    }

    Options options_;
    std::mt19937 random_;
    Clock::time_point begun_ = Clock::now();
    Report report_;
    int epoll_ = -1;
    std::unique_ptr<HostProcess> socat_;
    std::unique_ptr<HostProcess> host_;
    bool hostAlive_ = true;
    std::vector<pid_t> processes_;
    ResidentFiles resident_;
    Usage rest_;
    std::vector<Usage> rows_;
    std::string peerPath_;
    int peer_ = -1;
    bool serialGreeted_ = false;
    std::unique_ptr<RecordStream> serial_;
    double nextSerialType_ = 0;
    std::map<std::string, std::string> filePaths_;
    std::map<std::string, RecordStream> files_;
    std::map<std::string, uint64_t> fileOffsets_;
    double nextFileCheck_ = 0;
    std::map<std::string, int> tcpPorts_;
    std::map<int, Client> clients_;
    int nextClientId_ = 1;
    std::map<std::string, PendingTyping> typing_;
    std::map<std::string, uint64_t> lastAnswered_;
    std::map<std::string, uint64_t> lostAnswers_;
    std::map<std::string, AnswerTimes> minuteTimes_;
    std::vector<std::string> loadEnd_;
    uint64_t answered_ = 0;
    uint64_t minuteAnswered_ = 0;
    uint64_t inputChecked_ = 0;
    uint64_t clientChecked_ = 0;
    int started_[kKinds] = {};
    int startedAtRow_[kKinds] = {};
    int droppedByPort_[kKinds] = {};
    int refused_ = 0;
    std::map<std::string, double> nextTerminal_;
    double nextSilent_ = 3;
    double nextStalled_ = 6;
    double nextVanished_ = 10;
    double nextBurst_ = 20;
    double nextOutputBurst_ = kFirstOutputBurst;
    std::map<std::string, OutputBursts> outputBursts_;
    int slowDroppedByBursts_ = 0;
    uint64_t burstChecked_ = 0;  // of clientChecked_, bytes in burst records
};

constexpr const char* kUsage =
    "usage: kelmor-soak --root DIR --work DIR [--minutes N] [--wine]\n"
    "Runs kelmor-host under a steady controller load and every kind of TCP client for N minutes\n"
    "(default 10) in a network namespace of its own, prints one row a minute and a verdict;\n"
    "exit 0 when every promise held, 1 when one broke, 2 when the run could not start.\n"
    "scripts/soak builds the product and starts it.\n";

}  // namespace
}  // namespace kelmor::soak

int main(int argc, char** argv) {
    kelmor::soak::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--minutes" && valued) {
            options.minutes = std::atof(argv[++i]);
        } else if (option == "--wine") {
            options.wine = true;
        } else if (option == "--root" && valued) {
            options.root = argv[++i];
        } else if (option == "--work" && valued) {
            options.work = argv[++i];
        } else {
            std::fputs(kelmor::soak::kUsage, option == "--help" ? stdout : stderr);
            return option == "--help" ? 0 : 2;
        }
    }
    if (options.root.empty() || options.work.empty() || !(options.minutes > 0)) {
        std::fputs(kelmor::soak::kUsage, stderr);
        return 2;
    }
    return kelmor::soak::Soak(options).Run();
}
