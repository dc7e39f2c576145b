/*
 * Maps the kernel's fault calls onto POSIX signals. A fault code is the signal number itself,
 * raised on the calling thread. It is read back from the siginfo_t record and copied, along with
 * its ucontext_t, into the caller's FaultInfo.
 */
#include "fault_platform.h"

#include <pthread.h>

#include <csignal>
#include <cstring>
#include <ucontext.h>

namespace kelmor::runtime {

void RaiseFault(int code) { pthread_kill(pthread_self(), code); }

int RaisedFaultCode(int signal) { return signal; }

int FaultCode(const FaultInfo& platformFault) { return static_cast<const siginfo_t*>(platformFault.record)->si_signo; }

void CopyFault(FaultInfo& into, const FaultInfo& platformFault) {
    std::memcpy(into.record, platformFault.record, sizeof(siginfo_t));
    std::memcpy(into.context, platformFault.context, sizeof(ucontext_t));
}

std::string DescribeFault(int code) { return "signal " + std::to_string(code) + " " + strsignal(code); }

}  // namespace kelmor::runtime
