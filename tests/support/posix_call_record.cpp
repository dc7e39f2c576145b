/*
 * Builds a table of socket-layer calls whose entries note each call in the active PosixCallRecord
 * and then either fail it or pass it on to the record's `behind` table. When no record is active,
 * calls go to the system's table. The record installs this table when it is constructed and
 * removes it when it is destroyed. The atomic `active` pointer is how the entries find the record,
 * so its ordering with the table switch decides which calls get noted.
 */
#include "posix_call_record.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kelmor::test {
namespace {

std::atomic<PosixCallRecord*> active{nullptr};

// Addresses are noted as integers so that they fit in the numeric argument list next to
// descriptors and sizes.
int64_t Address(const void* pointer) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)); }

// A null pointer is noted as no data, so a call that is handed no address or buffer still gets
// noted without reading through the pointer.
std::string Bytes(const void* data, size_t size) {
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// Notes a call; true when it is to fail, errno then set to its error (also
// given in *error). A call made while the record goes away is not noted.
bool Failing(const char* name, std::vector<int64_t> args, std::string data = {}, int* error = nullptr) {
    // The acquire load pairs with the release store in the constructor, so an entry that sees the
    // record also sees it fully built.
    PosixCallRecord* record = active.load(std::memory_order_acquire);
    int failure = 0;
    if (record == nullptr ||
        !record->Note(PosixCall{name, std::move(args), std::move(data), std::chrono::steady_clock::now()}, &failure)) {
        return false;
    }
    // errno is set before the wrapper returns its failure value, so the caller reads the same
    // error that was noted for the call.
    errno = failure;
    if (error != nullptr) {
        *error = failure;
    }
    return true;
}

// Falls back to the system's table when no record is active, for example for a call that enters an
// entry after the destructor has cleared `active`.
const platform::SocketCalls& Behind() {
    PosixCallRecord* record = active.load(std::memory_order_acquire);
    return record != nullptr ? record->behind : platform::SystemSocketCalls();
}

int32_t Startup(uint16_t version) {
    int error = 0;
    if (Failing("startup", {version}, {}, &error)) {
        return error;
    }
    return Behind().startup(version);
}

int Socket(int domain, int type, int protocol) {
    if (Failing("socket", {domain, type, protocol})) {
        return -1;
    }
    return Behind().socket(domain, type, protocol);
}

// Noted with the option's value when it is an int.
int SetSocketOption(int fd, int level, int name, const void* value, socklen_t length) {
    // number stays 0 unless the option is exactly int-sized, so a struct option such as a timeval
    // is noted as 0 together with its true length.
    int number = 0;
    if (value != nullptr && length == sizeof number) {
        std::memcpy(&number, value, sizeof number);
    }
    if (Failing("setsockopt", {fd, level, name, number, length})) {
        return -1;
    }
    return Behind().setsockopt(fd, level, name, value, length);
}

int Bind(int fd, const sockaddr* address, socklen_t length) {
    if (Failing("bind", {fd, length}, Bytes(address, length))) {
        return -1;
    }
    return Behind().bind(fd, address, length);
}

int Listen(int fd, int backlog) {
    if (Failing("listen", {fd, backlog})) {
        return -1;
    }
    return Behind().listen(fd, backlog);
}

int Dup3(int from, int to, int flags) {
    if (Failing("dup3", {from, to, flags})) {
        return -1;
    }
    return Behind().dup3(from, to, flags);
}

// Noted as (count, time limit); data: the descriptors, as ints.
int Poll(pollfd* fds, nfds_t count, int timeoutMilliseconds) {
    // The descriptors' raw bytes are concatenated in order, so watching three descriptors gives 3
    // * sizeof(int) bytes of data.
    std::string watched;
    for (nfds_t i = 0; i < count; ++i) {
        watched += Bytes(&fds[i].fd, sizeof fds[i].fd);
    }
    if (Failing("poll", {static_cast<int64_t>(count), timeoutMilliseconds}, std::move(watched))) {
        return -1;
    }
    return Behind().poll(fds, count, timeoutMilliseconds);
}

int Accept(int fd, sockaddr* address, socklen_t* length, int flags) {
    // Only the addresses of the output buffers are noted, because the call itself fills them.
    if (Failing("accept4", {fd, Address(address), Address(length), flags})) {
        return -1;
    }
    return Behind().accept4(fd, address, length, flags);
}

ssize_t Receive(int fd, void* buffer, size_t length, int flags) {
    // Only the length is noted, since the buffer holds nothing meaningful until the call returns.
    if (Failing("recv", {fd, static_cast<int64_t>(length), flags})) {
        return -1;
    }
    return Behind().recv(fd, buffer, length, flags);
}

ssize_t Send(int fd, const void* data, size_t length, int flags) {
    if (Failing("send", {fd, static_cast<int64_t>(length), flags}, Bytes(data, length))) {
        return -1;
    }
    return Behind().send(fd, data, length, flags);
}

int Close(int fd) {
    if (Failing("close", {fd})) {
        return -1;
    }
    return Behind().close(fd);
}

void* Realloc(void* block, size_t bytes) {
    if (Failing("realloc", {Address(block), static_cast<int64_t>(bytes)})) {
        return nullptr;
    }
    return Behind().realloc(block, bytes);
}

void Free(void* block) {
    // The result of Failing is ignored here, so free always reaches the table behind, even when a
    // failure was set up for it.
    Failing("free", {Address(block)});  // noted only: free cannot fail
    Behind().free(block);
}

int GetDescriptorLimit(rlimit* limit) {
    if (Failing("getDescriptorLimit", {})) {
        return -1;
    }
    return Behind().getDescriptorLimit(limit);
}

// Aggregate initialisation is positional, so this order must match the member order of
// platform::SocketCalls.
constexpr platform::SocketCalls kRecording = {
    &Startup, &Socket,  &SetSocketOption, &Bind,  &Listen,  &Dup3,    &Poll,
    &Accept,  &Receive, &Send,            &Close, &Realloc, &Free,    &GetDescriptorLimit,
};

}  // namespace

// Example: name "send", args {7, 5, 0} and 5 bytes of data give "send(7, 5, 0, 5 bytes)". With no
// args, the same data gives "send(5 bytes)".
std::string PosixCall::ToString() const {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(args[i]);
    }
    if (!data.empty()) {
        text += args.empty() ? "" : ", ";
        text += std::to_string(data.size()) + " bytes";
    }
    return text + ")";
}

// `active` is published before the table is installed, so the first call through the table already
// finds this record.
PosixCallRecord::PosixCallRecord() : recording_(kRecording) {
    active.store(this, std::memory_order_release);
    platform::UseSocketCalls(&recording_);
}

// The table is removed first, so new calls go straight to the system's. A call already inside an
// entry then finds `active` null and passes on without being noted.
PosixCallRecord::~PosixCallRecord() {
    platform::UseSocketCalls(nullptr);
    active.store(nullptr, std::memory_order_release);
}

}  // namespace kelmor::test
