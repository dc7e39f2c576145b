// The Windows tests get their network of their own from the program that
// starts Wine for them (wine_private_network.sh), which says so in the
// environment.
#include <cstdlib>
#include <string>

#include "private_network.h"

namespace kelmor::test {

const std::string& PrivateNetworkUnavailable() {
    static const std::string reason =
        std::getenv("KELMOR_PRIVATE_NETWORK") != nullptr
            ? ""
            : "not started by tests/win32/wine_private_network.sh, so not in a network of its own";
    return reason;
}

}  // namespace kelmor::test
