// A control.fle of several names (hard links) on Windows: written where
// every name lies where a run may expect one of its file (in its own
// folder, or of its own name in another folder, as a copy of the suite's
// folder made with hard links has it), refused with 75 where one does not:
// another user may have made control.fle a second name of a file of the
// user's, which the run would fill with lines of that user's choosing. Wine
// cannot list a file's names, so the names come from the primitives'
// table, beside a real second name that gives the file its count of names.
//
// control.tmp, the run's own scratch file, is replaced beside whatever its
// names: another user may have made it a second name of a file of the
// user's in a shared folder, and that name keeps its bytes. Only where it
// must be overwritten for another reason (access rights that let it be
// written but not deleted) do its names count as control.fle's do.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/text_files.h"
#include "tests/temp_dir.h"
#include "tests/windows/checked.h"
#include "tests/windows/replaced_calls.h"
#include "tests/windows/two_passes.h"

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
  const Checked checked =
      CheckIn(directory_.path(), [] { TheWin32SystemCalls().NtQueryInformationFile = NamesOfTheCase; });
  EXPECT_EQ(checked.status, c.expected == 0 ? 1 : c.expected) << checked.shown;
  EXPECT_EQ(directory_.Read("control.fle"), "A\r\nF OLD\r\n");
}

INSTANTIATE_TEST_SUITE_P(Names, SeveralNamesTest, ::testing::ValuesIn(kNamesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The scratch file of several names ---------------------------------------

bool scratch_delete_refused = false;  // by control.tmp's access rights

HANDLE WINAPI ScratchRightsCreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                       DWORD disposition, DWORD flags, HANDLE model) {
  if (scratch_delete_refused && std::wstring_view(path).ends_with(L"\\control.tmp") && (access & DELETE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

// The same rights as the check asks the access rules for them: neither the
// file nor its folder lets it be deleted.
BOOL WINAPI ScratchRulesAllow(LPCWSTR path, DWORD access) {
  if (!scratch_delete_refused) return TRUE;
  if ((access & DELETE) != 0 && std::wstring_view(path).ends_with(L"\\control.tmp")) return FALSE;
  return (access & FILE_DELETE_CHILD) == 0;
}

struct ScratchCase {
  const char* name;
  std::vector<Name> names;
  bool delete_refused;
  int expected;               // the run's and the check's failure number, 0 for none
  bool other_name_sees_new;  // else it keeps its bytes
};

void PrintTo(const ScratchCase& c, std::ostream* out) { *out << c.name; }

const ScratchCase kScratchCases[] = {
    {"planted_elsewhere", {{true, L"control.tmp"}, {false, L"letter.doc"}}, false, 0, false},
    {"second_name_in_its_folder", {{true, L"control.tmp"}, {true, L"control.bak"}}, false, 0, false},
    {"planted_elsewhere_not_deletable", {{true, L"control.tmp"}, {false, L"letter.doc"}}, true,
     kPathFileAccessError, false},
    {"second_name_in_its_folder_not_deletable", {{true, L"control.tmp"}, {true, L"control.bak"}}, true, 0, true},
};

constexpr char kLetter[] = "LETTER OF THE USER'S\r\n";
constexpr char kControl[] = "A\r\nF OLD\r\n";

// control.tmp made a second name of a file in another folder, "letter.doc"
// (the real link gives the count of names; the table gives the names).
class ScratchFileOfSeveralNamesTest : public ::testing::TestWithParam<ScratchCase> {
 protected:
  void SetUp() override {
    directory_.Write("control.fle", kControl);
    elsewhere_.Write("letter.doc", kLetter);
    ASSERT_TRUE(CreateHardLinkW(fs::path(directory_.Path("control.tmp")).c_str(),
                                fs::path(elsewhere_.Path("letter.doc")).c_str(), nullptr));
    names_of_the_case = GetParam().names;
    names_listed = true;
    own_folder = IndexOf(directory_.path());
    scratch_delete_refused = GetParam().delete_refused;
  }

  const program::TempDir directory_;
  const program::TempDir elsewhere_;
};

DWORD NamesOf(const std::string& path) {
  const HANDLE handle = CreateFileW(fs::path(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(GetFileInformationByHandle(handle, &information)) << path;
  CloseHandle(handle);
  return information.nNumberOfLinks;
}

TEST_P(ScratchFileOfSeveralNamesTest, IsReplacedBesideUnlessItMustBeOverwritten) {
  const ScratchCase& c = GetParam();
  int number = 0;
  {
    const ReplacedCalls replaced;
    TheWin32SystemCalls().NtQueryInformationFile = NamesOfTheCase;
    TheWin32SystemCalls().CreateFileW = ScratchRightsCreateFileW;
    number = RunTwoPasses(directory_);
  }
  EXPECT_EQ(number, c.expected);
  EXPECT_EQ(directory_.Read("control.fle"), c.expected == 0 ? "A!\r\nF OLD!\r\n" : kControl);
  EXPECT_EQ(directory_.Read("control.tmp"), c.expected == 0 ? kControl : kLetter);
  EXPECT_EQ(elsewhere_.Read("letter.doc"), c.other_name_sees_new ? kControl : kLetter) << "the other name";
  EXPECT_EQ(NamesOf(directory_.Path("control.tmp")), c.expected == 0 && !c.other_name_sees_new ? 1u : 2u);
  EXPECT_EQ(directory_.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

TEST_P(ScratchFileOfSeveralNamesTest, TheCheckGivesTheRunsAnswer) {
  const ScratchCase& c = GetParam();
  const Checked checked = CheckIn(directory_.path(), [] {
    TheWin32SystemCalls().NtQueryInformationFile = NamesOfTheCase;
    TheWin32SystemCalls().RulesAllow = ScratchRulesAllow;
  });
  EXPECT_EQ(checked.status, c.expected == 0 ? 1 : c.expected) << checked.shown;
  EXPECT_EQ(directory_.Read("control.fle"), kControl);
  EXPECT_EQ(directory_.Read("control.tmp"), kLetter);
  EXPECT_EQ(elsewhere_.Read("letter.doc"), kLetter);
  EXPECT_EQ(NamesOf(directory_.Path("control.tmp")), 2u);
}

INSTANTIATE_TEST_SUITE_P(Names, ScratchFileOfSeveralNamesTest, ::testing::ValuesIn(kScratchCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync
