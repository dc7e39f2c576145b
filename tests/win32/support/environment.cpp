#include <cstdlib>

#include "environment.h"

namespace kelmor::test {

// The C runtime's copy, which getenv reads.
void SetEnvironment(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

void UnsetEnvironment(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace kelmor::test
