#include "services/platform.h"

namespace ctlsync {

namespace {
Platform* active_platform = nullptr;
}

Platform& ActivePlatform() {
  if (active_platform == nullptr) active_platform = &SystemPlatform();
  return *active_platform;
}

void UsePlatform(Platform& platform) { active_platform = &platform; }

}  // namespace ctlsync
