// The stand-in kernel's lock and the waits on it: the system's slim lock and
// condition variable. The C++ library's MinGW build waits on event objects,
// and under Wine every such wait is a round trip to the wineserver, the same
// server that each socket call of every port goes through: a burst of
// connections on one port then held up the packets of all nine. Wine keeps
// slim locks and condition variables out of its server.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX  // the code that includes this uses std::min and std::max
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kelmor::runtime {

class KernelMutex {
public:
    KernelMutex() = default;
    KernelMutex(const KernelMutex&) = delete;
    KernelMutex& operator=(const KernelMutex&) = delete;

    void lock() { AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

private:
    friend class KernelCondition;
    SRWLOCK lock_ = SRWLOCK_INIT;
};

class KernelCondition {
public:
    KernelCondition() = default;
    KernelCondition(const KernelCondition&) = delete;
    KernelCondition& operator=(const KernelCondition&) = delete;

    void notify_one() { WakeConditionVariable(&condition_); }
    void notify_all() { WakeAllConditionVariable(&condition_); }

    // As std::condition_variable's: false when the time ran out first.
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(std::unique_lock<KernelMutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate ready) {
        while (!ready()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            const auto wait = static_cast<DWORD>(std::min<decltype(left)>(left, INFINITE - 1));
            SleepConditionVariableSRW(&condition_, &lock.mutex()->lock_, wait, 0);
        }
        return true;
    }

    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(std::unique_lock<KernelMutex>& lock, const std::chrono::duration<Rep, Period>& limit,
                  Predicate ready) {
        return wait_until(lock, std::chrono::steady_clock::now() + limit, ready);
    }

private:
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace kelmor::runtime
