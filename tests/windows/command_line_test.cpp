// The command line of ctlsync.exe, read in UTF-16: an argument that only an
// 8-bit code page's look-alike would make an option (a full-width
// "－－ｃｈｅｃｋ", which best fit makes "--check"; a "/Ж", which a code
// page without "Ж" makes "/?") is refused, and the refusal names it as
// typed: in the console's code page where that has its characters, as
// <XX> bytes of UTF-8 where not.
#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "services/program_arguments.h"
#include "tests/temp_dir.h"
#include "tests/windows/started_program.h"

namespace ctlsync {
namespace {

// The code page the program shows its refusal in: the console's, else the
// system's (this test's own, since it runs in the same prefix).
UINT ShownCodePage() {
  const UINT console = GetConsoleOutputCP();
  return console != 0 ? console : GetACP();
}

// Whether that code page has the character itself, no look-alike for it.
bool CodePageHas(const wchar_t* character) {
  if (ShownCodePage() == CP_UTF8) return true;
  char bytes[8];
  BOOL stood_in = FALSE;
  return WideCharToMultiByte(ShownCodePage(), WC_NO_BEST_FIT_CHARS, character, -1, bytes, sizeof bytes,
                             nullptr, &stood_in) > 0 &&
         !stood_in;
}

std::string Refusal(const std::string& shown) {
  return "ctlsync: unknown argument \"" + shown + "\"; ctlsync --help lists the options\r\n";
}

struct ArgumentCase {
  const char* name;
  const wchar_t* typed;        // as the console gives it
  const wchar_t* unusual;      // its character that a code page may lack
  std::string shown_in_bytes;  // the refusal's name of it where it lacks it
};

// gtest shows a case by its name.
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

const ArgumentCase kArgumentCases[] = {
    {"full_width_check", L"\xFF0D\xFF0D\xFF43\xFF48\xFF45\xFF43\xFF4B", L"\xFF0D",
     "<EF><BC><8D><EF><BC><8D><EF><BD><83><EF><BD><88><EF><BD><85><EF><BD><83><EF><BD><8B>"},
    {"slash_cyrillic", L"/\x0416", L"\x0416", "/<D0><96>"},
    {"full_width_help", L"\xFF0D\xFF0D\xFF48\xFF45\xFF4C\xFF50", L"\xFF0D",
     "<EF><BC><8D><EF><BC><8D><EF><BD><88><EF><BD><85><EF><BD><8C><EF><BD><90>"},
};

class UnusualArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(UnusualArgumentTest, IsRefusedAndNamedAsTyped) {
  const ArgumentCase& c = GetParam();
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\n");
  windows_tests::StartedProgram run(directory.path(), c.typed);
  EXPECT_EQ(run.ExitStatus(), 2u);
  if (CodePageHas(c.unusual)) {
    // Shown in the code page: its bytes for each character.
    std::string shown;
    for (const wchar_t* character = c.typed; *character != L'\0'; ++character) {
      char bytes[8];
      const int length = WideCharToMultiByte(ShownCodePage(), 0, character, 1, bytes, sizeof bytes, nullptr, nullptr);
      shown.append(bytes, static_cast<std::size_t>(length));
    }
    EXPECT_EQ(run.StandardError(), Refusal(shown));
  } else {
    EXPECT_EQ(run.StandardError(), Refusal(c.shown_in_bytes));
  }
  EXPECT_EQ(directory.Read("control.fle"), "A\r\n");
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{"control.fle"});
}

INSTANTIATE_TEST_SUITE_P(Arguments, UnusualArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Split as the C run time splits for wmain(): quotes and backslashes by its
// rules, each argument whole.
TEST(CommandLineTest, IsSplitAsTheRunTimeSplitsIt) {
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\n");
  windows_tests::StartedProgram quoted(directory.path(), L"\"--check \"");
  EXPECT_EQ(quoted.ExitStatus(), 2u);
  EXPECT_EQ(quoted.StandardError(), Refusal("--check "));
  windows_tests::StartedProgram escaped(directory.path(), L"a\\\\\\\"b");
  EXPECT_EQ(escaped.ExitStatus(), 2u);
  EXPECT_EQ(escaped.StandardError(), Refusal("a\\\"b"));
  windows_tests::StartedProgram help(directory.path(), L"\"/?\" --version");
  EXPECT_EQ(help.ExitStatus(), 0u);
}

// In the process itself: each character the code page lacks, and every
// control character, as the bytes of its UTF-8; "<" too, so that the name
// reads back.
TEST(ArgumentAsShownTest, GivesBytesForWhatCannotBeShown) {
  EXPECT_EQ(ArgumentAsShown("--dry-run"), "--dry-run");
  EXPECT_EQ(ArgumentAsShown(std::string_view("a\nb\r\x1b<\0", 7)), "a<0A>b<0D><1B><3C><00>");
  EXPECT_EQ(ArgumentAsShown("\xC2\x85"), "<C2><85>") << "C1 control NEL";
  EXPECT_EQ(ArgumentAsShown("\xF0\x9F\x98\x80"), "<F0><9F><98><80>") << "a character beyond 16 bits";
}

}  // namespace
}  // namespace ctlsync
