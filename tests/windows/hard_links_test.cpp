// A control.fle of several names (hard links) on Windows: written where
// every name lies where a run may expect one of its file (in its own
// folder, or of its own name in another folder, as a copy of the suite's
// folder made with hard links has it), refused with 75 where one does not:
// another user may have made control.fle a second name of a file of the
// user's, which the run would fill with lines of that user's choosing. Wine
// cannot list a file's names, so the names come from the primitives'
// table, beside a real second name that gives the file its count of names.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/text_files.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"
#include "tests/windows/two_passes.h"
#include "updater/check.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

struct Name {
  bool in_its_folder;  // else in another
  const wchar_t* name;
};

LONGLONG IndexOf(const std::string& path) {
  const HANDLE handle = CreateFileW(fs::path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  GetFileInformationByHandle(handle, &information);
  CloseHandle(handle);
  return static_cast<LONGLONG>((ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow);
}

std::vector<Name> names_of_the_case;
LONGLONG own_folder = 0;
bool names_listed = true;

// FileHardLinkInformation as the system gives it: each name with the ID of
// its folder.
NTSTATUS NTAPI NamesOfTheCase(HANDLE, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS kind) {
  if (kind != static_cast<FILE_INFORMATION_CLASS>(46) || !names_listed) return static_cast<NTSTATUS>(0xC0000002L);
  auto* bytes = static_cast<unsigned char*>(information);
  std::memset(bytes, 0, length);
  ULONG at = 8;  // after BytesNeeded and EntriesReturned
  ULONG previous = 0;
  for (const Name& name : names_of_the_case) {
    at = (at + 7) & ~7u;
    if (previous != 0) *reinterpret_cast<ULONG*>(bytes + previous) = at - previous;
    const ULONG name_bytes = static_cast<ULONG>(std::wcslen(name.name) * sizeof(WCHAR));
    *reinterpret_cast<LONGLONG*>(bytes + at + 8) = name.in_its_folder ? own_folder : own_folder + 1000;
    *reinterpret_cast<ULONG*>(bytes + at + 16) = name_bytes;
    std::memcpy(bytes + at + 20, name.name, name_bytes);
    previous = at;
    at += 20 + name_bytes;
  }
  reinterpret_cast<ULONG*>(bytes)[0] = at;
  reinterpret_cast<ULONG*>(bytes)[1] = static_cast<ULONG>(names_of_the_case.size());
  status->Information = at;
  return 0;
}

struct NamesCase {
  const char* name;
  std::vector<Name> names;
  bool listed;
  int expected;  // the run's and the check's failure number, 0 for none
};

// gtest shows a case by its name.
void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.name; }

const NamesCase kNamesCases[] = {
    {"both_in_its_folder", {{true, L"control.fle"}, {true, L"control.bak"}}, true, 0},
    {"another_folders_control_file", {{true, L"control.fle"}, {false, L"CONTROL.FLE"}}, true, 0},
    {"a_file_elsewhere", {{true, L"control.fle"}, {false, L"letter.doc"}}, true, kPathFileAccessError},
    {"names_not_told", {{true, L"control.fle"}, {false, L"letter.doc"}}, false, 0},
};

class SeveralNamesTest : public ::testing::TestWithParam<NamesCase> {
 protected:
  void SetUp() override {
    directory_.Write("control.fle", "A\r\nF OLD\r\n");
    ASSERT_TRUE(CreateHardLinkW(fs::path(directory_.Path("second.fle")).c_str(),
                                fs::path(directory_.Path("control.fle")).c_str(), nullptr));
    names_of_the_case = GetParam().names;
    names_listed = GetParam().listed;
    own_folder = IndexOf(directory_.path());
  }

  const program::TempDir directory_;
};

TEST_P(SeveralNamesTest, IsWrittenOnlyWhereEveryNameIsExpected) {
  const NamesCase& c = GetParam();
  int number = 0;
  {
    const ReplacedCalls replaced;
    TheWin32SystemCalls().NtQueryInformationFile = NamesOfTheCase;
    number = RunTwoPasses(directory_);
  }
  EXPECT_EQ(number, c.expected);
  const std::string expected = c.expected == 0 ? "A!\r\nF OLD!\r\n" : "A\r\nF OLD\r\n";
  EXPECT_EQ(directory_.Read("control.fle"), expected);
  EXPECT_EQ(directory_.Read("second.fle"), expected) << "no longer one file";
}

TEST_P(SeveralNamesTest, TheCheckGivesTheRunsAnswer) {
  const NamesCase& c = GetParam();
  const program::InDirectory inside(directory_.path());
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment;
  int status = 0;
  {
    const ReplacedCalls replaced;
    TheWin32SystemCalls().NtQueryInformationFile = NamesOfTheCase;
    status = CheckControlFile({SystemPlatform().files, console, environment});
  }
  EXPECT_EQ(status, c.expected == 0 ? 1 : c.expected) << console.StandardError();
  EXPECT_EQ(directory_.Read("control.fle"), "A\r\nF OLD\r\n");
}

INSTANTIATE_TEST_SUITE_P(Names, SeveralNamesTest, ::testing::ValuesIn(kNamesCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync
