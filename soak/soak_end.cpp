#include "soak.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "json_fields.h"

namespace kelmor::soak {

using tools::JsonNumber;
using tools::JsonText;

// A last row for a last part-minute of more than 10 s; then the clients
// leave, the product comes to rest and stops, and the run is judged.
void Soak::Finish(double nextRow) {
    if (Now() - (nextRow - 60) > 10) {
        PrintRow(Now() / 60);
    }
    LetClientsLeave();
    DrainToRest();
    StopHost();
    JudgeEnd();
}

// The checked clients that stream leave as they would (with all that was
// answered for them); the others go at once.
void Soak::LetClientsLeave() {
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
}

// Without clients the product must come back to its resting descriptors.
void Soak::DrainToRest() {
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
    JudgeMemory(usage);
}

// Memory after the clients left, against the first minute's, and its trend.
void Soak::JudgeMemory(const Usage& usage) {
    const int64_t firstMinute = rows_.empty() ? rest_.residentKiB : rows_.front().residentKiB;
    if (static_cast<double>(usage.residentKiB) > static_cast<double>(firstMinute) * kMemoryGrowth + kMemorySlackKiB) {
        report_.Break("memory comes back near the first minute's", "the product", Now(),
                      std::to_string(usage.residentKiB) + " KiB resident, " + std::to_string(firstMinute) +
                          " KiB in the first minute");
    }
    CheckTrend();
}

// The later half of the rows may not hold more than the earlier half.
void Soak::CheckTrend() {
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

void Soak::StopHost() {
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

// The load's own account of each port, then the counts of the run.
void Soak::JudgeEnd() {
    if (loadEnd_.empty()) {
        report_.Break("the load reports its end", "the product", Now(), "no load-end lines");
    }
    for (const std::string& line : loadEnd_) {
        JudgeLoadEnd(line);
    }
    PrintClientCounts();
    JudgeOutputBursts();
    for (const std::string& line : loadEnd_) {
        std::printf("  %s\n", line.c_str());
    }
}

// One port's load-end line: every request answered, the injected failures
// cost what they must and no more, and every record reached its device.
void Soak::JudgeLoadEnd(const std::string& line) {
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
        report_.Break("every write while TELNET is connected is copied to task 75, but for injected failures", port,
                      Now(), line);
    }
    JudgeRecordsDelivered(port, static_cast<uint64_t>(value("records")));
}

// A file port's file and the serial peer end with the last record written.
void Soak::JudgeRecordsDelivered(const std::string& port, uint64_t records) {
    if (auto file = files_.find(port); file != files_.end() && file->second.Last() != records) {
        report_.Break("no line lost or reordered on file ports", port, Now(),
                      std::to_string(records) + " written, the file ends with " + std::to_string(file->second.Last()));
    }
    if (port == "P2" && serial_->Last() != records) {
        report_.Break("no byte lost or reordered on the serial line", port, Now(),
                      std::to_string(records) + " written, the peer got " + std::to_string(serial_->Last()));
    }
}

void Soak::PrintClientCounts() const {
    std::printf("soak: %llu answers; clients started:", static_cast<unsigned long long>(answered_));
    for (int kind = 0; kind < kKinds; ++kind) {
        std::printf(" %s %d (closed by the port %d)", kKindNames[kind], started_[kind], droppedByPort_[kind]);
    }
    std::printf("; burst connections refused %d\n", refused_);
}

void Soak::JudgeOutputBursts() {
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

}  // namespace kelmor::soak
