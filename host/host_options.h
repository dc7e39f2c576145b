// Command line of kelmor-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel.h"
#include "runtime/packet.h"

namespace kelmor::host {

struct PortMapping {
    std::string port;  // "P0".."P8"
    std::string text;  // the device text
};

struct ComPath {
    int number;        // 1..4
    std::string path;  // the line behind "COMn:"
};

struct PortFunction {
    std::string port;
    int32_t code;
};

struct InjectOption {
    runtime::Injection injection;
    std::string port;  // the task's port or number; empty for every task
};

// --load RATE[:PORTS].
struct LoadOption {
    double rate;
    std::vector<std::string> telnetPorts;
};

// --stream PORT:KIND[:SIZE[:WINDOW]].
struct StreamOption {
    std::string port;
    uint8_t code;  // F_WRITE or F_READ
    uint16_t size;
    int window;
};

struct Options {
    std::vector<std::string> registryFiles;
    std::vector<PortMapping> maps;
    std::optional<std::string> wait;
    std::optional<std::string> listen;
    std::optional<std::string> maxClients;
    std::vector<int> tasks{31, 188, 189, 190, 191, 192, 193, 194, 195};
    std::string library;  // empty: libkelmor.so next to the host
    std::vector<ComPath> comPaths;
    std::optional<double> durationSeconds;
    std::vector<std::string> consoles;   // ports with a controller console
    std::optional<std::string> attach;   // port tied to standard input and output
    std::optional<std::string> script;
    std::optional<LoadOption> load;
    std::vector<StreamOption> streams;
    std::vector<PortFunction> functions;
    std::vector<InjectOption> injects;
    bool check = false;
    bool logJson = false;
    bool demo = false;
    bool help = false;
    bool version = false;
};

// Parses argv; on a mistake returns nothing and says why in error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

extern const char* const kUsage;

}  // namespace kelmor::host
