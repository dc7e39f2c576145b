#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "harness.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "task/port_task.h"

namespace kelmor::test {
namespace {

using runtime::InjectAction;
using runtime::Injection;
using runtime::Op;

constexpr uint8_t kTask = 188;

// Set in a death test's child: each call of the fault filter is written to
// standard error, the one record that outlives a default action.
std::atomic<bool> reportFilterCalls{false};

using FaultFilter = int32_t (*)(const char*, FaultInfo*, FaultInfo*);
const auto runtimeFaultFilter = reinterpret_cast<FaultFilter>(dlsym(RTLD_NEXT, "rt_fault_filter"));

class PortTaskTest : public KernelTest {
protected:
    void InjectFault(Op op, uint32_t nth, InjectAction action = InjectAction::RaiseSignal, int signo = SIGSEGV) {
        Injection injection{op, nth};
        injection.task = kTask;
        injection.action = action;
        injection.signal = signo;
        Kernel().Inject(injection);
    }

    void ExpectHandledFault(int signo) {
        ASSERT_TRUE(Kernel().WaitTaskEnded(kTask, kAnswerLimit));
        const auto faults = Kernel().Faults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].task, kTask);
        EXPECT_EQ(faults[0].signal, signo);
        EXPECT_EQ(faults[0].taskName, "kelmor");
        // The handler reads the signal back from the record the filter filled.
        const auto handled = Kernel().HandledFaults();
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_EQ(handled[0].signal, signo);
        EXPECT_EQ(handled[0].taskName, "kelmor");
        EXPECT_EQ(Kernel().DeleteCount(kTask), 1);
    }
};

TEST_F(PortTaskTest, AttachesFirstAndDeletesItselfOnceAfterANormalEnd) {
    Kernel().SetTracing(true);
    StartPortTask(kTask);
    Dismount(kTask);

    std::vector<Op> taskCalls;
    for (const auto& [task, op] : Kernel().Trace()) {
        if (task == kTask) {
            taskCalls.push_back(op);
        }
    }
    ASSERT_FALSE(taskCalls.empty());
    EXPECT_EQ(taskCalls.front(), Op::TaskAttach);
    EXPECT_EQ(taskCalls.back(), Op::TaskDelete);
    EXPECT_EQ(Kernel().TaskName(kTask), "kelmor");
    EXPECT_EQ(Kernel().DeleteCount(kTask), 1);
    EXPECT_EQ(Kernel().Calls(Op::FaultHandler), 0u);
    EXPECT_EQ(Kernel().Calls(Op::FaultFilter), 0u);
}

TEST_F(PortTaskTest, HandledFaultEndsTheTaskThroughTheHandlerAndOneDelete) {
    InjectFault(Op::ReceivePacket, 3);
    StartPortTask(kTask);
    ExpectHandledFault(SIGSEGV);
}

TEST_F(PortTaskTest, NullTaskBlockFaultsInsideTheGuardAndIsHandled) {
#ifdef KELMOR_WITH_UBSAN
    GTEST_SKIP() << "UBSan stops the null load before it can fault";
#endif
    InjectFault(Op::GlobalBlock, 1, InjectAction::Fail);
    StartPortTask(kTask);
    ExpectHandledFault(SIGSEGV);
}

TEST_F(PortTaskTest, StackOverflowIsCaughtOnTheAlternateStack) {
    InjectFault(Op::ReceivePacket, 2, InjectAction::StackOverflow);
    StartPortTask(kTask);
    ExpectHandledFault(SIGSEGV);
}

TEST_F(PortTaskTest, NegativeVerdictResumesAndTheTaskGoesOnServing) {
    Kernel().SetFaultVerdict(-1);
    InjectFault(Op::ReceivePacket, 2, InjectAction::RaiseSignal, SIGFPE);
    StartPortTask(kTask);
    ASSERT_TRUE(WaitUntil([] { return Kernel().Faults().size() == 1; }));

    Packet* write = Send(kTask, F_WRITE, "still here");
    ASSERT_EQ(Answer(), write);
    Release(write);
    Dismount(kTask);
    EXPECT_EQ(Kernel().Faults()[0].signal, SIGFPE);
    EXPECT_TRUE(Kernel().HandledFaults().empty());
    EXPECT_EQ(Kernel().DeleteCount(kTask), 1);
}

TEST_F(PortTaskTest, OtherTasksKeepServingWhileOneFaults) {
    constexpr uint8_t kNeighbour = 189;
    StartPortTask(kNeighbour);
    InjectFault(Op::ReceivePacket, 3);
    StartPortTask(kTask);
    ExpectHandledFault(SIGSEGV);

    Packet* write = Send(kNeighbour, F_WRITE, "after the fault");
    Packet* answer = Answer();
    ASSERT_EQ(answer, write);
    EXPECT_EQ(answer->actual, 15);
    Release(answer);
    Dismount(kNeighbour);
}

// A handler the host had before the library came along.
void HostFaultHandler(int signo, siginfo_t*, void*) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "host handler, signal %d, filter calls %llu\n", signo,
                                     static_cast<unsigned long long>(Kernel().Calls(Op::FaultFilter)));
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
    _exit(42);
}

// Once a task's guard has run: the library's handler, no longer the host's.
bool LibraryHandlesFaults() {
    struct sigaction now{};
    sigaction(SIGSEGV, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction != nullptr && now.sa_sigaction != HostFaultHandler;
}

void InstallHostHandler() {
    struct sigaction action{};
    action.sa_sigaction = HostFaultHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
}

// A host's handler of the older, one-argument kind.
void HostPlainFaultHandler(int signo) { HostFaultHandler(signo, nullptr, nullptr); }

void InstallHostPlainHandler() {
    struct sigaction action{};
    action.sa_handler = HostPlainFaultHandler;
    sigaction(SIGSEGV, &action, nullptr);
}

// Runs a task that faults with verdict 0 and gives it time to die.
void FaultWithVerdictZero() {
    Kernel().SetFaultVerdict(0);
    Injection injection{Op::ReceivePacket, 2};
    injection.task = kTask;
    injection.action = InjectAction::RaiseSignal;
    Kernel().Inject(injection);
    Kernel().StartTask(kTask, &PortTaskEntry);
    Kernel().WaitTaskEnded(kTask, 5s);
}

// SIGSEGV's default action ended the program; under AddressSanitizer or
// ThreadSanitizer, whose handler the library found in place and passes the
// fault on to, the sanitizer's report of the SEGV did, with its exit code.
bool DiedOfSigsegv(int status) {
#ifdef KELMOR_SANITIZER_HANDLES_FAULTS
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
}

// Whether its body ends or faults, the guard gives the thread back the
// signal stack it had: its own lies in the guard's frame, gone once it
// returns, and a later signal on the thread would run over live frames.
TEST_F(PortTaskTest, TheGuardGivesTheThreadBackItsSignalStack) {
    stack_t before{};
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    unsigned char record[platform::kFaultRecordSize];
    unsigned char context[platform::kFaultContextSize];
    FaultInfo faultInfo{record, context};
    struct Case {
        const char* what;
        void (*body)();
        platform::GuardOutcome outcome;
    };
    for (const Case& c : {Case{"ends", [] {}, platform::GuardOutcome::Completed},
                          Case{"faults", [] { raise(SIGSEGV); }, platform::GuardOutcome::FaultHandled}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::RunUnderFaultGuard("kelmor", &faultInfo, c.body), c.outcome);
        stack_t after{};
        ASSERT_EQ(sigaltstack(nullptr, &after), 0);
        EXPECT_EQ(after.ss_sp, before.ss_sp);
        EXPECT_EQ(after.ss_size, before.ss_size);
        EXPECT_EQ(after.ss_flags, before.ss_flags);
    }
}

// An interruption some earlier call left in errno does not make a sleep
// that went well go round again.
TEST(SleepTest, ASleepEndsWhateverErrnoHeldBefore) {
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
        errno = EINTR;
        platform::SleepMilliseconds(5);
        returned = true;
    });
    if (WaitUntil([&] { return returned.load(); })) {
        sleeper.join();
    } else {
        sleeper.detach();  // sleeps on for ever; the program's end takes it
        ADD_FAILURE() << "the sleep never ended";
    }
}

// A host started without standard error (as a service may be) loses the
// task's debugger lines, but the task that writes one goes on.
TEST(DebugOutputTest, ALineWithNoStandardErrorIsLostAndTheWriterGoesOn) {
    const int savedError = dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    close(STDERR_FILENO);
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        platform::DebugOutput("lost\n");
        returned = true;
    });
    const bool inTime = WaitUntil([&] { return returned.load(); });
    dup2(savedError, STDERR_FILENO);  // lets out a writer that went round in circles
    close(savedError);
    writer.join();
    EXPECT_TRUE(inTime);
}

#ifdef KELMOR_SANITIZER_HANDLES_FAULTS
constexpr const char* kDefaultActionReport = "fault filter call 1: verdict 0\n.*SEGV";
#else
constexpr const char* kDefaultActionReport = "fault filter call 1: verdict 0\n";
#endif

using PortTaskDeathTest = PortTaskTest;

TEST_F(PortTaskDeathTest, VerdictZeroPassesTheFaultToTheHostsHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallHostHandler();
            FaultWithVerdictZero();
        },
        ::testing::ExitedWithCode(42), "host handler, signal 11, filter calls 1");
}

TEST_F(PortTaskDeathTest, VerdictZeroPassesTheFaultToAHostsOneArgumentHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallHostPlainHandler();
            FaultWithVerdictZero();
        },
        ::testing::ExitedWithCode(42), "host handler, signal 11, filter calls 1");
}

TEST_F(PortTaskDeathTest, VerdictZeroWithoutAHostHandlerTakesTheDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reportFilterCalls = true;
            FaultWithVerdictZero();
        },
        DiedOfSigsegv, kDefaultActionReport);
}

TEST_F(PortTaskDeathTest, FaultOnAnUnguardedThreadNeverReachesTheFilter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallHostHandler();
            Kernel().StartTask(kTask, &PortTaskEntry);  // puts the library's handlers in place
            if (!WaitUntil(LibraryHandlesFaults)) {
                std::fputs("the library's handlers never came\n", stderr);
                _exit(3);
            }
            std::thread([] { pthread_kill(pthread_self(), SIGSEGV); }).join();
        },
        ::testing::ExitedWithCode(42), "host handler, signal 11, filter calls 0");
}

}  // namespace
}  // namespace kelmor::test

// The library's guard calls this program's fault filter, which passes each
// call on to the runtime's and reports it when asked to.
extern "C" int32_t rt_fault_filter(const char* taskName, FaultInfo* faultInfo, FaultInfo* platformFault) {
    using namespace kelmor::test;
    const int32_t verdict = runtimeFaultFilter(taskName, faultInfo, platformFault);
    if (reportFilterCalls) {
        char line[64];
        const int length =
            std::snprintf(line, sizeof line, "fault filter call %llu: verdict %d\n",
                          static_cast<unsigned long long>(Kernel().Calls(kelmor::runtime::Op::FaultFilter)), verdict);
        (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
    }
    return verdict;
}
