// The environment the run was started with, through the platform's.
#pragma once

#include <string>
#include <string_view>

#include "services/failure.h"
#include "services/platform.h"

namespace ctlsync {

// The value of the first entry whose name is exactly `name`, byte for byte;
// "" when there is none, so unset and empty are alike. Raises 5 "Illegal
// function call" for an empty name or one holding a blank or "=".
std::string EnvironmentValue(Environment& environment, std::string_view name,
                             const Location& location = Location::current());

}  // namespace ctlsync
