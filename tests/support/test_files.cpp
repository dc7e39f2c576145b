/*
 * Reads a whole file into a string in binary mode, and writes text byte for byte to a private
 * temporary path, returning that path.
 */
#include "test_files.h"

#include <fstream>
#include <sstream>

#include "harness.h"

namespace kelmor::test {

std::string ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Streaming the file's buffer copies every byte unchanged, so a file that could not be opened
    // yields an empty string.
    text << file.rdbuf();
    return text.str();
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
    const std::string path = PrivateTempPath(name);
    // The unnamed stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace kelmor::test
