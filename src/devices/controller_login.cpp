/*
 * Provides two controller-facing pieces for a terminal port. The first is the name of a port's
 * configured function, read through the runtime from the system block's port setup table. The
 * second is the login notice packet sent to the controller's login task. Both read raw fields of
 * runtime blocks at fixed offsets through ReadAt.
 */
#include "devices/controller_login.h"

#include <cstring>

#include "runtime/runtime.h"

namespace {

// Port-function names, by code; 0 and everything past the end have none.
constexpr const char* kPortFunctionNames[] = {
    nullptr,
    "None",
    "Teach Pendant",
    "Console/SMON",
    "Floppy",
    "Floppy",
    "Zorva (handy) file",
    "Sensor interface",
    "Host Com",
    "Printer",
    "QRB",
    "CRT",
    "factory terminal",
    "TP DEMO DISPLAY",
    "Current Position",
    "Dev port",
    "PMC device",
    "Modem",
    "PPP",
    "Modem/PPP",
    "TRQB protocol driver",
    "TRQB protocol driver",
};
// The table has 22 entries, so codes 1 to 21 have a name.
constexpr int32_t kPortFunctionCount = sizeof kPortFunctionNames / sizeof kPortFunctionNames[0];
constexpr const char* kUnknownFunction = "Unknown";

// The notice's fields are the controller's; they say one login, of a kind
// it knows by 23, with no deadline of its own (the largest signed value).
constexpr uint32_t kNoticeLink = 0;
constexpr int32_t kNoticeStatus = 0;
constexpr int32_t kNoticeLogins = 1;
constexpr uint16_t kNoticeKind = 23;
constexpr int32_t kNoticeNoDeadline = 0x7FFFFFFF;

template <typename T>
T ReadAt(const void* block, int32_t offset) {
    T value;
    // memcpy reads the field without relying on its alignment or its type at that address.
    std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof value);
    return value;
}

}  // namespace

const char* PortFunctionName(int32_t portDigit) {
    void* table = ReadAt<void*>(rt_global_block(kSystemBlock), kPortSetupOffset);
    void* element = nullptr;
    if (table == nullptr || rt_var_get_element(table, portDigit, &element) != 0) {
        return kUnknownFunction;
    }
    const auto code = ReadAt<int32_t>(element, kPortFunctionOffset);
    // Code 0 is the null slot, and negative or too-large codes would index outside the table.
    if (code <= 0 || code >= kPortFunctionCount) {
        return kUnknownFunction;
    }
    return kPortFunctionNames[code];
}

int32_t SendLoginNotice() {
    Packet* notice = nullptr;
    // When creation fails there is no packet to fill or give back, so the creation status is
    // returned as it is.
    if (const int32_t created = rt_create_packet(0, &notice, 0, F_LOGIN_NOTICE); created != 0) {
        return created;
    }
    notice->link = kNoticeLink;
    notice->status = kNoticeStatus;
    notice->param2 = kNoticeNoDeadline;
    notice->param1 = kNoticeLogins;
    notice->actual = kNoticeKind;
    notice->param3 = ReadAt<int32_t>(rt_global_block(kSystemBlock), kLoginWordOffset);
    const int32_t sent = rt_send_packet(notice, kLoginNoticeTask, 0, SEND_NEW, reinterpret_cast<uintptr_t>(notice));
    // A successful send leaves the packet alone here. A failed send deletes the packet, and a
    // failed deletion asserts.
    if (sent != 0 && rt_delete_packet(notice) != 0) {
        rt_assert(__FILE__, __LINE__, 0, 0, "assert(!stat)");
    }
    return sent;
}
