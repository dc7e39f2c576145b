/*
 * Starts child programs two ways: posix_spawn with the signal state reset, or fork and execvp with
 * both output streams read through one pipe until the child ends. Both build their argv with
 * ArgumentPointers, whose pointers last only as long as the strings they point into.
 */
#include "child_programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelmor::tools {

// The strings must not be resized or destroyed while the pointers are in use; the null at the end
// is what exec expects.
std::vector<char*> ArgumentPointers(std::vector<std::string>& arguments) {
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

pid_t SpawnWithDefaultSignals(std::vector<std::string> arguments, const posix_spawn_file_actions_t& actions) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags posix_spawn ignores the mask and default set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = ArgumentPointers(arguments);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path; arguments is held by value, so
    // its strings outlive the call.
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    return pid;
}

bool RunQuietly(std::vector<std::string> command, std::string& output) {
    int out[2];
    // O_CLOEXEC keeps the pipe's own ends out of the exec'd program; the copies that dup2 makes on
    // 1 and 2 stay open in it.
    if (pipe2(out, O_CLOEXEC) != 0) {
        return false;
    }
    std::vector<char*> arguments = ArgumentPointers(command);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(arguments[0], arguments.data());
        // Only reached when execvp fails; 127 then makes RunQuietly return false.
        _exit(127);
    }
    // The parent's write end must close, or read never sees end of file and the loop never stops.
    close(out[1]);
    output.clear();
    char buffer[4096];
    // All output is read before waitpid, so a child with a lot of output never blocks on a full
    // pipe.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kelmor::tools
