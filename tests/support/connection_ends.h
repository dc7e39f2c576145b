// Counts, while it lives, the connections the socket layer found dead: sends
// that failed (a client gone in the middle of a broadcast) and receives that
// saw the end of one. For the report of a test that makes many.
#pragma once

#include <memory>

namespace kelmor::test {

class ConnectionEndCounter {
public:
    ConnectionEndCounter();
    ~ConnectionEndCounter();
    ConnectionEndCounter(const ConnectionEndCounter&) = delete;
    ConnectionEndCounter& operator=(const ConnectionEndCounter&) = delete;

    int FailedSends() const;
    int EndedReceives() const;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace kelmor::test
