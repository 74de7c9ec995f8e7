#include "services/failure.h"

#include <gtest/gtest.h>

#include <regex>

namespace ctlsync {
namespace {

Location Here(const Location& location = Location::current()) { return location; }

TEST(FormatLocation, IsFourHexDigitsColonFourHexDigits) {
  EXPECT_TRUE(std::regex_match(FormatLocation(Here()), std::regex("[0-9A-F]{4}:[0-9A-F]{4}")));
}

TEST(FormatLocation, IsFixedPerCallSiteAndDiffersBetweenSites) {
  const auto first = [] { return Here(); };
  const Location a = first();
  const Location b = first();
  const Location other = Here();
  EXPECT_EQ(FormatLocation(a), FormatLocation(b));
  EXPECT_NE(FormatLocation(a), FormatLocation(other));
}

TEST(FailureMessage, GivesTheMessagesOfTheTable) {
  struct Case { int number; std::string_view message; };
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
