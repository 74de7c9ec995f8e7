// The arguments on POSIX: argv's bytes, shown as the check's diff shows them.
#include "services/program_arguments.h"

namespace ctlsync {

std::span<const char* const> ProgramArguments(int argc, char** argv) {
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

std::string ArgumentAsShown(std::string_view argument) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126 && c != '<') {
      shown += c;
    } else {
      const char escape[] = {'<', kHex[byte >> 4], kHex[byte & 15], '>'};
      shown.append(escape, sizeof escape);
    }
  }
  return shown;
}

}  // namespace ctlsync
