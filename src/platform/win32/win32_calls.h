// The Win32 and Windows Sockets calls behind this platform folder, kept in
// one table so that a test can watch each call with its arguments, or make
// any of them fail, without touching the code that makes them. A call costs
// one indirect call more than a direct one.
#pragma once

#include <winsock.h>  // includes <windows.h>

#include <cstddef>

namespace kelmor::platform {

struct Win32Calls {
    // Communications ports.
    decltype(&::CreateFileA) createFileA;
    decltype(&::GetCommState) getCommState;
    decltype(&::SetCommState) setCommState;
    decltype(&::GetCommTimeouts) getCommTimeouts;
    decltype(&::SetCommTimeouts) setCommTimeouts;
    decltype(&::EscapeCommFunction) escapeCommFunction;
    decltype(&::ClearCommError) clearCommError;
    decltype(&::ReadFile) readFile;
    decltype(&::WriteFile) writeFile;
    decltype(&::CloseHandle) closeHandle;
    // Windows Sockets 1.1.
    decltype(&::WSAStartup) wsaStartup;
    decltype(&::WSAGetLastError) wsaGetLastError;
    decltype(&::WSASetLastError) wsaSetLastError;
    decltype(&::socket) socket;
    decltype(&::htonl) htonl;
    decltype(&::htons) htons;
    decltype(&::bind) bind;
    decltype(&::listen) listen;
    decltype(&::select) select;
    decltype(&::__WSAFDIsSet) wsaFdIsSet;
    decltype(&::accept) accept;
    decltype(&::recv) recv;
    decltype(&::send) send;
    decltype(&::closesocket) closesocket;
    decltype(&::setsockopt) setsockopt;
    decltype(&::ioctlsocket) ioctlsocket;
    // The general-purpose heap, for the client table and its output queues.
    void* (*realloc)(void* block, std::size_t bytes);
    void (*free)(void* block);
};

// The table of the real calls.
const Win32Calls& SystemWin32Calls();

// Makes this folder use calls from now on, on every thread; null puts the
// real table back. The table must outlive its use.
void UseWin32Calls(const Win32Calls* calls);

// The table in use.
const Win32Calls& Win32();

}  // namespace kelmor::platform
