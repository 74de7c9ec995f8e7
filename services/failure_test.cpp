/*
 * Checks the form of a location code, that it belongs to its call site, and the message of each
 * listed number.
 */
#include "services/failure.h"

#include <gtest/gtest.h>

#include <string_view>

namespace ctlsync {
namespace {

// A default argument is evaluated where the call stands, so this gives the caller's line and
// column, not its own.
Location Here(const Location& location = Location::current()) { return location; }

// Whether `text` is four upper-case hexadecimal digits, a colon and four more.
bool IsFourHexDigitsColonFourHexDigits(std::string_view text) {
  if (text.size() != 9) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hex_digit = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
    if (i == 4 ? text[i] != ':' : !hex_digit) return false;
  }
  return true;
}

TEST(FormatLocation, IsFourHexDigitsColonFourHexDigits) {
  const std::string location = FormatLocation(Here());
  EXPECT_TRUE(IsFourHexDigitsColonFourHexDigits(location)) << location;
  // The checker must refuse wrong text too, or the check above would prove nothing: here a dash, a
  // lower-case digit, a misplaced colon and a missing digit.
  for (const char* wrong : {"0000-0000", "0a00:0000", "000:00000", "0000:000"})
    EXPECT_FALSE(IsFourHexDigitsColonFourHexDigits(wrong)) << wrong;
}

TEST(FormatLocation, IsFixedPerCallSiteAndDiffersBetweenSites) {
  // The lambda holds a single call of Here(), so running it twice gives the same site twice. The
  // direct call below is in the same file, so its code can differ only after the colon.
  const auto first = [] { return Here(); };
  const Location a = first();
  const Location b = first();
  const Location other = Here();
  EXPECT_EQ(FormatLocation(a), FormatLocation(b));
  EXPECT_NE(FormatLocation(a), FormatLocation(other));
}

TEST(FailureMessage, GivesTheMessagesOfTheTable) {
  struct Case { int number; std::string_view message; };
  // The numbers are written out, not named, so that a constant changed in the header fails here.
  const Case cases[] = {
      {5, "Illegal function call"}, {7, "Out of memory"},        {14, "Out of string space"},
      {25, "Device fault"},         {52, "Bad file name or number"}, {53, "File not found"},
      {54, "Bad file mode"},        {55, "File already open"},   {57, "Device I/O error"},
      {61, "Disk full"},            {62, "Input past end of file"}, {67, "Too many files"},
      {68, "Device unavailable"},   {70, "Permission denied"},   {71, "Disk not ready"},
      {72, "Disk-media error"},     {75, "Path/File access error"}, {76, "Path not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureMessage(c.number), c.message) << c.number;
}

}  // namespace
}  // namespace ctlsync
