// The loop of a bare port task, the same in-process on Linux and in the
// Windows bare library: each request is answered at once, an F_WRITE after
// write(packet) did its work; otherwise the task waits in the kernel 24 ms at
// a time, as a port task does when idle, and calls idle() after each wait
// that brought nothing. Returns once the dismount is answered.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"

namespace kelmor::bench {

inline constexpr int32_t kBareIdleWait = 24;  // as long as a port task's idle wait

template <typename Write, typename Idle>
void AnswerUntilDismount(Write write, Idle idle) {
    for (;;) {
        Packet* packet = nullptr;
        uint32_t handle = 0;
        uint32_t ignored1 = 0;
        uint32_t ignored2 = 0;
        if (rt_receive_packet(0, kBareIdleWait, &packet, &handle, &ignored1, &ignored2) != 0) {
            idle();
            continue;
        }
        if (packet->request == F_WRITE) {
            write(*packet);
            packet->actual = packet->length;
        }
        packet->status = 0;
        const bool last = packet->request == F_DISMOUNT;
        rt_send_packet(packet, packet->replyTo, 0, SEND_REPLY, handle);
        if (last) {
            return;
        }
    }
}

}  // namespace kelmor::bench
