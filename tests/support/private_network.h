// For test programs whose main is netns_main.cpp: the tests that listen or
// connect run in a network namespace of their own, or are skipped with the
// reason when there is none. The others in the same program do not need one.
#pragma once

#include <string>

#include "harness.h"

namespace kelmor::test {

// Why the program could not get its own network namespace; empty when it has one.
const std::string& PrivateNetworkUnavailable();

// Fixture, in the program's own network namespace.
template <typename Fixture>
class InPrivateNetwork : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        if (!PrivateNetworkUnavailable().empty()) {
            GTEST_SKIP() << PrivateNetworkUnavailable();
        }
    }
};

using PrivateNetworkTest = InPrivateNetwork<KernelTest>;

}  // namespace kelmor::test
