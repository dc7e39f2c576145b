/*
 * Keeps the table of real Win32 and Windows Sockets calls and an atomic pointer to the table in
 * use. Win32() reads that pointer on each call, and UseWin32Calls swaps it, with null restoring
 * the real table. The release store and acquire load let another thread see a table filled in
 * before the swap.
 */
#include "win32_calls.h"

#include <atomic>
#include <cstdlib>

namespace kelmor::platform {
namespace {

// Plain functions, so the C runtime's heap fits the table's realloc and free pointer types.
void* ResizeBlock(void* block, std::size_t bytes) { return std::realloc(block, bytes); }
void FreeBlock(void* block) { std::free(block); }

// Filled in by position, so the order must match the members of Win32Calls.
const Win32Calls kSystemCalls = {
    &::CreateFileA,     &::GetCommState,       &::SetCommState, &::GetCommTimeouts, &::SetCommTimeouts,
    &::EscapeCommFunction, &::ClearCommError,  &::ReadFile,     &::WriteFile,       &::CloseHandle,
    &::WSAStartup,      &::WSAGetLastError,    &::WSASetLastError, &::socket,       &::htonl,
    &::htons,           &::bind,               &::listen,       &::select,          &::__WSAFDIsSet,
    &::accept,          &::recv,               &::send,         &::closesocket,     &::setsockopt,
    &::ioctlsocket,     &ResizeBlock,          &FreeBlock,
};

std::atomic<const Win32Calls*> activeCalls{&kSystemCalls};

}  // namespace

const Win32Calls& SystemWin32Calls() { return kSystemCalls; }

void UseWin32Calls(const Win32Calls* calls) {
    activeCalls.store(calls != nullptr ? calls : &kSystemCalls, std::memory_order_release);
}

const Win32Calls& Win32() { return *activeCalls.load(std::memory_order_acquire); }

}  // namespace kelmor::platform
