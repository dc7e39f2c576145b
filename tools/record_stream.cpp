/*
 * Checks a byte stream as whole CRLF-ended load records: each must parse, carry the number due,
 * and equal the record rebuilt for this port. Bytes after the last CRLF wait in buffer_ for the
 * next Feed; the first problem marks the stream broken for good.
 */
#include "record_stream.h"

#include "load_record.h"

namespace kelmor::tools {

std::string RecordStream::Feed(const char* data, size_t size) {
    if (broken_) {
        return {};
    }
    buffer_.append(data, size);
    std::string problem;
    size_t start = 0;
    // start moves past each record checked and the loop stops at the first problem.
    for (size_t end; problem.empty() && (end = buffer_.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string_view record(buffer_.data() + start, end + 2 - start);
        const auto head = host::ReadRecordHead(record);
        // After an accepted record the next must follow it; before one, required_ decides, and 0
        // allows any: starting at 57, the next must be 58.
        const uint64_t expected = last_ != 0 ? last_ + 1 : required_;
        if (!head) {
            problem = "bytes that are no record after record " + std::to_string(last_);
        } else if (expected != 0 && head->number != expected) {
            problem = "record " + std::to_string(head->number) + " where " + std::to_string(expected) + " was due";
        } else if (record != host::LoadRecord(port_, head->number, head->size)) {
            problem = "record " + std::to_string(head->number) + " garbled";
        } else {
            first_ = first_ == 0 ? head->number : first_;
            last_ = head->number;
            bytes_ += record.size();
            burstBytes_ += head->size == host::RecordSize::Burst ? record.size() : 0;
        }
    }
    // What is left is at most one unfinished record.
    buffer_.erase(0, start);
    // More than kLargestWrite bytes with no CRLF cannot still become a record.
    if (problem.empty() && buffer_.size() > host::kLargestWrite) {
        problem = "no record end after record " + std::to_string(last_);
    }
    broken_ = !problem.empty();
    return problem;
}

}  // namespace kelmor::tools
