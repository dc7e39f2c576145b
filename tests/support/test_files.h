// Whole files in and out, for tests that hand programs and ports their files.
#pragma once

#include <string>

namespace kelmor::test {

// Empty when the file cannot be read.
std::string ReadWholeFile(const std::string& path);

// Writes text, byte for byte, to a file of this test program's own named after
// name (see PrivateTempPath); its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace kelmor::test
