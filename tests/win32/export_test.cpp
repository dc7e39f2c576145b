// kelmor.dll as the controller host sees it: one export, IdentifyMyself,
// undecorated, and a task entry inside the library itself.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "task/identify.h"
#include "windows_process.h"

namespace kelmor::test {
namespace {

// Walks the loaded image's headers with the 32-bit layout: the DOS header's e_lfanew leads to the
// NT headers, whose export directory entry locates the export table. A module without an export
// directory yields an empty list.
std::vector<std::string> ExportNames(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::vector<std::string> names;
    if (directory.Size == 0) {
        return names;
    }
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    // More functions than names would mean an export that can be reached only by ordinal.
    EXPECT_EQ(exports->NumberOfFunctions, exports->NumberOfNames) << "an export without a name";
    const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        // Each name entry is an offset from the module base to a null-terminated name.
        names.emplace_back(reinterpret_cast<const char*>(base + nameOffsets[i]));
    }
    return names;
}

class ExportTest : public KernelTest {};

TEST_F(ExportTest, TheLibrarysOnlyExportIsIdentifyMyselfAndItHandsOverItsOwnEntry) {
    HMODULE library = LoadLibraryA((ProgramFolder() + "kelmor.dll").c_str());
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    // The names are compared exactly, so a decorated form of the name fails this check.
    EXPECT_EQ(ExportNames(library), std::vector<std::string>{"IdentifyMyself"});

    using Identify = int32_t (*)(IdentifyRecord*);
    auto identify = reinterpret_cast<Identify>(reinterpret_cast<void*>(GetProcAddress(library, "IdentifyMyself")));
    ASSERT_NE(identify, nullptr);
    // Both buffers start filled with 0xA5, so any byte the call leaves alone still reads 0xA5 in
    // the checks below.
    alignas(4) uint8_t descriptor[48];
    std::memset(descriptor, 0xA5, sizeof descriptor);
    alignas(4) uint8_t record[8];
    std::memset(record, 0xA5, sizeof record);
    const uint32_t descriptorAddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(descriptor));
    // Bytes 4 to 7 of the record carry the descriptor's address as 32 bits, and the call fills the
    // descriptor through that address.
    std::memcpy(record + 4, &descriptorAddress, 4);

    ASSERT_EQ(identify(reinterpret_cast<IdentifyRecord*>(record)), 1);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0xA5);
    uint32_t entry = 0;
    std::memcpy(&entry, descriptor, 4);
    HMODULE owner = nullptr;
    // The lookup by address leaves the reference count unchanged, so the FreeLibrary at the end is
    // the only release owed.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<const char*>(static_cast<uintptr_t>(entry)), &owner));
    EXPECT_EQ(owner, library) << "the task entry lies in kelmor.dll";
    EXPECT_EQ(std::memcmp(descriptor + 16, "DCCS", 4), 0);
    EXPECT_EQ(descriptor[43], 10);
    // These neighbours of the written bytes keep the fill, which shows the call's writes stayed
    // within their fields.
    EXPECT_EQ(descriptor[4], 0xA5);
    EXPECT_EQ(descriptor[42], 0xA5);
    EXPECT_EQ(descriptor[44], 0xA5);
    FreeLibrary(library);
}

}  // namespace
}  // namespace kelmor::test
