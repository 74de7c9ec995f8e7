/*
 * Hands both changes to the C library; a set replaces an existing value.
 */
#include <cstdlib>

#include "tests/support/environment_variables.h"

namespace ctlsync::test_support {

void SetVariable(const char* name, const char* value) { setenv(name, value, 1); }

void RemoveVariable(const char* name) { unsetenv(name); }

}  // namespace ctlsync::test_support
