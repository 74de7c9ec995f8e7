#include "updater/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "services/console.h"

namespace ctlsync {

// Found by gtest next to Request, to name a request in a failure.
void PrintTo(const Request& r, std::ostream* out) {
  static constexpr const char* kNames[] = {"run", "check", "help", "version", "refuse"};
  *out << kNames[static_cast<int>(r.action)];
  if (r.action == Action::kRefuse) *out << " \"" << r.unknown_argument << "\"";
}

namespace {

struct RequestCase {
  const char* name;
  std::vector<const char*> arguments;
  Request on_posix;
  Request on_windows;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

const RequestCase kRequestCases[] = {
    {"none", {}, {Action::kRun}, {Action::kRun}},
    {"help", {"--help"}, {Action::kHelp}, {Action::kHelp}},
    {"short_help", {"-h"}, {Action::kHelp}, {Action::kHelp}},
    {"slash_question", {"/?"}, {Action::kRefuse, "/?"}, {Action::kHelp}},
    {"version", {"--version"}, {Action::kVersion}, {Action::kVersion}},
    {"check", {"--check"}, {Action::kCheck}, {Action::kCheck}},
    // An option given twice is given once.
    {"check_twice", {"--check", "--check"}, {Action::kCheck}, {Action::kCheck}},
    {"help_twice", {"-h", "--help"}, {Action::kHelp}, {Action::kHelp}},
    {"help_wins_over_check", {"--check", "--help"}, {Action::kHelp}, {Action::kHelp}},
    {"version_wins_over_check", {"--check", "--version"}, {Action::kVersion}, {Action::kVersion}},
    {"first_of_help_and_version", {"--version", "-h"}, {Action::kVersion}, {Action::kVersion}},
    {"first_of_help_and_version_again", {"-h", "--version"}, {Action::kHelp}, {Action::kHelp}},
    {"slash_question_before_version", {"/?", "--version"}, {Action::kRefuse, "/?"}, {Action::kHelp}},
    // One argument that is not an option refuses the whole command line, and
    // the first such is named, whatever options stand around it.
    {"first_unknown_is_named", {"/+T", "-v", "--", "CHECK"}, {Action::kRefuse, "/+T"},
     {Action::kRefuse, "/+T"}},
    {"unknown_after_check", {"--check", "x"}, {Action::kRefuse, "x"}, {Action::kRefuse, "x"}},
    {"unknown_before_check", {"--dry-run", "--check"}, {Action::kRefuse, "--dry-run"},
     {Action::kRefuse, "--dry-run"}},
    {"unknown_beside_help", {"--help", "--dry-run"}, {Action::kRefuse, "--dry-run"},
     {Action::kRefuse, "--dry-run"}},
    {"unknown_beside_version", {"--chek", "--version"}, {Action::kRefuse, "--chek"},
     {Action::kRefuse, "--chek"}},
};

class RequestOfArguments : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestOfArguments, IsWhatTheOptionsAskUnlessAnArgumentIsNone) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(RequestOf(c.arguments, false), c.on_posix);
  EXPECT_EQ(RequestOf(c.arguments, true), c.on_windows);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestOfArguments, testing::ValuesIn(kRequestCases),
                         [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// Only the exact spellings are options: each near miss, alone, is refused
// and named on both systems.
TEST(RequestOf, RefusesEveryNearMissOfAnOption) {
  for (const char* argument :
       {"--dry-run", "-n", "--chek", "-c", "--Check", "--check=yes", "-check", "--HELP", "-H", "--ver",
        "-V", "-?", "/h", "/H", "-", "--", "", " --check", "/tmp", "."}) {
    const std::vector<const char*> arguments = {argument};
    EXPECT_EQ(RequestOf(arguments, false), (Request{Action::kRefuse, argument})) << '"' << argument << '"';
    EXPECT_EQ(RequestOf(arguments, true), (Request{Action::kRefuse, argument})) << '"' << argument << '"';
  }
}

// The refusal is one line that names the argument as the diff shows bytes,
// so a line end or a control byte in it cannot break the line; it ends as
// the system's lines do.
TEST(UnknownArgumentLine, NamesTheArgumentOnOneLineOfTheSystem) {
  const std::string end(SystemLineEnd());
  EXPECT_EQ(UnknownArgumentLine("--dry-run"),
            "ctlsync: unknown argument \"--dry-run\"; ctlsync --help lists the options" + end);
  EXPECT_EQ(UnknownArgumentLine(""), "ctlsync: unknown argument \"\"; ctlsync --help lists the options" + end);
  EXPECT_EQ(UnknownArgumentLine(std::string_view("a\nb\r\x1b<\0", 7)),
            "ctlsync: unknown argument \"a<0A>b<0D><1B><3C><00>\"; ctlsync --help lists the options" + end);
}

// Whether `text` is "ctlsync N.N.N" and the system's line end, each N one
// digit or more.
bool IsProgramNameAndThreeNumbers(std::string_view text) {
  const std::string_view end = SystemLineEnd();
  if (!text.starts_with("ctlsync ") || !text.ends_with(end)) return false;
  text = text.substr(8, text.size() - 8 - end.size());
  for (int number = 0; number < 3; ++number) {
    if (number > 0) {
      if (!text.starts_with('.')) return false;
      text.remove_prefix(1);
    }
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    if (digits == 0) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

TEST(VersionLine, IsTheProgramNameAndThreeNumbers) {
  EXPECT_TRUE(IsProgramNameAndThreeNumbers(VersionLine())) << VersionLine();
  const std::string end(SystemLineEnd());
  for (const std::string& wrong : {"ctlsync 1.0" + end, std::string("ctlsync 1.0.0"), "ctlsync 1..0" + end, "ctlsync 1.0.0a" + end})
    EXPECT_FALSE(IsProgramNameAndThreeNumbers(wrong)) << wrong;
}

// Lines of at most 80 characters, each ending as the system's lines do, and
// no sentence broken between a word and its number.
TEST(UsageText, NamesEveryOptionInLinesOfTheSystemOfAtMost80Characters) {
  const std::string usage = UsageText();
  const std::string_view end = SystemLineEnd();
  for (const char* option : {"--check", "--help", "-h", "/?", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  ASSERT_TRUE(usage.ends_with(end));
  std::size_t start = 0;
  while (start < usage.size()) {
    const std::size_t line_end = usage.find(end, start);
    ASSERT_NE(line_end, std::string::npos);
    const std::string_view line = std::string_view(usage).substr(start, line_end - start);
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
    EXPECT_FALSE(line.size() > 0 && line[0] >= '0' && line[0] <= '9') << "a line begins with a number: " << line;
    start = line_end + end.size();
  }
}

}  // namespace
}  // namespace ctlsync
