#include "updater/command_line.h"

#include <gtest/gtest.h>

#include <regex>

namespace ctlsync {
namespace {

struct RequestCase {
  const char* name;
  std::vector<std::string_view> arguments;
  Request on_posix;
  Request on_windows;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

const RequestCase kRequestCases[] = {
    {"none", {}, Request::kRun, Request::kRun},
    {"help", {"--help"}, Request::kHelp, Request::kHelp},
    {"short_help", {"-h"}, Request::kHelp, Request::kHelp},
    {"slash_question", {"/?"}, Request::kRun, Request::kHelp},
    {"version", {"--version"}, Request::kVersion, Request::kVersion},
    {"check", {"--check"}, Request::kCheck, Request::kCheck},
    {"check_among_others", {"/+T", "--check", "x"}, Request::kCheck, Request::kCheck},
    {"unknown_arguments", {"/+T", "-v", "--", "CHECK"}, Request::kRun, Request::kRun},
    // Only the exact spellings count: a near miss runs the update.
    {"near_misses", {"--Check", "--check=yes", "-check", "--HELP", "-H", "--ver", "-?", "/h"},
     Request::kRun, Request::kRun},
    {"empty_argument", {""}, Request::kRun, Request::kRun},
    {"help_wins_over_check", {"--check", "--help"}, Request::kHelp, Request::kHelp},
    {"version_wins_over_check", {"--check", "--version"}, Request::kVersion, Request::kVersion},
    {"first_of_help_and_version", {"--version", "-h"}, Request::kVersion, Request::kVersion},
    {"first_of_help_and_version_again", {"-h", "--version"}, Request::kHelp, Request::kHelp},
    {"slash_question_before_version", {"/?", "--version"}, Request::kVersion, Request::kHelp},
};

class RequestOfArguments : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestOfArguments, IsTheFirstOptionThatDecides) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(RequestOf(c.arguments, false), c.on_posix);
  EXPECT_EQ(RequestOf(c.arguments, true), c.on_windows);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestOfArguments, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(VersionLine, IsTheProgramNameAndThreeNumbers) {
  EXPECT_TRUE(std::regex_match(VersionLine(), std::regex("ctlsync [0-9]+\\.[0-9]+\\.[0-9]+\r\n")))
      << VersionLine();
}

TEST(UsageText, NamesEveryOptionInCrLfLinesOfAtMost80Characters) {
  const std::string_view usage = UsageText();
  for (const char* option : {"--check", "--help", "-h", "/?", "--version"})
    EXPECT_NE(usage.find(option), std::string_view::npos) << option;
  ASSERT_TRUE(usage.ends_with("\r\n"));
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t end = usage.find("\r\n", start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string_view line = usage.substr(start, end - start);
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
    start = end + 2;
  }
}

}  // namespace
}  // namespace ctlsync
