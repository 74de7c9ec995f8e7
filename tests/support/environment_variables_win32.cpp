/*
 * Sets and removes through one system call, which deletes the variable when the value is null.
 */
#include <windows.h>

#include "tests/support/environment_variables.h"

namespace ctlsync::test_support {

void SetVariable(const char* name, const char* value) {
  SetEnvironmentVariableA(name, value);
}

void RemoveVariable(const char* name) { SetEnvironmentVariableA(name, nullptr); }

}  // namespace ctlsync::test_support
