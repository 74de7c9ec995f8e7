#include "services/environment.h"

#include <new>

#include "services/platform.h"

namespace ctlsync {

std::string EnvironmentValue(std::string_view name, const Location& location) {
  if (name.empty() || name.find_first_of(" =") != std::string_view::npos)
    Raise(kIllegalFunctionCall, location);
  try {
    for (const std::string& entry : ActivePlatform().EnvironmentEntries()) {
      const std::string_view text = entry;
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
        return std::string(text.substr(name.size() + 1));
    }
    return {};
  } catch (const std::bad_alloc&) {
    Raise(kOutOfStringSpace, location);
  }
}

}  // namespace ctlsync
