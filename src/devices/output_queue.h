// Output that a TCP client has not taken yet, oldest first.
#pragma once

#include <cstdint>

// One block of the general-purpose heap that grows as needed up to kLimit.
// Plain data with no destructor, so the client table that holds it can move
// it with realloc; Release gives the block back.
struct OutputQueue {
    // Room for sixteen of the largest writes (65535 bytes): a client that
    // reads is waited for once it has 256 KiB queued, and the rest is its
    // slack; a client that cannot keep up with a burst overflows it and is
    // dropped rather than piling up the burst.
    static constexpr uint32_t kLimit = 1024 * 1024;

    uint8_t* bytes = nullptr;
    uint32_t capacity = 0;
    uint32_t start = 0;  // where the oldest byte not taken yet is
    uint32_t size = 0;

    bool Empty() const { return size == 0; }
    const uint8_t* Front() const { return bytes + start; }

    // How many bytes the block grows by when length bytes are appended: 0
    // when they fit in it already.
    uint32_t GrowthFor(uint32_t length) const;
    // Adds data at the end; false, and nothing added, when the queue would
    // then hold more than kLimit bytes or no memory could be had.
    bool Append(const uint8_t* data, uint32_t length);
    // Forgets the oldest length bytes, which the client took.
    void Consume(uint32_t length);
    void Release();
};
