#include "soak.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstdlib>

#include "json_fields.h"

namespace kelmor::soak {

using tools::JsonFlag;
using tools::JsonNumber;
using tools::JsonText;

void Soak::ReadHost() {
    std::vector<std::string> lines;
    hostAlive_ = host_->ReadLines(lines) && hostAlive_;
    for (const std::string& line : lines) {
        OnHostLine(line);
    }
}

void Soak::OnHostLine(const std::string& line) {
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

void Soak::OnConsole(const std::string& line) {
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
void Soak::OnAnswer(const std::string& line) {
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

void Soak::OnSteadyAnswer(const std::string& port, int64_t micros, int64_t request) {
    minuteTimes_[port].Add(micros);
    if (micros > kAnswerBoundUs) {
        report_.Break("every request answered within 250 ms", port, Now(),
                      "request " + std::to_string(request) + " answered in " + std::to_string(micros / 1000) +
                          " ms");
    }
}

void Soak::OnBurstAnswer(const std::string& port, int64_t micros, int64_t bytes) {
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
void Soak::OnBurstEnd(const std::string& port) {
    ++outputBursts_[port].ended;
    for (auto& [id, client] : clients_) {
        if (client.outrun && client.port == port && client.fd >= 0) {
            client.dropDeadline = Now() + kCatchUpLimit;
            ChangeWatch(client, EPOLLIN);
        }
    }
}

void Soak::OnMark(const std::string& line) {
    const int id = std::atoi(JsonText(line, "id").c_str());
    if (auto client = clients_.find(id); client != clients_.end()) {
        client->second.firstRequired = static_cast<uint64_t>(JsonNumber(line, client->second.port).value_or(0));
    }
}

}  // namespace kelmor::soak
