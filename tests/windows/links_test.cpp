// Links on the way on Windows, as the rule for shared folders follows them:
// a symbolic link or a junction that another ordinary user made (its owner
// neither this user, nor the folder's owner, nor the administrators or the
// system) is not followed, whether it is the last name or a folder on the
// way; reading, writing and the check are refused with 75. Which names are
// links, and their owners, come from the primitives' table, over a real
// folder; a real link of wine's, the user's own, is followed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"
#include "tests/windows/checked.h"
#include "tests/windows/replaced_calls.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

using test_support::FailureNumberOf;

bool IsTheLink(LPCWSTR path) { return std::wstring_view(path).ends_with(L"\\hop"); }

bool link_trusted = false;  // its owner is one whose links are followed
std::vector<std::wstring> links_asked;

BOOL WINAPI HopIsALinkAttributes(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (!GetFileAttributesExW(path, level, information)) return FALSE;
  if (IsTheLink(path)) static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information)->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return TRUE;
}

HANDLE WINAPI HopIsALinkFind(LPCWSTR path, LPWIN32_FIND_DATAW found) {
  const HANDLE search = FindFirstFileW(path, found);
  if (search != INVALID_HANDLE_VALUE && IsTheLink(path)) {
    found->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    found->dwReserved0 = IO_REPARSE_TAG_MOUNT_POINT;  // a junction, which any user may make
  }
  return search;
}

BOOL WINAPI OwnerOfTheCase(LPCWSTR link, LPCWSTR) {
  links_asked.emplace_back(link);
  return link_trusted;
}

struct LinkCase {
  const char* name;
  bool trusted;
  int expected;  // the run's failure number, 0 for none
};

// gtest shows a case by its name.
void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

const LinkCase kLinkCases[] = {
    {"link_of_a_trusted_owner", true, 0},
    {"link_of_another_user", false, kPathFileAccessError},
};

class LinkOnTheWayTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    fs::create_directory(fs::path(directory_.Path("hop")));
    directory_.Write("hop/control.fle", "A\r\nF OLD\r\n");
    link_trusted = GetParam().trusted;
    links_asked.clear();
    TheWin32SystemCalls().GetFileAttributesExW = HopIsALinkAttributes;
    TheWin32SystemCalls().FindFirstFileW = HopIsALinkFind;
    TheWin32SystemCalls().LinkMayBeFollowed = OwnerOfTheCase;
  }

  const ReplacedCalls replaced_;
  const program::TempDir directory_;
};

TEST_P(LinkOnTheWayTest, IsFollowedOnlyByTheRuleForSharedFolders) {
  const LinkCase& c = GetParam();
  const std::string folder = directory_.Path("hop");
  const int number = FailureNumberOf([&] {
    TextFiles files{SystemPlatform().files};
    OpenForReading(files, folder + "\\control.fle", 1);
    OpenForWriting(files, folder + "\\control.tmp", 2);
    RunPass(files, 1, 2, [](LineReader& in, LineWriter& out) {
      while (!AtEnd(in)) WriteLine(out, {ReadLine(in)});
    });
    CloseAll(files);
  });
  EXPECT_EQ(number, c.expected);
  EXPECT_FALSE(links_asked.empty());
  EXPECT_EQ(fs::exists(fs::path(directory_.Path("hop/control.tmp"))), c.expected == 0);
}

TEST_P(LinkOnTheWayTest, TheCheckGivesTheRunsAnswer) {
  const LinkCase& c = GetParam();
  const Checked checked = CheckIn(directory_.Path("hop"));
  EXPECT_EQ(checked.status, c.expected == 0 ? 1 : c.expected) << checked.shown;
  EXPECT_EQ(directory_.Entries(), std::vector<std::string>{"hop"});
}

INSTANTIATE_TEST_SUITE_P(Owners, LinkOnTheWayTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A real link of this user's own, to a folder on the way: followed, by
// the owners as the system tells them.
TEST(OwnLinkTest, IsFollowed) {
  const program::TempDir directory;
  fs::create_directory(fs::path(directory.Path("real")));
  directory.Write("real/control.fle", "A\r\n");
  const fs::path link = fs::path(directory.Path("link"));
  // Wine reports the link made but makes none.
  if (!CreateSymbolicLinkW(link.c_str(), fs::path(directory.Path("real")).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no symbolic link can be made here";
  const int number = FailureNumberOf([&] {
    TextFiles files{SystemPlatform().files};
    OpenForReading(files, (link / "control.fle").string(), 1);
    EXPECT_EQ(ReadLine(files, 1), "A");
    CloseAll(files);
  });
  EXPECT_EQ(number, 0);
}

}  // namespace
}  // namespace ctlsync
