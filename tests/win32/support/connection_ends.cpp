// The Windows socket layer calls Windows Sockets directly, with no table a
// test could put watching calls into, so nothing is counted here.
#include "connection_ends.h"

namespace kelmor::test {

struct ConnectionEndCounter::Watch {};

ConnectionEndCounter::ConnectionEndCounter() = default;
ConnectionEndCounter::~ConnectionEndCounter() = default;

int ConnectionEndCounter::FailedSends() const { return -1; }

int ConnectionEndCounter::EndedReceives() const { return -1; }

}  // namespace kelmor::test
