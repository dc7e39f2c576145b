// The controller runtime operations, as the port library calls them.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_platform.h"
#include "file_platform.h"
#include "kernel_impl.h"

using kelmor::runtime::CurrentTask;
using kelmor::runtime::Delivery;
using kelmor::runtime::Kernel;
using kelmor::runtime::KernelEvent;
using kelmor::runtime::Op;
using kelmor::runtime::Task;

namespace {

// Prefixed to each key rt_read_config_value looks up, so the config store is searched by the full
// machine path.
constexpr const char* kMachinePrefix = "HKEY_LOCAL_MACHINE\\";

// Every operation reaches the one kernel's inside through this.
Kernel::Impl& K() { return Kernel::Get().impl(); }

// The event carries the calling thread's task, or kNoTask for a thread that is none.
void Emit(KernelEvent::Kind kind, std::string text) { K().Emit({kind, CurrentTask(), std::move(text)}); }

// rt_send_packet calls this for SEND_REPLY alone, so only answers are counted; actual goes to
// bytesWritten for F_WRITE, to bytesRead for F_READ, and nowhere for other request codes.
void CountAnswer(kelmor::runtime::PortTraffic& traffic, const Packet& answer) {
    ++traffic.requests;
    if (answer.request == F_WRITE) {
        traffic.bytesWritten += answer.actual;
    } else if (answer.request == F_READ) {
        traffic.bytesRead += answer.actual;
    }
}

// The first size - 1 characters of text, ended by a zero.
void LeavePartBehind(const std::string& text, char* buffer, uint32_t size) {
    // A zero size leaves the buffer untouched, since there is no room even for the ending zero.
    if (size == 0) {
        return;
    }
    // For example, a 10-character text in a 4-byte buffer copies 3 characters and puts the zero at
    // buffer[3].
    const size_t part = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), part);
    buffer[part] = '\0';
}

}  // namespace

extern "C" {

int32_t rt_task_attach(const char* taskName) {
    // An injection fails the call before any lookup; a thread that is no task gets kFailed.
    if (K().Intercept(Op::TaskAttach)) {
        return kelmor::runtime::kInjected;
    }
    {
        std::lock_guard lock(K().mutex);
        Task* task = K().FindTask(CurrentTask());
        if (task == nullptr) {
            return kelmor::runtime::kFailed;
        }
        // The name is copied into the task's string, so the caller's text need not outlive the
        // call.
        task->name = taskName;
    }
    // Emitted outside the kernel lock, so the event sink runs without holding it.
    Emit(KernelEvent::Kind::TaskAttached, taskName);
    return 0;
}

// Called from a signal handler: no locks, no allocation.
int32_t rt_fault_filter(const char* taskName, FaultInfo* faultInfo, FaultInfo* platformFault) {
    auto& k = K();
    // The call is counted straight into the atomic counters with no injection applied; row 256
    // totals every task.
    k.calls[256][static_cast<int>(Op::FaultFilter)].fetch_add(1);
    const int task = CurrentTask();
    // A thread that is no task (kNoTask, -1) is counted in the total only.
    if (task >= 0) {
        k.calls[task][static_cast<int>(Op::FaultFilter)].fetch_add(1);
    }
    kelmor::runtime::CopyFault(*faultInfo, *platformFault);
    // fetch_add gives each fault its own slot even when several threads fault at once; past
    // kFaultSlots (64) faults still raise faultCount but are not recorded.
    const int slot = k.faultCount.fetch_add(1);
    if (slot < kelmor::runtime::kFaultSlots) {
        k.faultTask[slot] = task;
        k.faultSignal[slot] = kelmor::runtime::FaultCode(*platformFault);
        // Only the pointer is stored, as nothing may be allocated here.
        k.faultName[slot] = taskName;
    }
    // Slot 0 is the first fault since faultCount was last zero; it gets firstVerdict unless that
    // is kSameVerdict. For example, firstVerdict 0 and verdict 1 pass the first fault on and
    // handle each later one.
    return slot == 0 && k.firstVerdict != kelmor::runtime::kSameVerdict ? k.firstVerdict.load() : k.verdict.load();
}

int32_t rt_fault_handler(const char* taskName, FaultInfo* faultInfo) {
    // The call is counted and any injection applied, but the result is always 0.
    K().Intercept(Op::FaultHandler);
    // The code comes from the FaultInfo the caller passes: a signal number on POSIX, an exception
    // code on Windows.
    const int code = kelmor::runtime::FaultCode(*faultInfo);
    {
        std::lock_guard lock(K().mutex);
        K().handledFaults.push_back({CurrentTask(), code, taskName});
    }
    Emit(KernelEvent::Kind::FaultHandled,
         std::string(taskName) + " fault handled (" + kelmor::runtime::DescribeFault(code) + ")");
    return 0;
}

// Only which == 0, the calling task itself, is accepted. The task is marked ended and its deletes
// counted, so deleting twice shows as 2.
int32_t rt_task_delete(int32_t which) {
    if (K().Intercept(Op::TaskDelete)) {
        return kelmor::runtime::kInjected;
    }
    if (which != 0) {
        return kelmor::runtime::kFailed;
    }
    {
        std::lock_guard lock(K().mutex);
        Task* task = K().FindTask(CurrentTask());
        if (task == nullptr) {
            return kelmor::runtime::kFailed;
        }
        ++task->deletes;
        task->ended = true;
        // Wakes every thread waiting on taskEnded for some task to end.
        K().taskEnded.notify_all();
    }
    Emit(KernelEvent::Kind::TaskDeleted, "deleted");
    return 0;
}

void* rt_global_block(int32_t block) {
    if (K().Intercept(Op::GlobalBlock)) {
        return nullptr;
    }
    // The system block is shared by all tasks and taken without the lock. The task block is the
    // calling task's own 64 bytes. Any other block number, or a thread that is no task, gets null.
    if (block == kSystemBlock) {
        return K().systemBlock.data();
    }
    if (block == kTaskBlock) {
        std::lock_guard lock(K().mutex);
        Task* task = K().FindTask(CurrentTask());
        return task == nullptr ? nullptr : task->block.data();
    }
    return nullptr;
}

int32_t rt_receive_packet(int32_t zero, int32_t wait, Packet** packet, uint32_t* replyHandle, uint32_t* ignored1,
                          uint32_t* ignored2) {
    if (K().Intercept(Op::ReceivePacket)) {
        return kelmor::runtime::kInjected;
    }
    // Once this check passes, ignored1 and ignored2 are always set to 0.
    if (zero != 0) {
        return kelmor::runtime::kBadArgument;
    }
    *ignored1 = 0;
    *ignored2 = 0;
    std::unique_lock lock(K().mutex);
    Task* task = K().FindTask(CurrentTask());
    if (task == nullptr) {
        return kelmor::runtime::kFailed;
    }
    // Every wait value is kept for ReceiveWaits, 0 and negative ones included.
    task->receiveWaits.insert(wait);
    // Only a positive wait blocks, for at most that many milliseconds; 0 or a negative wait just
    // looks at the queue.
    if (wait > 0) {
        // The predicate copes with spurious wakes, and with a packet queued before the wait began.
        task->arrived.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !task->queue.empty(); });
    }
    if (task->queue.empty()) {
        return kelmor::runtime::kNoPacket;
    }
    const Delivery delivery = task->queue.front();
    task->queue.pop_front();
    // The packet is the receiver's now. Marked not queued, it is again accepted by rt_send_packet
    // and rt_delete_packet.
    K().packets[delivery.packet] = false;
    *packet = delivery.packet;
    *replyHandle = delivery.replyHandle;
    return 0;
}

int32_t rt_send_packet(Packet* packet, uint8_t destination, int32_t zero, int32_t mode, uintptr_t token) {
    // The packet must be live and not queued. SEND_NEW needs token to be the packet's own address.
    // SEND_REPLY needs token to be a reply handle whose requester is destination.
    if (K().Intercept(Op::SendPacket)) {
        return kelmor::runtime::kInjected;
    }
    if (zero != 0) {
        return kelmor::runtime::kBadArgument;
    }
    std::unique_lock lock(K().mutex);
    auto live = K().packets.find(packet);
    if (live == K().packets.end() || live->second) {
        return kelmor::runtime::kFailed;  // not a packet the caller holds
    }
    Task* receiver = nullptr;
    if (mode == SEND_NEW) {
        if (token != reinterpret_cast<uintptr_t>(packet)) {
            return kelmor::runtime::kFailed;
        }
        receiver = K().FindTask(destination);
    } else if (mode == SEND_REPLY) {
        auto handle = K().replyHandles.find(static_cast<uint32_t>(token));
        if (handle == K().replyHandles.end()) {
            return kelmor::runtime::kFailed;  // answered twice, or never asked
        }
        if (handle->second != destination) {
            return kelmor::runtime::kFailed;  // an answer goes only to the task that asked
        }
        // The handle is spent only when the answer can be delivered; a reply to an ended task
        // fails and leaves the handle in place.
        receiver = K().FindTask(handle->second);
        if (receiver != nullptr && !receiver->ended) {
            K().replyHandles.erase(handle);
        }
    } else {
        return kelmor::runtime::kFailed;
    }
    // SEND_NEW to an unknown or ended task fails here too, and the packet stays the sender's.
    if (receiver == nullptr || receiver->ended) {
        return kelmor::runtime::kFailed;
    }
    // Marked queued while still locked, so nobody can send or delete it again until the receiver
    // takes it.
    live->second = true;
    // Only answers count toward the sending task's traffic.
    if (Task* sender = K().FindTask(CurrentTask()); sender != nullptr && mode == SEND_REPLY) {
        CountAnswer(sender->traffic, *packet);
    }
    receiver->queue.push_back({packet, 0, CurrentTask()});
    // Woken after the lock is let go, so the receiver does not wake only to
    // wait for it again. Tasks live until the kernel's reset.
    lock.unlock();
    receiver->arrived.notify_all();
    return 0;
}

int32_t rt_delete_packet(Packet* packet) {
    // Only a packet the caller holds can be deleted; a queued or unknown one gives kFailed and is
    // left alone.
    if (K().Intercept(Op::DeletePacket)) {
        return kelmor::runtime::kInjected;
    }
    std::lock_guard lock(K().mutex);
    auto live = K().packets.find(packet);
    if (live == K().packets.end() || live->second) {
        return kelmor::runtime::kFailed;
    }
    K().packets.erase(live);
    delete packet;
    return 0;
}

int32_t rt_alloc(uint32_t size, int32_t zero, uint32_t* ignored, void** address) {
    if (K().Intercept(Op::Alloc)) {
        return kelmor::runtime::kInjected;
    }
    if (zero != 0) {
        return kelmor::runtime::kBadArgument;
    }
    *ignored = 0;
    // A size of 0 still gets a distinct 1-byte block so the address can be tracked and freed,
    // while the recorded size stays 0.
    void* buffer = std::malloc(size == 0 ? 1 : size);
    if (buffer == nullptr) {
        return kelmor::runtime::kFailed;
    }
    std::lock_guard lock(K().mutex);
    // Recorded so that rt_free accepts only addresses handed out here.
    K().buffers[buffer] = size;
    *address = buffer;
    return 0;
}

int32_t rt_free(void* address) {
    if (K().Intercept(Op::Free)) {
        return kelmor::runtime::kInjected;
    }
    std::lock_guard lock(K().mutex);
    // An unknown or already freed address gives kFailed without touching memory.
    auto live = K().buffers.find(address);
    if (live == K().buffers.end()) {
        return kelmor::runtime::kFailed;
    }
    std::free(address);
    K().buffers.erase(live);
    return 0;
}

int32_t rt_announce_service(int32_t service, const char* text, int32_t one, int32_t tcpPort) {
    if (K().Intercept(Op::AnnounceService)) {
        return kelmor::runtime::kInjected;
    }
    {
        std::lock_guard lock(K().mutex);
        // one and tcpPort are stored as given, unchecked, along with the calling task.
        K().announcements.push_back({CurrentTask(), service, text, one, tcpPort});
    }
    Emit(KernelEvent::Kind::Announcement, "service " + std::to_string(service) + " \"" + text + "\" on TCP port " +
                                              std::to_string(tcpPort));
    return 0;
}

int32_t rt_create_packet(int32_t zero, Packet** packet, int32_t zero2, uint8_t request) {
    if (K().Intercept(Op::CreatePacket)) {
        return kelmor::runtime::kInjected;
    }
    // Both zero arguments must be 0. The new packet is zeroed apart from link and request, and
    // starts held by its creator, not queued.
    if (zero != 0 || zero2 != 0) {
        return kelmor::runtime::kBadArgument;
    }
    auto* made = new Packet{};
    // The kernel chains its packets through link; a new one comes with it
    // set, so a sender that must clear it is seen to do so.
    made->link = kelmor::runtime::kFreshLink;
    made->request = request;
    std::lock_guard lock(K().mutex);
    K().packets[made] = false;
    *packet = made;
    return 0;
}

int32_t rt_assert(const char* file, int32_t line, int32_t zero, int32_t value, const char* text) {
    // The call is counted even when zero is not 0, but then nothing is recorded; an injection does
    // not change the result.
    K().Intercept(Op::Assert);
    if (zero != 0) {
        return kelmor::runtime::kBadArgument;  // not reported
    }
    {
        std::lock_guard lock(K().mutex);
        K().asserts.push_back({CurrentTask(), file, line, value, text});
    }
    Emit(KernelEvent::Kind::Assert, std::string(text) + " failed at " + file + ":" + std::to_string(line));
    return 0;
}

int32_t rt_read_config_value(const char* key, const char* valueName, char* buffer, uint32_t size) {
    // Counted by value name before Intercept, so failed and injected reads still show in
    // ConfigReads.
    K().CountConfigRead(valueName);
    const bool injected = K().Intercept(Op::ReadConfigValue);
    // The value is looked up even when an injection fails the call, so a failure on purpose can
    // still leave a partial text, as a real one does.
    auto value = K().config.Get(std::string(kMachinePrefix) + key, valueName);
    const bool isText = value && value->isText;
    // A registry read that fails may have filled the buffer already: a text
    // too long for it, or a failure on purpose, leaves as much as fits.
    if (isText && (injected || value->text.size() + 1 > size)) {
        // For example, a 9-character text with an 8-byte buffer leaves 7 characters and a zero,
        // then returns kMoreData.
        LeavePartBehind(value->text, buffer, size);
        return injected ? kelmor::runtime::kInjected : kelmor::runtime::kMoreData;
    }
    // The checks go in this order: injection, then a missing value (kNotFound), then a value that
    // is not text (kWrongType).
    if (injected) {
        return kelmor::runtime::kInjected;
    }
    if (!value) {
        return kelmor::runtime::kNotFound;
    }
    if (!isText) {
        return kelmor::runtime::kWrongType;
    }
    // Fits: the check above ensured size holds the text plus its ending zero.
    std::memcpy(buffer, value->text.c_str(), value->text.size() + 1);
    return 0;
}

namespace {

// False when the file took fewer than size bytes.
bool WriteWhole(int file, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // Loops because a write may take fewer bytes than asked; 0 counts as failure, so the loop
    // cannot spin forever.
    while (size > 0) {
        const long written = kelmor::runtime::WriteSomeToFile(file, bytes, size);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// Modes "w" and "a", as the port library uses them. A handle is the
// descriptor plus one, so that 0 stays "no file".
RtFile rt_file_open(const char* path, const char* mode) {
    if (K().Intercept(Op::FileOpen)) {
        return 0;
    }
    const bool append = std::strcmp(mode, "a") == 0;
    // Any mode other than exactly "w" or "a" gives file 0 without touching the file system.
    const int file = append || std::strcmp(mode, "w") == 0 ? kelmor::runtime::OpenPlainFile(path, append) : -1;
    if (file < 0) {
        return 0;
    }
    // For example, descriptor 3 becomes handle 4; 0 never comes out, as a failed open gives -1 and
    // returns early.
    const RtFile handle = kelmor::runtime::FileHandleOf(file);
    std::lock_guard lock(K().mutex);
    // Kept so that write and close accept only handles opened here.
    K().files.insert(handle);
    return handle;
}

int32_t rt_file_write(const void* data, uint16_t size, uint32_t count, RtFile file) {
    if (K().Intercept(Op::FileWrite)) {
        return kelmor::runtime::kInjected;
    }
    {
        std::lock_guard lock(K().mutex);
        // The lock is let go before writing, so the write does not hold the kernel lock.
        if (K().files.count(file) == 0) {
            return kelmor::runtime::kFailed;
        }
    }
    // The byte count is widened to size_t before multiplying, so 65535 × 70000 does not overflow
    // 32 bits.
    return WriteWhole(kelmor::runtime::DescriptorOf(file), data, size_t{size} * count) ? 0 : kelmor::runtime::kFailed;
}

int32_t rt_file_close(RtFile file) {
    if (K().Intercept(Op::FileClose)) {
        return kelmor::runtime::kInjected;
    }
    {
        std::lock_guard lock(K().mutex);
        // The handle is forgotten before closing, so even after a failed close a second close
        // gives kFailed.
        if (K().files.erase(file) == 0) {
            return kelmor::runtime::kFailed;
        }
    }
    return kelmor::runtime::ClosePlainFile(kelmor::runtime::DescriptorOf(file)) ? 0 : kelmor::runtime::kFailed;
}

int32_t rt_console_printf(const char* format, ...) {
    if (K().Intercept(Op::ConsolePrintf)) {
        return kelmor::runtime::kInjected;
    }
    va_list args;
    va_start(args, format);
    va_list measure;
    // The list is copied because measuring uses it up; the second pass formats from the untouched
    // original.
    va_copy(measure, args);
    // Measures the formatted length without writing anything; a negative result (an encoding
    // error) gives empty text.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        // size + 1 lets vsnprintf write its ending zero into the string's own terminator slot.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    {
        std::lock_guard lock(K().mutex);
        // All console output builds up here for ConsoleText, in call order across tasks.
        K().console += text;
    }
    Emit(KernelEvent::Kind::Console, text);
    return 0;
}

int32_t rt_var_get_element(void* table, int32_t index, void** element) {
    if (K().Intercept(Op::VarGetElement)) {
        return kelmor::runtime::kInjected;
    }
    std::lock_guard lock(K().mutex);
    auto* known = K().portSetup.get();
    // Only the table the kernel made is accepted, with index 0 to 8; any other pointer or index
    // gives kFailed and leaves *element untouched.
    if (known == nullptr || table != known || index < 0 || index >= kelmor::runtime::kPortSetupElements) {
        return kelmor::runtime::kFailed;
    }
    *element = known->elements[index].data();
    return 0;
}

}  // extern "C"
