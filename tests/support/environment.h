// The test process's own environment, which the runtime and the devices read
// (KELMOR_COMn names the tty behind "COMn:" on Linux).
#pragma once

#include <string>

namespace kelmor::test {

void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

}  // namespace kelmor::test
