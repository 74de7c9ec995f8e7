// Sets and removes variables of this process's environment for tests, as the
// system keeps them (an empty value stays set).
#pragma once

namespace ctlsync::test_support {

void SetVariable(const char* name, const char* value);
void RemoveVariable(const char* name);

}  // namespace ctlsync::test_support
