// The soak run: kelmor-host under a steady load and clients of every kind,
// judged from its own lines, what its clients, files and serial peer get, and
// what it uses of the machine. One object; its parts by kind are in
// soak_start.cpp (starting and the loop), host_lines.cpp (the host's lines),
// typed_input.cpp (input typed by clients and the serial peer),
// record_checks.cpp (file ports and the serial line), clients.cpp (the
// TCP clients), schedule.cpp (who comes when), rows.cpp (a row a minute) and
// soak_end.cpp (the end and its judgement).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "answer_times.h"
#include "host_process.h"
#include "process_usage.h"
#include "product.h"
#include "record_stream.h"
#include "soak_report.h"

namespace kelmor::soak {

using tools::HostProcess;
using tools::MeasureUsage;
using tools::RecordStream;
using tools::Usage;

// The promises (README, "What a misbehaving client costs the port").
inline constexpr int64_t kAnswerBoundUs = 250'000;
inline constexpr int64_t kAnswerP99Us = 50'000;
// A burst write is held at most 50 ms while a reader catches up; the rest of
// its answer is an ordinary write's work: 64 KiB into each client's queue or
// socket, done in well under a millisecond. The other 150 ms are for the
// machine: two cores shared by the port task, the load, the soak reading
// every client's 4 MiB and, under Wine, its server. A hold that overran its
// limit by a whole look at the clients or more still shows.
inline constexpr int64_t kBurstAnswerBoundUs = 200'000;
inline constexpr int64_t kDescriptorMargin = 4;
inline constexpr int64_t kWineDescriptorMargin = 16;
inline constexpr double kMemoryGrowth = 1.15;  // over the first minute's, plus a few MiB
inline constexpr int64_t kMemorySlackKiB = 8 * 1024;

inline constexpr long kHostDescriptorLimit = 1024;
inline constexpr int kDescriptorReserve = 64;
inline constexpr int kBurstBeyondReserve = 16;
inline constexpr int kWineBurst = 200;  // Windows has no descriptor reserve to reach
inline constexpr double kTypedInputLimit = 60;
inline constexpr double kCatchUpLimit = 10;
inline constexpr double kPromptLimit = 10;  // for a slow client's prompt, which the port sends at once
inline constexpr double kDrainLimit = 60;
// Output bursts every minute, the first clear of the connection bursts (at
// 20 s, then every 3 minutes, their clients gone after 20 s) and before the
// first row, so that a one-minute run has one and the first minute's memory
// already holds what a burst leaves.
inline constexpr double kFirstOutputBurst = 45;
inline constexpr double kOutputBurstPeriod = 60;

inline const char* const kTcpPorts[] = {"P1", "P4"};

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
inline constexpr int kKinds = 6;
inline const char* const kKindNames[kKinds] = {"terminal", "slow", "silent", "stalled", "vanished", "burst"};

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

// A line a client (serial: the serial peer) may type, with what it must deliver.
Typing MakeTyping(std::mt19937& random, bool serial);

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

    // 0 when every promise held, 1 when one broke, 2 when the run could not start.
    int Run();

private:
    using Clock = std::chrono::steady_clock;

    double Now() const { return std::chrono::duration<double>(Clock::now() - begun_).count(); }

    // ---- start and the loop (soak_start.cpp) ----
    bool Prepare();
    void RaiseOwnDescriptorLimit();
    bool StartSerialPair();
    bool Nft(const std::string& commands);
    bool PrepareFirewall();
    std::string FilePortText(const std::string& name) const;
    std::vector<std::string> HostCommand();
    void StartHost();
    bool AwaitReady();
    void MeasureAtRest();
    void AddWatch(int fd, int id, uint32_t events);
    void ChangeWatch(const Client& client, uint32_t events);
    void Step();
    void HandleEvents();
    void TendClients(double now);

    // ---- the host's lines (host_lines.cpp) ----
    void ReadHost();
    void OnHostLine(const std::string& line);
    void OnConsole(const std::string& line);
    void OnAnswer(const std::string& line);
    void OnSteadyAnswer(const std::string& port, int64_t micros, int64_t request);
    void OnBurstAnswer(const std::string& port, int64_t micros, int64_t bytes);
    void OnBurstEnd(const std::string& port);
    void OnMark(const std::string& line);

    // ---- typed input (typed_input.cpp) ----
    void OnInput(const std::string& port, char byte);
    void CheckTypingDeadlines(double now);
    bool Type(const std::string& port, int holder, int fd, bool serial);
    void TypeOnSerial(double now);

    // ---- the serial line and the file ports (record_checks.cpp) ----
    void ReadPeer();
    void CheckFiles();

    // ---- clients (clients.cpp) ----
    void Open(Kind kind, const std::string& port);
    int ConnectClientSocket(Kind kind, const std::string& port);
    double Lifetime(Kind kind);
    static bool Checked(Kind kind) { return kind == Kind::Terminal || kind == Kind::Slow; }
    void Serve(Client& client, uint32_t events);
    void Receive(Client& client, size_t most);
    void Dropped(Client& client, const std::string& how);
    void Consume(Client& client, const char* data, size_t size);
    void Answer(Client& client);
    bool Tend(Client& client, double now);
    void TendMisbehaviour(Client& client, double now);
    bool AwaitDrop(Client& client, double now);
    bool PortClosed(const Client& client);
    void ShowConnection(const Client& client);
    std::string Connection(const Client& client);
    void StopReading(Client& client);
    bool BeginLeaving(Client& client, double now);
    bool HoldsTyping(const Client& client) const;
    bool Left(Client& client, double now);
    void CountChecked(const RecordStream& stream);
    void Close(Client& client);

    // ---- who comes when (schedule.cpp) ----
    int Live(Kind kind, const std::string& port) const;
    void Every(double& next, double period, const std::function<void()>& what);
    void Schedule();
    void ScheduleOutputBursts();
    bool SlowClientAwaitingPrompt() const;
    void OrderOutputBursts();
    void Burst();

    // ---- a row a minute (rows.cpp) ----
    void PrintRow(double minute);
    std::string AnswerTimeFigures(double minute);
    std::string OutputBurstFigures();
    std::string ClientFigures();
    uint64_t FileBytesChecked() const;
    std::string LongestBurstAnswers();

    // ---- the end (soak_end.cpp) ----
    void Finish(double nextRow);
    void LetClientsLeave();
    void DrainToRest();
    void JudgeMemory(const Usage& usage);
    void CheckTrend();
    void StopHost();
    void JudgeEnd();
    void JudgeLoadEnd(const std::string& line);
    void JudgeRecordsDelivered(const std::string& port, uint64_t records);
    void PrintClientCounts() const;
    void JudgeOutputBursts();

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
    std::map<std::string, tools::AnswerTimes> minuteTimes_;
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

}  // namespace kelmor::soak
