// The POSIX environment: the process's own.
#include <string_view>

#include "platform/posix_platform.h"
#include "services/platform.h"

// Walks the process's own environment in place, handing each entry to a visitor, through one
// shared stateless object.
extern char** environ;

namespace ctlsync::posix {

namespace {

class PosixEnvironment final : public Environment {
 public:
  void VisitEntries(const std::function<bool(std::string_view entry)>& visit) override {
    // After clearenv, environ itself may be null, so nothing is visited; a visitor returning false
    // ends the walk.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      if (!visit(*entry)) return;
  }
};

}  // namespace

Environment& TheEnvironment() {
  static PosixEnvironment environment;
  return environment;
}

}  // namespace ctlsync::posix
