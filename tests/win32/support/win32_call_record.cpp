/*
 * Records the file, serial and socket calls, and realloc and free, that go through
 * platform::Win32Calls, by installing a table of wrappers while a Win32CallRecord lives. Each
 * wrapper notes its name, its numeric arguments as 32-bit words and, for some, the bytes it
 * passes. It then asks the record through Note whether the call is to fail. A failing call returns
 * its failure value with the last error set; any other call goes on to the calls behind. The
 * file-static active pointer ties the free wrappers to one record at a time, and ExpectCalls and
 * Win32Call::ToString compare and print the notes.
 */
#include "win32_call_record.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace kelmor::test {
namespace {

// Every wrapper reads it; the recording table is installed only while a record lives, which is
// exactly when it is set.
Win32CallRecord* active = nullptr;

// The calls the record forwards to when a call is not failed.
const platform::Win32Calls& Behind() { return active->behind; }

// Keeps the low 32 bits of a pointer or handle, so on a 64-bit build higher bits are dropped from
// the note.
uint32_t Word(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

// A null pointer is noted as no bytes instead of being read.
std::string Bytes(const void* data, size_t size) {
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

// Notes a call; true when it is to fail, with its error set for the caller.
bool Failing(const char* name, std::vector<uint32_t> args, std::string data = {}, int* error = nullptr) {
    return active->Note(Win32Call{name, std::move(args), std::move(data), std::chrono::steady_clock::now()}, error);
}

HANDLE WINAPI CreateFileA_(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                           DWORD flags, HANDLE model) {
    if (Failing("CreateFileA", {access, share, Word(security), disposition, flags, Word(model)},
                name == nullptr ? "" : name)) {
        return INVALID_HANDLE_VALUE;
    }
    return Behind().createFileA(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI GetCommState_(HANDLE handle, LPDCB line) {
    // The block as handed in: its length field must be set already.
    if (Failing("GetCommState", {Word(handle)}, Bytes(line, sizeof *line))) {
        return FALSE;
    }
    return Behind().getCommState(handle, line);
}

BOOL WINAPI SetCommState_(HANDLE handle, LPDCB line) {
    if (Failing("SetCommState", {Word(handle)}, Bytes(line, sizeof *line))) {
        return FALSE;
    }
    return Behind().setCommState(handle, line);
}

BOOL WINAPI GetCommTimeouts_(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    // Only the handle is noted: the timeouts block is filled in by the call, so its bytes
    // beforehand say nothing.
    if (Failing("GetCommTimeouts", {Word(handle)})) {
        return FALSE;
    }
    return Behind().getCommTimeouts(handle, timeouts);
}

BOOL WINAPI SetCommTimeouts_(HANDLE handle, LPCOMMTIMEOUTS timeouts) {
    if (Failing("SetCommTimeouts", {Word(handle)}, Bytes(timeouts, sizeof *timeouts))) {
        return FALSE;
    }
    return Behind().setCommTimeouts(handle, timeouts);
}

BOOL WINAPI EscapeCommFunction_(HANDLE handle, DWORD function) {
    if (Failing("EscapeCommFunction", {Word(handle), function})) {
        return FALSE;
    }
    return Behind().escapeCommFunction(handle, function);
}

BOOL WINAPI ClearCommError_(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
    // errors and status are results of the call, so they are not noted.
    if (Failing("ClearCommError", {Word(handle)})) {
        return FALSE;
    }
    return Behind().clearCommError(handle, errors, status);
}

BOOL WINAPI ReadFile_(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    // Only the size is noted; the buffer is filled by the call.
    if (Failing("ReadFile", {Word(handle), size, Word(overlapped)})) {
        return FALSE;
    }
    return Behind().readFile(handle, buffer, size, got, overlapped);
}

BOOL WINAPI WriteFile_(HANDLE handle, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (Failing("WriteFile", {Word(handle), size, Word(overlapped)}, Bytes(data, size))) {
        return FALSE;
    }
    return Behind().writeFile(handle, data, size, written, overlapped);
}

BOOL WINAPI CloseHandle_(HANDLE handle) {
    if (Failing("CloseHandle", {Word(handle)})) {
        return FALSE;
    }
    return Behind().closeHandle(handle);
}

int WINAPI WSAStartup_(WORD version, LPWSADATA data) {
    int error = 0;
    // WSAStartup reports its error as its return value rather than as the last error, so Note
    // hands the failure code back here.
    if (Failing("WSAStartup", {version}, {}, &error)) {
        return error;
    }
    return Behind().wsaStartup(version, data);
}

int WINAPI WSAGetLastError_() {
    // Noted but never failed; after a failed recorded call, the caller gets the code Note set as
    // the last error.
    Failing("WSAGetLastError", {});
    return Behind().wsaGetLastError();
}

void WINAPI WSASetLastError_(int error) {
    Failing("WSASetLastError", {static_cast<uint32_t>(error)});
    Behind().wsaSetLastError(error);
}

SOCKET WINAPI socket_(int family, int type, int protocol) {
    if (Failing("socket", {static_cast<uint32_t>(family), static_cast<uint32_t>(type), static_cast<uint32_t>(protocol)})) {
        return INVALID_SOCKET;
    }
    return Behind().socket(family, type, protocol);
}

// The byte-order helpers are noted only, never failed, so they show in the call order.
u_long WINAPI htonl_(u_long value) {
    Failing("htonl", {static_cast<uint32_t>(value)});
    return Behind().htonl(value);
}

u_short WINAPI htons_(u_short value) {
    Failing("htons", {value});
    return Behind().htons(value);
}

int WINAPI bind_(SOCKET socket, const sockaddr* address, int length) {
    // The address goes in as length bytes, so a test can check the family, port and address being
    // bound.
    if (Failing("bind", {socket, static_cast<uint32_t>(length)}, Bytes(address, static_cast<size_t>(length)))) {
        return SOCKET_ERROR;
    }
    return Behind().bind(socket, address, length);
}

int WINAPI listen_(SOCKET socket, int backlog) {
    if (Failing("listen", {socket, static_cast<uint32_t>(backlog)})) {
        return SOCKET_ERROR;
    }
    return Behind().listen(socket, backlog);
}

// The sockets of a set, as bytes of 32-bit handles; "-" for no set.
std::string SetText(const fd_set* set) {
    // Only the fd_count sockets in use, not the whole array.
    return set == nullptr ? "-" : Bytes(set->fd_array, set->fd_count * sizeof(SOCKET));
}

// Noted as (read count, write count, except count, seconds, microseconds),
// a missing set or time limit as all bits set; data: the read set, then
// the write set.
int WINAPI select_(int count, fd_set* readable, fd_set* writable, fd_set* failed, PTIMEVAL limit) {
    // ~0u marks a missing set or limit, so it cannot be confused with an empty set or a zero
    // timeout, both of which note 0.
    const uint32_t none = ~0u;
    const std::vector<uint32_t> args{readable != nullptr ? readable->fd_count : none,
                                     writable != nullptr ? writable->fd_count : none,
                                     failed != nullptr ? failed->fd_count : none,
                                     limit != nullptr ? static_cast<uint32_t>(limit->tv_sec) : none,
                                     limit != nullptr ? static_cast<uint32_t>(limit->tv_usec) : none};
    // The except set is noted only by its count, not as data.
    if (Failing("select", args, SetText(readable) + "|" + SetText(writable))) {
        return SOCKET_ERROR;
    }
    return Behind().select(count, readable, writable, failed, limit);
}

int WINAPI WSAFDIsSet_(SOCKET socket, fd_set* set) {
    // Noted only, never failed.
    Failing("__WSAFDIsSet", {socket});
    return Behind().wsaFdIsSet(socket, set);
}

SOCKET WINAPI accept_(SOCKET listener, sockaddr* address, int* length) {
    if (Failing("accept", {listener, Word(address), Word(length)})) {
        return INVALID_SOCKET;
    }
    return Behind().accept(listener, address, length);
}

int WINAPI recv_(SOCKET socket, char* buffer, int length, int flags) {
    // The buffer is not noted, only its length and flags.
    if (Failing("recv", {socket, static_cast<uint32_t>(length), static_cast<uint32_t>(flags)})) {
        return SOCKET_ERROR;
    }
    return Behind().recv(socket, buffer, length, flags);
}

int WINAPI send_(SOCKET socket, const char* data, int length, int flags) {
    if (Failing("send", {socket, static_cast<uint32_t>(length), static_cast<uint32_t>(flags)},
                Bytes(data, static_cast<size_t>(length)))) {
        return SOCKET_ERROR;
    }
    return Behind().send(socket, data, length, flags);
}

int WINAPI closesocket_(SOCKET socket) {
    if (Failing("closesocket", {socket})) {
        return SOCKET_ERROR;
    }
    return Behind().closesocket(socket);
}

// Noted with the option's value when it is a 32-bit number.
int WINAPI setsockopt_(SOCKET socket, int level, int name, const char* value, int length) {
    uint32_t number = 0;
    // Any other length leaves the value 0, so only the noted length tells such options apart.
    if (value != nullptr && length == sizeof number) {
        std::memcpy(&number, value, sizeof number);
    }
    if (Failing("setsockopt", {socket, static_cast<uint32_t>(level), static_cast<uint32_t>(name), number,
                               static_cast<uint32_t>(length)})) {
        return SOCKET_ERROR;
    }
    return Behind().setsockopt(socket, level, name, value, length);
}

int WINAPI ioctlsocket_(SOCKET socket, long command, u_long* argument) {
    // The argument is read before the call, so a mode passed in (such as FIONBIO's) shows, but an
    // answer written back does not.
    if (Failing("ioctlsocket", {socket, static_cast<uint32_t>(command), argument != nullptr ? *argument : ~0u})) {
        return SOCKET_ERROR;
    }
    return Behind().ioctlsocket(socket, command, argument);
}

void* realloc_(void* block, size_t bytes) {
    if (Failing("realloc", {Word(block), static_cast<uint32_t>(bytes)})) {
        return nullptr;
    }
    return Behind().realloc(block, bytes);
}

void free_(void* block) {
    Failing("free", {Word(block)});  // noted only: free cannot fail
    Behind().free(block);
}

// Filled by position, so the order must match the fields of platform::Win32Calls.
constexpr platform::Win32Calls kRecording = {
    &CreateFileA_, &GetCommState_, &SetCommState_,  &GetCommTimeouts_, &SetCommTimeouts_, &EscapeCommFunction_,
    &ClearCommError_, &ReadFile_,  &WriteFile_,     &CloseHandle_,     &WSAStartup_,      &WSAGetLastError_,
    &WSASetLastError_, &socket_,   &htonl_,         &htons_,           &bind_,            &listen_,
    &select_,      &WSAFDIsSet_,   &accept_,        &recv_,            &send_,            &closesocket_,
    &setsockopt_,  &ioctlsocket_,  &realloc_,        &free_,
};

}  // namespace

// Arguments above 0xFFFF print in hex and smaller ones in decimal, and data shows only its length:
// name, args (3, 70000) and 5 bytes print as name(3, 0x11170, 5 bytes).
std::string Win32Call::ToString() const {
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); ++i) {
        char number[16];
        std::snprintf(number, sizeof number, args[i] > 0xFFFF ? "0x%x" : "%u", args[i]);
        text += (i == 0 ? "" : ", ") + std::string(number);
    }
    if (!data.empty()) {
        text += args.empty() ? "" : ", ";
        text += std::to_string(data.size()) + " bytes";
    }
    return text + ")";
}

void ExpectCalls(const std::vector<Win32Call>& calls, const std::vector<ExpectedCall>& expected) {
    // The counts must match before any pair is compared; ASSERT_EQ returns from this function on a
    // mismatch.
    ASSERT_EQ(calls.size(), expected.size()) << Listing(calls);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, expected[i].name) << "call " << i << " of\n" << Listing(calls);
        EXPECT_EQ(calls[i].args, expected[i].args) << calls[i].ToString() << ", call " << i << " of\n"
                                                    << Listing(calls);
        // An empty expected data means the bytes are not checked.
        if (!expected[i].data.empty()) {
            EXPECT_EQ(calls[i].data, expected[i].data) << calls[i].ToString();
        }
    }
}

// The record keeps its own copy of the table for UseWin32Calls to point at; active is set first,
// so the first recorded call finds its record.
Win32CallRecord::Win32CallRecord() : recording_(kRecording) {
    active = this;
    platform::UseWin32Calls(&recording_);
}

Win32CallRecord::~Win32CallRecord() {
    // The table comes out before active is cleared, so no wrapper runs without a record.
    platform::UseWin32Calls(nullptr);
    active = nullptr;
}

// False lets the call through. When NoteCall fails the call, the failure code becomes the thread's
// last error and is also handed back through error when a caller such as WSAStartup asks for it.
bool Win32CallRecord::Note(Win32Call call, int* error) {
    int failure = 0;
    if (!NoteCall(std::move(call), &failure)) {
        return false;
    }
    ::SetLastError(static_cast<DWORD>(failure));  // also what WSAGetLastError reports
    if (error != nullptr) {
        *error = failure;
    }
    return true;
}

}  // namespace kelmor::test
