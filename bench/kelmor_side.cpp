/*
 * Runs port tasks inside this process on the runtime's kernel and drives them as the controller
 * would. Session resets the kernel, attaches the calling thread as controller task 1 and starts a
 * sink that counts login notices. It then starts port, echo or bare tasks, and when destroyed it
 * dismounts each started task before detaching and resetting again. The bare tasks read file-scope
 * state (bareClients, barePath) that is set just before their task starts, so only one bare port
 * can run at a time. RequestStream keeps a fixed set of packets cycling between task 1 and one
 * port task from a thread of its own, counting answers and bytes and, while timing is on, each
 * round trip.
 */
#include "kelmor_side.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bare_loop.h"
#include "kernel.h"
#include "runtime/runtime.h"
#include "task/port_task.h"

namespace kelmor::bench {
namespace {

using runtime::Kernel;

constexpr const char* kPortMapKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorva\\Zorva Robotics Veltrane V6.20\\Port Map";
// Dismount waits at most this long for a task to end and then goes on whether or not it did.
constexpr std::chrono::milliseconds kDismountLimit{5000};

void Nothing() {}
void NothingToWrite(const Packet&) {}

// Both handlers do nothing, so the loop answers each request without any work.
void EchoEntry() { AnswerUntilDismount(&NothingToWrite, &Nothing); }

// What the one bare port works on; set before its task starts.
std::vector<int> bareClients;
std::string barePath;

// Sends until the whole packet has gone to a client, since send may take fewer bytes. On error or
// a closed socket (taken <= 0) it moves to the next client, and MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE.
void SendToEveryClient(const Packet& write) {
    for (int client : bareClients) {
        for (size_t sent = 0; sent < write.length;) {
            const ssize_t taken = send(client, write.buffer + sent, write.length - sent, MSG_NOSIGNAL);
            if (taken <= 0) {
                break;
            }
            sent += static_cast<size_t>(taken);
        }
    }
}

// Like the file port, it reports nothing that fails.
void AppendToFile(const Packet& write) {
    // Opening and closing on each write means every F_WRITE pays the full open, append and close
    // cost.
    const int fd = open(barePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, write.buffer, write.length);
        close(fd);
    }
}

void BareOutputEntry() {
    AnswerUntilDismount(&SendToEveryClient, &Nothing);
    // Once dismounted, the task closes the sockets it owns and clears the list, so a later
    // StartBareOutput starts empty.
    for (int client : bareClients) {
        close(client);
    }
    bareClients.clear();
}

void BareFileEntry() { AnswerUntilDismount(&AppendToFile, &Nothing); }

void Release(Packet* packet) { Kernel::Get().ReleaseRequest(packet); }

}  // namespace

// Reset comes first so no task or announcement from an earlier session remains. The login sink's
// lambda captures this, and the destructor resets the kernel before the Session goes away.
Session::Session() {
    Kernel& kernel = Kernel::Get();
    kernel.Reset();
    kernel.SetEventSink([](const runtime::KernelEvent&) {});
    kernel.AttachThread(kControllerTask, "bench");
    kernel.StartSink(kLoginNoticeTask, "logins", [this](const Packet&, int) { ++logins_; });
}

// Dismounts first, then detaches the controller thread, then resets the kernel.
Session::~Session() {
    for (uint8_t task : started_) {
        Dismount(task);
    }
    Kernel::Get().DetachThread();
    Kernel::Get().Reset();
}

void Session::Map(const std::string& port, const std::string& text) {
    Kernel::Get().Config().SetText(kPortMapKey, port, text);
}

void Session::StartPort(uint8_t task) {
    // Recorded before starting, so the destructor dismounts the task; Dismount skips tasks that
    // have already ended.
    started_.push_back(task);
    Kernel::Get().StartTask(task, &PortTaskEntry);
}

void Session::StartEcho(uint8_t task) {
    started_.push_back(task);
    Kernel::Get().StartTask(task, &EchoEntry);
}

void Session::StartBareOutput(uint8_t task, std::vector<int> clients) {
    bareClients = std::move(clients);
    started_.push_back(task);
    Kernel::Get().StartTask(task, &BareOutputEntry);
}

void Session::StartBareFile(uint8_t task, const std::string& path) {
    barePath = path;
    // Removed first because the task only appends, so the file holds this run's writes alone.
    unlink(path.c_str());
    started_.push_back(task);
    Kernel::Get().StartTask(task, &BareFileEntry);
}

uint16_t Session::TcpPort(uint8_t task, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // do-while checks the announcements at least once even with a zero limit, then polls every 5
    // ms.
    do {
        for (const runtime::Announcement& announcement : Kernel::Get().Announcements()) {
            if (announcement.task == task) {
                return static_cast<uint16_t>(announcement.tcpPort);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return 0;
}

bool Session::WaitLogins(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // logins_ is raised on the sink task's thread, so it is atomic and polled here every
    // millisecond.
    while (logins_.load() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Null when the kernel gives no packet. The pattern runs 'A' to 'Z' and repeats, so 30 bytes read
// "ABC...ZABCD". The length is set only for a size above 0; size 0 serves F_DISMOUNT.
Packet* Session::MakePacket(uint8_t request, size_t size) {
    Packet* packet = Kernel::Get().NewRequest(request, {}, size);
    if (packet != nullptr && size > 0) {
        for (size_t i = 0; i < size; ++i) {
            packet->buffer[i] = static_cast<uint8_t>('A' + i % 26);
        }
        packet->length = static_cast<uint16_t>(size);
    }
    return packet;
}

// True only when the kernel's Request returns 0.
bool Session::Queue(uint8_t task, Packet* packet) { return Kernel::Get().Request(kControllerTask, task, packet) == 0; }

Packet* Session::Await(std::chrono::milliseconds limit) {
    auto delivery = Kernel::Get().Await(kControllerTask, limit);
    return delivery ? delivery->packet : nullptr;
}

void Session::Dismount(uint8_t task) {
    if (Kernel::Get().TaskEnded(task)) {
        return;
    }
    Packet* dismount = MakePacket(F_DISMOUNT, 0);
    // A dismount that cannot be queued is given back to the kernel with Release.
    if (dismount != nullptr && !Queue(task, dismount)) {
        Release(dismount);
    }
    Kernel::Get().WaitTaskEnded(task, kDismountLimit);
}

RequestStream::RequestStream(uint8_t task, uint8_t request, size_t size, int window)
    : task_(task), request_(request) {
    // Nulls from MakePacket are skipped, so fewer than window packets may circulate. All packets
    // share one size, so the first one's length serves for all of them.
    for (int i = 0; i < window; ++i) {
        if (Packet* packet = Session::MakePacket(request, size)) {
            packets_.push_back(packet);
        }
    }
    length_ = packets_.empty() ? 0 : packets_.front()->length;
    queuedAt_.resize(packets_.size());
}

RequestStream::~RequestStream() { Stop(); }

void RequestStream::Start() {
    thread_ = std::thread([this] { Run(); });
}

void RequestStream::Run() {
    for (Packet* packet : packets_) {
        inFlight_ += Queue(packet) ? 1 : 0;
    }
    // Each answer is queued again as the same packet; a failed requeue takes it out of inFlight_.
    // The 100 ms wait means stop_ is noticed within about that long.
    while (!stop_.load(std::memory_order_relaxed) && inFlight_ > 0) {
        if (Packet* answer = Session::Await(std::chrono::milliseconds(100))) {
            TakeAnswer(answer);
            inFlight_ -= Queue(answer) ? 0 : 1;
        }
    }
    TakeBack();
}

bool RequestStream::Queue(Packet* packet) {
    // The length is restored and actual reset to 0 before each queueing, so the next answer's
    // actual counts that request alone.
    packet->length = length_;
    packet->actual = 0;
    if (const size_t place = PlaceOf(packet); place < packets_.size()) {
        queuedAt_[place] = Clock::now();
    }
    return Session::Queue(task_, packet);
}

void RequestStream::TakeAnswer(Packet* answer) {
    const auto now = Clock::now();
    answered_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(answer->actual, std::memory_order_relaxed);
    const size_t place = PlaceOf(answer);
    // Packets outside packets_ (PlaceOf gives their count) are counted in answered_ and bytes_ but
    // not timed.
    if (timing_.load(std::memory_order_relaxed) && place < packets_.size()) {
        answerMs_.push_back(std::chrono::duration<double, std::milli>(now - queuedAt_[place]).count());
    }
}

size_t RequestStream::PlaceOf(const Packet* packet) const {
    return static_cast<size_t>(std::find(packets_.begin(), packets_.end(), packet) - packets_.begin());
}

// Queued writes come back before long, even those a reader's pace holds.
void RequestStream::TakeBack() {
    // For reads the deadline is now, so the loop does not run and whatever is still in flight
    // stays in Unanswered.
    const auto wait = request_ == F_READ ? std::chrono::seconds(0) : std::chrono::seconds(5);
    const auto deadline = Clock::now() + wait;
    while (inFlight_ > 0 && Clock::now() < deadline) {
        if (Packet* answer = Session::Await(std::chrono::milliseconds(50))) {
            TakeAnswer(answer);
            --inFlight_;
        }
    }
}

// After the join, joinable is false, so a second call, such as the destructor's after an explicit
// Stop, only sets the flag.
void RequestStream::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace kelmor::bench
