#include "soak.h"

#include <cstdio>

namespace kelmor::soak {

// A row a minute: the minute's answers and their times (judged against the
// p99 promise), the output bursts, what was checked, the clients, and what
// the product uses.
void Soak::PrintRow(double minute) {
    resident_.LockMappedBy(processes_);  // what was loaded since
    const Usage usage = MeasureUsage(processes_);
    rows_.push_back(usage);
    const std::string times = AnswerTimeFigures(minute);
    const std::string bursts = OutputBurstFigures();
    const std::string kinds = ClientFigures();
    std::printf("row %4.1f: %llu answered |%s | bursts%s | checked %llu/%llu/%llu KiB, input %llu B |%s | %lld fds "
                "%lld KiB\n",
                minute, static_cast<unsigned long long>(minuteAnswered_), times.c_str(), bursts.c_str(),
                static_cast<unsigned long long>(FileBytesChecked() / 1024),
                static_cast<unsigned long long>(serial_->Bytes() / 1024),
                static_cast<unsigned long long>(clientChecked_ / 1024),
                static_cast<unsigned long long>(inputChecked_), kinds.c_str(),
                static_cast<long long>(usage.descriptors), static_cast<long long>(usage.residentKiB));
    std::fflush(stdout);
    minuteAnswered_ = 0;
}

// Each port's steady answer times of the minute, p50/p99/max in ms; a p99
// over the promise breaks it. The minute's times start afresh.
std::string Soak::AnswerTimeFigures(double minute) {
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
    return times;
}

// Each TCP port's KiB written in output bursts this minute, and their longest answer.
std::string Soak::OutputBurstFigures() {
    std::string bursts;
    for (const char* port : kTcpPorts) {
        OutputBursts& figures = outputBursts_[port];
        char text[64];
        std::snprintf(text, sizeof text, " %s %llu KiB %.1f ms", port,
                      static_cast<unsigned long long>(figures.minuteBytes / 1024), figures.minuteLongestUs / 1000.0);
        bursts += text;
        figures.minuteBytes = 0;
        figures.minuteLongestUs = 0;
    }
    return bursts;
}

// The clients of each kind now, and how many started since the last row.
std::string Soak::ClientFigures() {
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
    return kinds;
}

uint64_t Soak::FileBytesChecked() const {
    uint64_t fileBytes = 0;
    for (const auto& [port, stream] : files_) {
        fileBytes += stream.Bytes();
    }
    return fileBytes;
}

std::string Soak::LongestBurstAnswers() {
    std::string text = "longest burst write answer";
    for (const char* port : kTcpPorts) {
        char figure[48];
        std::snprintf(figure, sizeof figure, " %s %.1f ms", port, outputBursts_[port].longestUs / 1000.0);
        text += figure;
    }
    return text + " (bound " + std::to_string(kBurstAnswerBoundUs / 1000) + " ms)";
}

}  // namespace kelmor::soak
