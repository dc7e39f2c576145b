#include "file_platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace kelmor::runtime {

// Binary, so that a file port gets the very bytes written to it (text mode
// would make each line feed a CR LF).
int OpenPlainFile(const char* path, bool append) {
    const int how = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (append ? _O_APPEND : _O_TRUNC);
    return _open(path, how, _S_IREAD | _S_IWRITE);
}

long WriteSomeToFile(int file, const void* data, size_t size) {
    return _write(file, data, static_cast<unsigned>(std::min<size_t>(size, INT_MAX)));
}

bool ClosePlainFile(int file) { return _close(file) == 0; }

}  // namespace kelmor::runtime
