/*
 * Checks what the serial peer and the file ports received. Each byte read is fed once, in order,
 * to that port's RecordStream. Any non-empty problem it returns becomes a broken promise in the
 * report.
 */
#include "soak.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelmor::soak {

void Soak::ReadPeer() {
    char buffer[8192];
    // Reads until read returns no more bytes, so one call takes everything waiting on the peer.
    for (ssize_t got; (got = read(peer_, buffer, sizeof buffer)) > 0;) {
        const char* data = buffer;
        size_t size = static_cast<size_t>(got);
        if (!serialGreeted_) {
            // Only the first byte of the first read is the greeting; it is dropped before the rest
            // is fed.
            if (buffer[0] != '\0') {
                report_.Break("the serial peer gets one NUL byte, then every write", "P2", Now(),
                              "the first byte was " + std::to_string(static_cast<uint8_t>(buffer[0])));
            }
            serialGreeted_ = true;
            ++data;
            --size;
        }
        if (const std::string problem = serial_->Feed(data, size); !problem.empty()) {
            report_.Break("no byte lost or reordered on the serial line", "P2", Now(), problem);
        }
    }
}

void Soak::CheckFiles() {
    for (auto& [port, stream] : files_) {
        // The file is reopened on each check and read from the saved offset. A file that cannot be
        // opened yet is tried again next time.
        const int fd = open(filePaths_[port].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char buffer[65536];
        uint64_t& offset = fileOffsets_[port];
        for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0;) {
            offset += static_cast<uint64_t>(got);
            if (const std::string problem = stream.Feed(buffer, static_cast<size_t>(got)); !problem.empty()) {
                report_.Break("no line lost or reordered on file ports", port, Now(), problem);
            }
        }
        close(fd);
    }
}

}  // namespace kelmor::soak
