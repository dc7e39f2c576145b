// The stand-in runtime's files on this platform: a port opens its file for
// one request, writes straight through and closes it, so they are plain
// descriptors rather than buffered streams.
#pragma once

#include <cstddef>

namespace kelmor::runtime {

// A descriptor of the file at path, created when missing and emptied, or
// appended to when append is true; -1 when it cannot be opened.
int OpenPlainFile(const char* path, bool append);

// Writes what the file takes of size bytes at once: the count, or -1.
long WriteSomeToFile(int file, const void* data, size_t size);

bool ClosePlainFile(int file);

}  // namespace kelmor::runtime
