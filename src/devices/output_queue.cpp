/*
 * Keeps pending bytes in one heap block as the window from start to start+size. The window is
 * moved to the front before growing, so the block grows only when the bytes themselves no longer
 * fit.
 */
#include "devices/output_queue.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace {

constexpr uint32_t kFirstCapacity = 4096;

}  // namespace

uint32_t OutputQueue::GrowthFor(uint32_t length) const {
    if (size + length <= capacity) {
        return 0;
    }
    // For example, with capacity 4096, size 4000 and length 200, max(4200, 8192, 4096) is 8192, so
    // growth is 4096; an empty queue first grows to 4096.
    return std::min(kLimit, std::max({size + length, 2 * capacity, kFirstCapacity})) - capacity;
}

bool OutputQueue::Append(const uint8_t* data, uint32_t length) {
    if (length == 0) {
        return true;
    }
    // Written as kLimit - size so that the check itself cannot overflow.
    if (length > kLimit - size) {
        return false;
    }
    // memmove is used because the old and new ranges may overlap. With start at 0 afterwards,
    // GrowthFor's test on size alone is exact.
    if (start + size + length > capacity && start > 0) {
        std::memmove(bytes, bytes + start, size);
        start = 0;
    }
    if (const uint32_t growth = GrowthFor(length); growth > 0) {
        const uint32_t grown = capacity + growth;
        void* block = kelmor::platform::ResizeHeapBlock(bytes, grown);
        if (block == nullptr) {
            return false;
        }
        bytes = static_cast<uint8_t*>(block);
        capacity = grown;
    }
    std::memcpy(bytes + start + size, data, length);
    size += length;
    return true;
}

void OutputQueue::Consume(uint32_t length) {
    start += length;
    size -= length;
    if (size == 0) {
        // length must not exceed size. Going back to the front when the queue is empty saves a
        // later memmove.
        start = 0;
    }
}

void OutputQueue::Release() {
    if (bytes != nullptr) {
        kelmor::platform::FreeHeapBlock(bytes);
    }
    *this = OutputQueue();
}
