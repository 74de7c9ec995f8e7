// The Windows environment block.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "platform/win32_platform.h"
#include "services/platform.h"

namespace ctlsync::win32 {

namespace {

class Win32Environment final : public Environment {
 public:
  // Each view points into the block, which is freed on return, so a visitor must copy what it
  // keeps.
  void VisitEntries(const std::function<bool(std::string_view entry)>& visit) override {
    const std::unique_ptr<char, decltype(&FreeEnvironmentStringsA)> block(
        GetEnvironmentStringsA(), FreeEnvironmentStringsA);
    if (!block) return;
    // An empty string ends the block: from "A=1\0B=2\0\0" the step is 3 + 1 bytes to "B=2", then
    // the loop stops.
    for (const char* entry = block.get(); *entry != '\0'; entry += std::strlen(entry) + 1)
      if (!visit(entry)) return;
  }
};

}  // namespace

Environment& TheEnvironment() {
  static Win32Environment environment;
  return environment;
}

}  // namespace ctlsync::win32
