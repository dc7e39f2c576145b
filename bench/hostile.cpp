/*
 * Drives the hostile run against one kelmor-host process from a single thread. It starts the host,
 * learns its two TCP ports from the host's JSON lines and connects the well-behaved terminals.
 * Then it sets a Crowd on P1 for the plan's length and judges what came through. Pump is the one
 * loop that reads both the host's output and every terminal, so answer times, record numbers and
 * liveness change only while it runs. The phases run in a fixed order: usage before, crowd,
 * CatchUp, Drain, StopHost (whose load-end lines give the unanswered and written counts), then
 * JudgeFile.
 */
#include "hostile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "answer_times.h"
#include "host_process.h"
#include "json_fields.h"
#include "kelmor_side.h"
#include "record_stream.h"

namespace kelmor::bench {
namespace {

using tools::JsonFlag;
using tools::JsonNumber;
using tools::JsonText;

constexpr int kHostOutputPipe = 1 << 20;  // the host never waits on our reading its lines
// Descriptors the host may hold beyond its count before the crowd, at which Drain stops waiting.
constexpr int64_t kDescriptorMargin = 4;
constexpr auto kReadyLimit = 30s;
constexpr auto kSettle = 2s;
constexpr auto kCatchUpLimit = 10s;
constexpr auto kDrainLimit = 30s;
constexpr auto kStopLimit = 60s;
constexpr auto kUsageEvery = 1s;

// A terminal client that logs in, reads everything and checks that it is the
// port's records, whole and in order.
struct Terminal {
    // -1 when never connected or already closed; poll ignores negative descriptors, so Pump can
    // keep closed terminals in its list.
    int fd = -1;
    std::string port;
    // Counts down the login prompt's bytes still to come; bytes after the prompt go to the record
    // stream.
    size_t promptLeft = kLoginPromptBytes;
    tools::RecordStream stream;
    std::string problem;
};

class HostileRun {
public:
    // The plan is held by reference, so it must outlive the run; RunHostile's caller keeps it
    // alive for the call.
    explicit HostileRun(const HostilePlan& plan) : plan_(plan), filePath_(plan.folder + "/p5.txt") {}

    ~HostileRun() {
        for (Terminal& terminal : terminals_) {
            if (terminal.fd >= 0) {
                close(terminal.fd);
            }
        }
    }

    HostileResult Run() {
        if (!StartHost()) {
            return Result();
        }
        // Lets the host settle for kSettle, with Pump reading its lines all the while, before the
        // usage before the crowd is taken.
        Pump(kSettle);
        result_.before = tools::MeasureUsage({host_->Pid()});
        result_.hostSoftLimit = tools::SoftDescriptorLimit(host_->Pid());
        for (int i = 0; i < plan_.wellBehavedP1 + plan_.wellBehavedP4; ++i) {
            Connect(i < plan_.wellBehavedP1 ? "P1" : "P4");
        }
        // Answers logged before the crowd came are dropped, so the times cover only the crowd's
        // window.
        answers_.clear();  // from here on
        slowest_.clear();
        crowdCame_ = Clock::now();
        CrowdPlan crowdPlan = plan_.crowd;
        // P1's port is known here because StartHost returned only after both ports were reported.
        crowdPlan.port = static_cast<uint16_t>(tcpPorts_["P1"]);
        {
            // The Crowd object ends with this block, before CatchUp, and its counts are taken
            // after Stop.
            Crowd crowd(crowdPlan);
            crowd.Start();
            const auto end = Clock::now() + plan_.length;
            // Ends early when the host's output ends; each round samples usage once per
            // kUsageEvery to keep the peak.
            while (Clock::now() < end && hostAlive_) {
                Pump(kUsageEvery);
                NotePeak(tools::MeasureUsage({host_->Pid()}));
            }
            crowd.Stop();
            result_.crowd = crowd.Counts();
        }
        CatchUp();
        Drain();
        StopHost();
        JudgeFile();
        return Result();
    }

private:
    // Quantiles come in microseconds and are reported in milliseconds; slowest_[port].second is
    // the number of seconds after the crowd came at which that port's slowest answer was read.
    HostileResult Result() {
        for (auto& [port, times] : answers_) {
            result_.ports.push_back({port, times.Count(), times.Quantile(0.5) / 1000.0, times.Quantile(0.99) / 1000.0,
                                     times.Quantile(1) / 1000.0, slowest_[port].second});
        }
        return result_;
    }

    bool StartHost() {
        const std::vector<std::string> command = {
            plan_.host, "--listen", "127.0.0.1", "--map", "P1=TCP:", "--map", "P4=TCP:", "--map", "P5=" + filePath_,
            "--load", std::to_string(plan_.loadRate), "--log-json"};
        host_ = std::make_unique<tools::HostProcess>(command, plan_.hostDescriptorLimit, plan_.errorLog);
        if (host_->Pid() <= 0) {
            result_.problem = "kelmor-host did not start";
            return false;
        }
        fcntl(host_->OutputFd(), F_SETPIPE_SZ, kHostOutputPipe);
        const auto deadline = Clock::now() + kReadyLimit;
        // Waits until both P1 and P4 have reported ready, the host's output ends or kReadyLimit
        // passes.
        while (tcpPorts_.size() < 2 && hostAlive_ && Clock::now() < deadline) {
            Pump(10ms);
        }
        if (tcpPorts_.size() < 2) {
            result_.problem = "kelmor-host did not open P1 and P4; see " + plan_.errorLog;
            return false;
        }
        return true;
    }

    void Connect(const std::string& port) {
        // A failed connect or login becomes the terminal's problem, but the terminal is still
        // kept, so it counts as a well-behaved client that was not whole.
        Terminal terminal{-1, port, kLoginPromptBytes, tools::RecordStream(port), {}};
        terminal.fd = ConnectLoopback(static_cast<uint16_t>(tcpPorts_[port]), 3s);
        if (terminal.fd < 0 || send(terminal.fd, kLoginAnswers, std::strlen(kLoginAnswers), MSG_NOSIGNAL) < 0) {
            terminal.problem = "could not connect and log in";
        }
        terminals_.push_back(std::move(terminal));
    }

    // Reads the host's lines and the terminals' bytes for length.
    void Pump(Clock::duration length) {
        const auto end = Clock::now() + length;
        do {
            std::vector<pollfd> watched{{host_->OutputFd(), POLLIN, 0}};
            for (const Terminal& terminal : terminals_) {
                watched.push_back({terminal.fd, POLLIN, 0});  // closed ones (-1) are skipped
            }
            // Polls in slices of at most 10 ms, so the end and the host's liveness are checked
            // often; rounding the time left up keeps a last slice of under 1 ms from becoming a
            // zero wait.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (poll(watched.data(), watched.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 10))) <= 0) {
                continue;
            }
            if (watched[0].revents != 0) {
                ReadHost();
            }
            // watched[i] belongs to terminals_[i - 1], because the host's output is first in the
            // list.
            for (size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents != 0) {
                    ReadTerminal(terminals_[i - 1]);
                }
            }
        } while (Clock::now() < end && hostAlive_);
    }

    void ReadHost() {
        std::vector<std::string> lines;
        // Once ReadLines reports the end, hostAlive_ stays false.
        hostAlive_ = host_->ReadLines(lines) && hostAlive_;
        for (const std::string& line : lines) {
            const std::string event = JsonText(line, "event");
            if (event == "answer") {
                const std::string port = JsonText(line, "port");
                const int64_t micros = JsonNumber(line, "us").value_or(0);
                answers_[port].Add(micros);
                // Keeps the largest time per port, and when it was read, in seconds after the
                // crowd came.
                if (micros > slowest_[port].first) {
                    slowest_[port] = {micros, Seconds(Clock::now() - crowdCame_)};
                }
                result_.badAnswers += JsonFlag(line, "ok") ? 0 : 1;
                // Keeps the highest record number answered on each port; CatchUp waits until the
                // terminals reach it.
                lastAnswered_[port] =
                    std::max<uint64_t>(lastAnswered_[port], static_cast<uint64_t>(JsonNumber(line, "record").value_or(0)));
            } else if (event == "load-end") {
                loadEnd_.push_back(line);
            } else if (event == "console") {
                NoteReady(line);
            }
        }
    }

    void NoteReady(const std::string& line) {
        const std::string ready = "Ready for connections at ";
        const size_t at = line.find(ready);
        const int64_t task = JsonNumber(line, "task").value_or(0);
        // Only console lines from these two task numbers set a port, 188 as P1 and 191 as P4;
        // every other line is ignored.
        if (at != std::string::npos && (task == 188 || task == 191)) {
            tcpPorts_[task == 188 ? "P1" : "P4"] = std::atoi(line.c_str() + at + ready.size());
        }
    }

    void ReadTerminal(Terminal& terminal) {
        char buffer[65536];
        const ssize_t got = recv(terminal.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) {
            // EAGAIN and EINTR leave the connection open. End of stream or any other error closes
            // it, and an earlier problem, if there is one, is kept.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                terminal.problem = terminal.problem.empty() ? "the port closed the connection" : terminal.problem;
                close(terminal.fd);
                terminal.fd = -1;
            }
            return;
        }
        // A read that runs past the end of the prompt is split: with 5 prompt bytes left and 100
        // read, 5 are skipped and 95 go to the stream.
        const size_t prompt = std::min(terminal.promptLeft, static_cast<size_t>(got));
        terminal.promptLeft -= prompt;
        if (const std::string problem = terminal.stream.Feed(buffer + prompt, static_cast<size_t>(got) - prompt);
            !problem.empty() && terminal.problem.empty()) {
            terminal.problem = problem;
        }
    }

    void NotePeak(const tools::Usage& usage) {
        result_.peak.descriptors = std::max(result_.peak.descriptors, usage.descriptors);
        result_.peak.residentKiB = std::max(result_.peak.residentKiB, usage.residentKiB);
    }

    // Every record answered by now must reach each terminal of its port.
    void CatchUp() {
        // A copy of the highest records answered so far, so answers that arrive during the
        // catch-up do not move the target.
        std::map<std::string, uint64_t> due = lastAnswered_;
        auto behind = [&] {
            return std::any_of(terminals_.begin(), terminals_.end(), [&](const Terminal& terminal) {
                return terminal.fd >= 0 && terminal.stream.Last() < due[terminal.port];
            });
        };
        const auto deadline = Clock::now() + kCatchUpLimit;
        while (behind() && Clock::now() < deadline && hostAlive_) {
            Pump(10ms);
        }
        // Every terminal is counted, even one that never connected or was closed. Being whole
        // needs no problem and a last record that reaches the target.
        for (Terminal& terminal : terminals_) {
            ++result_.wellBehaved;
            const bool whole = terminal.problem.empty() && terminal.stream.Last() >= due[terminal.port];
            result_.wellBehavedWhole += whole ? 1 : 0;
            if (terminal.fd >= 0) {
                close(terminal.fd);
                terminal.fd = -1;
            }
        }
    }

    // Without clients, the host must come back to its resting descriptors.
    void Drain() {
        const auto deadline = Clock::now() + kDrainLimit;
        // Measured once before the loop, so after is set even when the host is already within the
        // margin.
        result_.after = tools::MeasureUsage({host_->Pid()});
        while (result_.after.descriptors > result_.before.descriptors + kDescriptorMargin &&
               Clock::now() < deadline && hostAlive_) {
            Pump(100ms);
            result_.after = tools::MeasureUsage({host_->Pid()});
        }
    }

    void StopHost() {
        host_->Order("stop");
        host_->CloseOrders();
        const auto deadline = Clock::now() + kStopLimit;
        while (hostAlive_ && Clock::now() < deadline) {
            Pump(10ms);
        }
        // Waits for the host's process once its output has ended or kStopLimit has passed.
        host_->Wait(10000);
        // Sums the unanswered requests over every load-end line; the file's written count comes
        // only from P5's line.
        for (const std::string& line : loadEnd_) {
            result_.unanswered += static_cast<uint64_t>(JsonNumber(line, "unanswered").value_or(0));
            if (JsonText(line, "port") == "P5") {
                result_.fileWritten = static_cast<uint64_t>(JsonNumber(line, "records").value_or(0));
            }
        }
        if (loadEnd_.empty()) {
            result_.problem = "the load reported no end; see " + plan_.errorLog;
        }
    }

    void JudgeFile() {
        // Reads the file port's file back and checks its records in order; fileFound is the last
        // record the stream reached. A problem found later replaces an earlier one.
        tools::RecordStream file("P5", 1);
        const int fd = open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
            if (const std::string problem = file.Feed(buffer, static_cast<size_t>(got)); !problem.empty()) {
                result_.fileProblem = problem;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        result_.fileFound = file.Last();
    }

    const HostilePlan& plan_;
    std::string filePath_;
    std::unique_ptr<tools::HostProcess> host_;
    bool hostAlive_ = true;
    std::map<std::string, int> tcpPorts_;
    std::vector<Terminal> terminals_;
    std::map<std::string, tools::AnswerTimes> answers_;
    Clock::time_point crowdCame_ = Clock::now();
    std::map<std::string, std::pair<int64_t, double>> slowest_;  // microseconds, and when
    std::map<std::string, uint64_t> lastAnswered_;
    std::vector<std::string> loadEnd_;
    HostileResult result_;
};

}  // namespace

HostileResult RunHostile(const HostilePlan& plan) { return HostileRun(plan).Run(); }

}  // namespace kelmor::bench
