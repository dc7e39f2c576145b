#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "bench_run.h"
#include "bench_support.h"
#include "kelmor_side.h"
#include "measures.h"

namespace kelmor::bench {
namespace {

constexpr int kFileWindow = 8;  // F_WRITEs in flight to the file port

// 64-byte writes a second to the file port task that the caller started.
double FilePortWriteRate() {
    RequestStream writes(kFilePortTask, F_WRITE, 64, kFileWindow);
    writes.Start();
    const double rate = RateOver([&] { return writes.Answered(); }, options->warmUp, options->measure);
    lastRun.cpuMicros = lastCpuPerUnit * 1e6;
    writes.Stop();
    return rate;
}

// Opens path for appending, writes record and closes it, as a bare loop does.
bool AppendRecord(const std::string& path, const std::array<uint8_t, 64>& record) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    close(fd);
    return written;
}

}  // namespace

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
        if (!AppendRecord(path, record)) {
            return NAN;
        }
        ++writes;
    }
    lastRun.cpuMicros = writes > 0 ? (ProcessCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(writes) : NAN;
    return static_cast<double>(writes) / Seconds(Clock::now() - start);
}

}  // namespace kelmor::bench
