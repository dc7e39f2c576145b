/*
 * Moves the caller into a fresh network namespace and, through ioctls on a datagram socket, brings
 * its loopback interface up and may give it a second address. Any failure is returned as text
 * naming the step and the errno behind it.
 */
#include "loopback_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmor::tools {
namespace {

// It reads errno when called, so it must come right after the call that failed.
std::string Failure(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

std::string ConfigureLoopback(int control, uint32_t extraAddress) {
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that only IFF_UP is added and none are lost.
    if (ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
        return Failure("SIOCGIFFLAGS lo");
    }
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
        return Failure("SIOCSIFFLAGS lo up");
    }
    if (extraAddress == 0) {
        return {};
    }
    ifreq extra{};
    std::strncpy(extra.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&extra.ifr_addr);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(extraAddress);
    if (ioctl(control, SIOCSIFADDR, &extra) != 0) {
        return Failure("SIOCSIFADDR lo:1");
    }
    return {};
}

}  // namespace

std::string EnterLoopbackNamespace(uint32_t extraAddress) {
    // A new namespace starts with loopback down and has no other interfaces.
    if (unshare(CLONE_NEWNET) != 0) {
        return Failure("unshare(CLONE_NEWNET)");
    }
    // Any AF_INET datagram socket serves as the handle for interface ioctls.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return Failure("socket");
    }
    std::string reason = ConfigureLoopback(control, extraAddress);
    close(control);
    return reason;
}

}  // namespace kelmor::tools
