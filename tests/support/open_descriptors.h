// How many descriptors the process has open (on Windows: handles of files,
// devices and sockets), to see that a port gives back everything it took.
#pragma once

#include <cstddef>

namespace kelmor::test {

// The count includes what the counting itself holds open, the same every time.
size_t CountDescriptors();

}  // namespace kelmor::test
