#include "services/strings.h"

#include <functional>
#include <new>

namespace ctlsync {

std::string_view Leftmost(std::string_view s, int n, const Location& location) {
  if (n < 0) Raise(kIllegalFunctionCall, location);
  return s.substr(0, static_cast<std::size_t>(n));
}

std::string_view FromColumn(std::string_view s, int c, int n,
                            const Location& location) {
  if (n < 0 || c < 1) Raise(kIllegalFunctionCall, location);
  const auto start = static_cast<std::size_t>(c - 1);
  if (start >= s.size()) return {};
  return s.substr(start, static_cast<std::size_t>(n));
}

std::size_t Position(std::string_view s, std::string_view p) {
  if (s.empty()) return 0;
  const auto found = s.find(p);
  return found == std::string_view::npos ? 0 : found + 1;
}

int Compare(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char.
  return a.compare(b);
}

std::string_view TrimLeading(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view TrimTrailing(std::string_view s) {
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

std::string Join(std::string_view a, std::string_view b, const Location& location) {
  if (a.size() + b.size() > kMaxStringLength) Raise(kIllegalFunctionCall, location);
  try {
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    return joined;
  } catch (const std::bad_alloc&) {
    Raise(kOutOfStringSpace, location);
  }
}

void Store(std::string_view s, std::string& variable, const Location& location) {
  const std::less_equal<const char*> not_after;
  const char* const begin = variable.data();
  if (!s.empty() && not_after(begin, s.data()) &&
      not_after(s.data() + s.size(), begin + variable.size())) {
    // A part of the variable itself: cut it down in place.
    const auto offset = static_cast<std::size_t>(s.data() - begin);
    variable.erase(offset + s.size());
    variable.erase(0, offset);
    return;
  }
  try {
    variable.assign(s);
  } catch (const std::bad_alloc&) {
    Raise(kOutOfStringSpace, location);
  }
}

}  // namespace ctlsync
