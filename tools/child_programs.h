// Programs the tools start: spawned with the signal handling of a fresh
// process, or run to their end with their output kept.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kelmor::tools {

// argv for exec: pointers into arguments, which must outlive them, and a null.
std::vector<char*> ArgumentPointers(std::vector<std::string>& arguments);

// Starts arguments[0] (a path) with actions applied; the child starts with
// default signal handling and nothing blocked, whatever the caller set. Its
// pid, or -1 when it could not start.
pid_t SpawnWithDefaultSignals(std::vector<std::string> arguments, const posix_spawn_file_actions_t& actions);

// Runs a program (looked up on PATH) to its end; true when it exited 0.
// output: its standard output and error together.
bool RunQuietly(std::vector<std::string> command, std::string& output);

}  // namespace kelmor::tools
