// A byte stream that must be a run of consecutive load records of one port,
// whole and in order, as a file, the serial line or a terminal client sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelmor::tools {

class RecordStream {
public:
    // first: the record the stream must start with; 0 when any may.
    explicit RecordStream(std::string port, uint64_t first = 0) : port_(std::move(port)), required_(first) {}
    // Empty, or what is wrong with the bytes; after a wrong one the stream
    // stops checking.
    std::string Feed(const char* data, size_t size);
    uint64_t First() const { return first_; }
    uint64_t Last() const { return last_; }
    uint64_t Bytes() const { return bytes_; }
    uint64_t BurstBytes() const { return burstBytes_; }  // of Bytes, those in burst records

private:
    std::string port_;
    uint64_t required_;
    std::string buffer_;
    uint64_t first_ = 0;
    uint64_t last_ = 0;
    uint64_t bytes_ = 0;  // in whole records checked
    uint64_t burstBytes_ = 0;
    bool broken_ = false;
};

}  // namespace kelmor::tools
