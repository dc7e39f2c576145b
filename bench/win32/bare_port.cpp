// The least a port task can do, as a Windows port library: what the Wine
// figures of kelmor-bench measure kelmor.dll against, loaded and run by
// kelmor-host.exe the same way. Each task answers every request at once and
// otherwise waits in the kernel 24 ms at a time, as a port task does when
// idle; what it does for an F_WRITE depends on its port's device text:
//   "TCP:"      listens on 127.0.0.1, the first free port from 9100, takes
//               clients in while idle (greeting each with one byte, so a
//               client knows it is served) and sends each write once to
//               every client, blocking, before it answers;
//   a path      opens the file for appending, writes, closes, answers;
//   otherwise   nothing: the bare round trip, and the bare idle wait.
#include <winsock2.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bare_loop.h"
#include "runtime/runtime.h"
#include "task/identify.h"

namespace {

constexpr const char* kPortMapKey = "SOFTWARE\\Zorva\\Zorva Robotics Veltrane V6.20\\Port Map";
constexpr uint8_t kFirstPortTask = 188;  // P1; P0 is task 31
constexpr uint8_t kP0Task = 31;
constexpr unsigned short kFirstTcpPort = 9100;
constexpr unsigned short kLastTcpPort = 9199;
constexpr char kGreeting = '+';

enum class Kind { Echo, Output, File };

struct BarePort {
    Kind kind = Kind::Echo;
    char path[64] = {};
    SOCKET listener = INVALID_SOCKET;
    std::vector<SOCKET> clients;
};

uint8_t OwnTask() { return *static_cast<uint8_t*>(rt_global_block(kTaskBlock)); }

void ReadDeviceText(char (&text)[64]) {
    const uint8_t task = OwnTask();
    const int digit = task == kP0Task ? 0 : task - kFirstPortTask + 1;
    const char name[] = {'P', static_cast<char>('0' + digit), '\0'};
    if (rt_read_config_value(kPortMapKey, name, text, sizeof text) != 0) {
        text[0] = '\0';
    }
}

bool Listen(BarePort& port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    port.listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (unsigned short number = kFirstTcpPort; number <= kLastTcpPort; ++number) {
        address.sin_port = htons(number);
        if (bind(port.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(port.listener, SOMAXCONN) == 0) {
            u_long nonBlocking = 1;
            ioctlsocket(port.listener, FIONBIO, &nonBlocking);
            rt_console_printf("[BARE] Ready for connections at %d\n", number);
            return true;
        }
    }
    return false;
}

void TakeClientsIn(BarePort& port) {
    for (SOCKET client; (client = accept(port.listener, nullptr, nullptr)) != INVALID_SOCKET;) {
        u_long blocking = 0;
        ioctlsocket(client, FIONBIO, &blocking);  // an accepted socket inherits the listener's mode
        send(client, &kGreeting, 1, 0);
        port.clients.push_back(client);
    }
}

void SendToEveryClient(BarePort& port, const Packet& write) {
    for (SOCKET client : port.clients) {
        for (int sent = 0; sent < write.length;) {
            const int taken = send(client, reinterpret_cast<const char*>(write.buffer) + sent, write.length - sent, 0);
            if (taken <= 0) {
                break;
            }
            sent += taken;
        }
    }
}

void AppendToFile(const BarePort& port, const Packet& write) {
    const RtFile file = rt_file_open(port.path, "a");
    if (file != 0) {
        rt_file_write(write.buffer, write.length, 1, file);
        rt_file_close(file);
    }
}

void Serve(BarePort& port) {
    const auto write = [&port](const Packet& packet) {
        if (port.kind == Kind::Output) {
            SendToEveryClient(port, packet);
        } else if (port.kind == Kind::File) {
            AppendToFile(port, packet);
        }
    };
    kelmor::bench::AnswerUntilDismount(write, [&port] {
        if (port.kind == Kind::Output) {
            TakeClientsIn(port);
        }
    });
}

void BarePortEntry() {
    rt_task_attach("bare");
    BarePort port;
    char text[64] = {};
    ReadDeviceText(text);
    if (_stricmp(text, "TCP:") == 0) {
        port.kind = Listen(port) ? Kind::Output : Kind::Echo;
    } else if (text[0] != '\0' && _stricmp(text, "NUL:") != 0) {
        port.kind = Kind::File;
        std::strcpy(port.path, text);
    }
    Serve(port);
    for (SOCKET client : port.clients) {
        closesocket(client);
    }
    if (port.listener != INVALID_SOCKET) {
        closesocket(port.listener);
    }
    rt_task_delete(0);
}

}  // namespace

extern "C" int32_t IdentifyMyself(IdentifyRecord* pIdentify) {
    pIdentify->identified = 1;
    pIdentify->descriptor->entry = &BarePortEntry;
    pIdentify->descriptor->tag = kDescriptorTag;
    pIdentify->descriptor->setting = kDescriptorSetting;
    return 1;
}
