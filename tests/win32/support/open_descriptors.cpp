#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cwchar>

#include "open_descriptors.h"

namespace kelmor::test {
namespace {

// Files, devices and sockets (the socket driver's files): what a descriptor
// is on Linux. Threads, events and the like that the C++ and socket runtimes
// make once and keep are not counted.
bool IsFile(HANDLE handle) {
    alignas(PUBLIC_OBJECT_TYPE_INFORMATION) char buffer[256];
    ULONG length = 0;
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) != 0) {
        return false;
    }
    const UNICODE_STRING& type = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer)->TypeName;
    return type.Length == 4 * sizeof(wchar_t) && std::wcsncmp(type.Buffer, L"File", 4) == 0;
}

}  // namespace

// Wine answers GetProcessHandleCount with 0, so every handle value a process
// of this size can hold is asked after; handles are multiples of 4.
size_t CountDescriptors() {
    constexpr std::uintptr_t kHighestHandle = 0x10000;
    size_t count = 0;
    for (std::uintptr_t value = 4; value < kHighestHandle; value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        count += GetHandleInformation(handle, &flags) && IsFile(handle) ? 1 : 0;
    }
    return count;
}

}  // namespace kelmor::test
