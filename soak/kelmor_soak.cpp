// kelmor-soak: runs kelmor-host (or kelmor-host.exe under Wine) for minutes
// under everything at once, in the network namespace it is started in, and
// judges it: a steady controller load (the host's --load) with injected
// runtime failures, a serial peer, file ports, and TCP clients of every kind
// coming and going. One row a minute, then a verdict; exit 0 only when every
// promise held. scripts/soak builds and starts it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "soak.h"

namespace kelmor::soak {
namespace {

constexpr const char* kUsage =
    "usage: kelmor-soak --root DIR --work DIR [--minutes N] [--wine]\n"
    "Runs kelmor-host under a steady controller load and every kind of TCP client for N minutes\n"
    "(default 10) in a network namespace of its own, prints one row a minute and a verdict;\n"
    "exit 0 when every promise held, 1 when one broke, 2 when the run could not start.\n"
    "scripts/soak builds the product and starts it.\n";

// The options, or the exit status: 0 after --help, 2 for anything it does not know.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == "--minutes" && valued) {
            options.minutes = std::atof(argv[++i]);
        } else if (option == "--wine") {
            options.wine = true;
        } else if (option == "--root" && valued) {
            options.root = argv[++i];
        } else if (option == "--work" && valued) {
            options.work = argv[++i];
        } else {
            std::fputs(kUsage, option == "--help" ? stdout : stderr);
            return option == "--help" ? 0 : 2;
        }
    }
    if (options.root.empty() || options.work.empty() || !(options.minutes > 0)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return std::nullopt;
}

}  // namespace
}  // namespace kelmor::soak

int main(int argc, char** argv) {
    kelmor::soak::Options options;
    if (const std::optional<int> status = kelmor::soak::ParseOptions(argc, argv, options)) {
        return *status;
    }
    return kelmor::soak::Soak(options).Run();
}
