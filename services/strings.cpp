/*
 * Joins and stores strings, running the steps that may allocate inside NotingOutOfMemory with the
 * caller's location.
 */
#include "services/strings.h"

#include <functional>
#include <new>

#include "services/out_of_memory.h"

namespace ctlsync {

std::string Join(std::string_view a, std::string_view b, const Location& location) {
  if (a.size() + b.size() > kMaxStringLength) Raise(kIllegalFunctionCall, location);
  return NotingOutOfMemory(kOutOfStringSpace, location, [&] {
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    return joined;
  });
}

void Store(std::string_view s, std::string& variable, const Location& location) {
  // The built-in <= is unspecified for pointers into different objects; std::less_equal orders
  // them all.
  const std::less_equal<const char*> not_after;
  const char* const begin = variable.data();
  if (!s.empty() && not_after(begin, s.data()) &&
      not_after(s.data() + s.size(), begin + variable.size())) {
    // A part of the variable itself: cut it down in place.
    const auto offset = static_cast<std::size_t>(s.data() - begin);
    // The tail goes first, while offset still holds: "A  B" within "   A  B   " has offset 3, so
    // erase(7), then erase(0, 3).
    variable.erase(offset + s.size());
    variable.erase(0, offset);
    return;
  }
  NotingOutOfMemory(kOutOfStringSpace, location, [&] { variable.assign(s); });
}

}  // namespace ctlsync
