// The stand-in kernel's lock and the waits on it: the C++ library's.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kelmor::runtime {

using KernelMutex = std::mutex;
using KernelCondition = std::condition_variable;

}  // namespace kelmor::runtime
