/*
 * Finds a variable by visiting the environment's entries in turn and copying out the value of the
 * match.
 */
#include "services/environment.h"

#include "services/out_of_memory.h"

namespace ctlsync {

std::string EnvironmentValue(Environment& environment, std::string_view name, const Location& location) {
  if (name.empty() || name.find_first_of(" =") != std::string_view::npos)
    Raise(kIllegalFunctionCall, location);
  std::string value;
  NotingOutOfMemory(kOutOfStringSpace, location, [&] {
    environment.VisitEntries([&](std::string_view entry) {
      // The size test makes entry[name.size()] a valid index. For DD_DIR, DD_DIRX=1 fails on its
      // X.
      if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=')
        return true;
      value.assign(entry.substr(name.size() + 1));
      return false;
    });
  });
  return value;
}

}  // namespace ctlsync
