/*
 * Gives the measurements their shared tools. There are statistics over copied vectors, readings of
 * process CPU time and of another process's peak memory, a temporary folder, and child programs
 * spawned with posix_spawn and stopped by signal. There are also loopback clients: Readers drains
 * many sockets on one poll thread and publishes per-client byte counts through atomics that other
 * threads read. Producer and Sender each push a fixed letter pattern from their own thread until
 * Stop.
 */
#include "bench_support.h"

#include "child_programs.h"
#include "loopback_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kelmor::bench {

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Takes a copy so that it can sort. For {3, 1, 2, 9} the sorted middle pair is 2 and 3, so the
// result is 2.5. An empty vector gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Nearest rank: with 10 values and p = 0.9 the rank is ceil(9) = 9, so this returns the 9th
// smallest. With p = 0 the rank 0 is clamped to 1, giving the smallest, and p above 1 gives the
// largest.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

std::string EnterPrivateNetwork() {
    // Resolvers asked for configured families only (ser2net's are) find no
    // IPv4 at all while 127.0.0.1 is the only address; a second loopback
    // address changes that.
    return tools::EnterLoopbackNamespace(0x7F000002);  // 127.0.0.2
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The VmHWM line reads like "VmHWM:   1234 kB". atol skips the blanks after the 6-character key
// and stops at " kB". A missing file or line gives 0.
long PeakRssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

ScratchFolder::ScratchFolder() {
    // mkdtemp fills in the X's in place, so the pattern has to be a writable array. If it fails,
    // the folder falls back to /tmp itself.
    char pattern[] = "/tmp/kelmor-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
}

ScratchFolder::~ScratchFolder() {
    // When the folder fell back to /tmp, it is never removed.
    if (path_ != "/tmp") {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

Child::Child(const std::vector<std::string>& arguments, const std::string& logPath, bool pipeStdout, int stdinFd) {
    int out[2] = {-1, -1};
    // With O_CLOEXEC, the child keeps the pipe only through the dup2 onto its standard output. If
    // the pipe cannot be made, pid_ stays -1 and Running reports false.
    if (pipeStdout && pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (pipeStdout) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
    }
    // Standard error always appends to the log. Standard output does too unless it is piped.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_ = tools::SpawnWithDefaultSignals(arguments, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeStdout) {
        // The write end is closed here so that only the child holds it, and a read returns 0 once
        // the child exits.
        close(out[1]);
        stdout_ = out[0];
    }
}

Child::~Child() {
    Stop();
    if (stdout_ >= 0) {
        close(stdout_);
    }
}

bool Child::Running() {
    if (pid_ <= 0 || reaped_) {
        return false;
    }
    int status = 0;
    // Once the child is reaped, the flag stops later calls from waiting on a pid the system may
    // have reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::string Child::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Complete lines without text are dropped. Bytes after the last newline stay in pending_
        // for the next call, so a final line with no newline is never returned.
        for (size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (stdout_ < 0 || left <= 0) {
            return {};
        }
        pollfd readable{stdout_, POLLIN, 0};
        // On a timeout the loop goes back, finds no time left, and returns empty.
        if (poll(&readable, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(stdout_, buffer, sizeof buffer);
        if (got <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

void Child::Stop() {
    if (!Running()) {
        return;
    }
    kill(pid_, SIGTERM);
    // 300 tries at 10 ms each, then SIGKILL and a blocking wait.
    for (int i = 0; i < 300; ++i) {  // 3 s
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    // The sbin folders are searched after PATH even when PATH already lists them. With PATH unset,
    // /usr/bin and /bin come first.
    folders += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        // end > start skips empty entries such as the one between "::". The loop runs while start
        // <= size so that the last entry is tried as well.
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

int ConnectLoopback(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Each try uses a fresh socket, and the do-while makes at least one attempt even when limit is
    // zero.
    do {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        close(fd);
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return -1;
}

namespace {

bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t taken = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (taken <= 0) {
            return false;
        }
        sent += static_cast<size_t>(taken);
    }
    return true;
}

}  // namespace

Readers::Readers(uint16_t port, int count, const std::string& greeting)
    : received_(new std::atomic<uint64_t>[static_cast<size_t>(count)]),
      ended_(new std::atomic<bool>[static_cast<size_t>(count)]) {
    connected_ = true;
    for (int i = 0; i < count; ++i) {
        received_[static_cast<size_t>(i)] = 0;
        ended_[static_cast<size_t>(i)] = false;
        const int fd = ConnectLoopback(port, 5s);
        // The first client that fails to connect or to send its greeting ends the loop. The
        // sockets already open stay in sockets_ and are closed by the destructor.
        if (fd < 0 || (!greeting.empty() && !SendAll(fd, greeting))) {
            if (fd >= 0) {
                close(fd);
            }
            connected_ = false;
            break;
        }
        sockets_.push_back(fd);
    }
}

Readers::~Readers() {
    Stop();
    for (int fd : sockets_) {
        close(fd);
    }
}

void Readers::Start() {
    // A second Start while the thread runs does nothing.
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
}

void Readers::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Readers::Run() {
    std::vector<pollfd> watched;
    for (int fd : sockets_) {
        watched.push_back({fd, POLLIN, 0});
    }
    std::vector<uint8_t> buffer(256 * 1024);
    // Counts are kept locally and stored whole, so readers of received_ only ever see totals that
    // were reached.
    std::vector<uint64_t> counts(sockets_.size(), 0);
    while (!stop_.load(std::memory_order_relaxed)) {
        // The 20 ms timeout bounds how long Stop waits for this loop to notice stop_.
        if (poll(watched.data(), watched.size(), 20) <= 0) {
            continue;
        }
        for (size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            const ssize_t got = recv(watched[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                counts[i] += static_cast<uint64_t>(got);
                received_[i].store(counts[i], std::memory_order_relaxed);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                watched[i].fd = -1;  // ended: poll skips it from now on
                // The release store comes after the count's last store, so a reader that sees
                // ended also sees the final count.
                ended_[i].store(true, std::memory_order_release);
            }
        }
    }
}

uint64_t Readers::TotalBytes() const {
    uint64_t total = 0;
    for (size_t i = 0; i < sockets_.size(); ++i) {
        total += received_[i].load(std::memory_order_relaxed);
    }
    return total;
}

uint64_t Readers::LeastBytes() const {
    uint64_t least = UINT64_MAX;
    for (size_t i = 0; i < sockets_.size(); ++i) {
        least = std::min<uint64_t>(least, received_[i].load(std::memory_order_relaxed));
    }
    // With no clients the result is 0, not UINT64_MAX.
    return sockets_.empty() ? 0 : least;
}

bool Readers::WaitEach(uint64_t bytes, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    // A client whose connection ended short of bytes keeps this waiting until the deadline, and
    // the result is false.
    while (LeastBytes() < bytes) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Readers::Shortfall Readers::AwaitEach(uint64_t bytes, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    Shortfall shortfall = ShortOf(bytes);
    // Returns early once no open client is still short. Clients that ended short cannot catch up
    // and do not delay it.
    while (shortfall.open > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        shortfall = ShortOf(bytes);
    }
    return shortfall;
}

Readers::Shortfall Readers::ShortOf(uint64_t bytes) const {
    Shortfall shortfall;
    for (size_t i = 0; i < sockets_.size(); ++i) {
        // The end first: its count is final once it is seen.
        const bool ended = ended_[i].load(std::memory_order_acquire);
        if (received_[i].load(std::memory_order_relaxed) < bytes) {
            // Clients that have reached bytes count in neither field.
            ++(ended ? shortfall.ended : shortfall.open);
        }
    }
    return shortfall;
}

// chunk_(chunk) sizes the vector. It is then filled with a..z repeating.
Producer::Producer(int fd, size_t chunk) : fd_(fd), chunk_(chunk) {
    for (size_t i = 0; i < chunk; ++i) {
        chunk_[i] = static_cast<uint8_t>('a' + i % 26);
    }
}

Producer::~Producer() { Stop(); }

void Producer::Start() {
    thread_ = std::thread([this] {
        const int flags = fcntl(fd_, F_GETFL);
        // O_NONBLOCK is set on the descriptor itself, so every other user of fd_ sees it as well.
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        size_t offset = 0;  // into the chunk, after a short write
        while (!stop_.load(std::memory_order_relaxed)) {
            const ssize_t taken = write(fd_, chunk_.data() + offset, chunk_.size() - offset);
            if (taken > 0) {
                written_.fetch_add(static_cast<uint64_t>(taken), std::memory_order_relaxed);
                // A short write continues where it stopped. With a 4096-byte chunk, taking 1000
                // moves the offset to 1000, and taking the remaining 3096 brings it back to 0.
                offset = (offset + static_cast<size_t>(taken)) % chunk_.size();
                continue;
            }
            // Any error other than EAGAIN or EINTR ends the thread. Written() then stays at its
            // last value.
            if (taken < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
            pollfd writable{fd_, POLLOUT, 0};
            poll(&writable, 1, 20);
        }
    });
}

void Producer::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

Sender::~Sender() { Stop(); }

void Sender::Start() {
    thread_ = std::thread([this] {
        std::vector<uint8_t> buffer(64 * 1024);
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<uint8_t>('a' + i % 26);  // never the escape byte
        }
        while (!stop_.load(std::memory_order_relaxed)) {
            // A partial send starts the next one at the buffer's start again, so the stream is not
            // one continuous pattern, though every byte is a letter.
            if (send(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
                break;
            }
            pollfd writable{fd_, POLLOUT, 0};
            poll(&writable, 1, 20);
        }
    });
}

void Sender::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace kelmor::bench
