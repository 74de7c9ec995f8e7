#include "services/platform.h"

namespace ctlsync {

namespace {

// The platform of the run in progress; the services of one process serve one
// run at a time.
const Platform* platform_in_use = nullptr;

}  // namespace

const Platform& ActivePlatform() {
  if (platform_in_use == nullptr) {
    static const Platform system = SystemPlatform();
    return system;
  }
  return *platform_in_use;
}

PlatformInUse::PlatformInUse(const Platform& platform) : before_(platform_in_use) {
  platform_in_use = &platform;
}

PlatformInUse::~PlatformInUse() { platform_in_use = before_; }

}  // namespace ctlsync
