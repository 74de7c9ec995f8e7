// How the Windows primitives put a new file in place of the old one, under
// the text-file services, on real files: the system's replace, which keeps
// the old file's metadata, and the rename where the replace is refused; the
// in-place write of a file that may be written but not deleted. Wine grants
// delete access whatever the access rights say, and none of the replace's
// own refusals can be brought about under it, so those refusals come from
// system functions of the primitives' table, replaced for the test.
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
#include "tests/windows/replaced_calls.h"
#include "tests/windows/started_program.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

using test_support::FailureNumberOf;

constexpr DWORD kNoError = 0;

bool EndsWith(LPCWSTR path, std::wstring_view name) {
  return std::wstring_view(path).ends_with(name);
}

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_.Write("control.fle", "old\r\n");
    old_identity_ = Identity();
  }

  std::string PathOf(const std::string& name) const { return directory_.Path(name); }
  std::string Get(const std::string& name) const { return program::ReadFileOrMissing(PathOf(name)); }
  std::vector<std::string> Entries() const { return directory_.Entries(); }

  // The file ID of control.fle: a rename puts another file in its place,
  // a write in place keeps it.
  ULONGLONG Identity() const {
    const HANDLE file = CreateFileW(fs::path(PathOf("control.fle")).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
    CloseHandle(file);
    return (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  }

  // control.fle written anew with the line "new", through the services, by
  // a run that ends with it: the hold on the file goes too.
  int WriteNew() {
    TextFiles files{SystemPlatform().files};
    return FailureNumberOf([&] {
      OpenForWriting(files, PathOf("control.fle"), 2);
      WriteLine(files, 2, {"new"});
      CloseAll(files);
    });
  }

  const program::TempDir directory_;
  ULONGLONG old_identity_ = 0;
};

// ---- A file that may be written but not deleted ---------------------------

// The access that the access rights of control.fle refuse this user.
DWORD refused_access = 0;

HANDLE WINAPI RefusingCreateFileW(LPCWSTR path, DWORD access, DWORD sharing,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                  HANDLE model) {
  if (EndsWith(path, L"\\control.fle") && (access & refused_access) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

struct AccessCase {
  const char* name;
  DWORD refused;
  int expected;  // the failure number, 0 for none
};

// gtest shows a case by its name.
void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }


// "Write" without "Modify": the file is written in place, since it cannot
// be replaced; a file the user may not write at all is refused as before.
const AccessCase kAccessCases[] = {
    {"delete_refused", DELETE, 0},
    {"writing_refused", GENERIC_WRITE | DELETE, kPathFileAccessError},
};

class RefusedAccessTest : public ReplaceTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(RefusedAccessTest, AFileThatMayBeWrittenIsWrittenInPlace) {
  const AccessCase& c = GetParam();
  const ReplacedCalls replaced;
  refused_access = c.refused;
  TheWin32SystemCalls().CreateFileW = RefusingCreateFileW;
  EXPECT_EQ(WriteNew(), c.expected);
  EXPECT_EQ(Get("control.fle"), c.expected == 0 ? "new\r\n" : "old\r\n");
  EXPECT_EQ(Identity(), old_identity_) << "not written in place";
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
}

INSTANTIATE_TEST_SUITE_P(Rights, RefusedAccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The system's replace -------------------------------------------------

struct ReplaceCall {
  std::wstring replaced;
  std::wstring replacement;
  std::wstring backup;
  DWORD flags = 0;
  BOOL replaced_it = FALSE;
};
std::vector<ReplaceCall> replace_calls;

BOOL WINAPI RecordingReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup,
                                  DWORD flags, LPVOID exclude, LPVOID reserved) {
  replace_calls.push_back({replaced, replacement, backup != nullptr ? backup : L"", flags});
  replace_calls.back().replaced_it =
      ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
  return replace_calls.back().replaced_it;
}

// The hidden name beside control.fle that its temporary files and backups
// have.
bool IsBesideControlFile(std::wstring_view path, std::wstring_view control_file) {
  const std::wstring stem = std::wstring(control_file.substr(0, control_file.size() - 11)) +
                            L".control.fle.ctlsync-";
  return path.starts_with(stem);
}

// Under wine the system's replace is wine's own; it keeps the attributes the
// new file was given, but none of the rest that Windows keeps.
TEST_F(ReplaceTest, TheSystemsReplaceIsMadeWithABackupNameBesideTheFile) {
  ASSERT_TRUE(SetFileAttributesW(fs::path(PathOf("control.fle")).c_str(),
                                 FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  const ReplacedCalls replaced;
  replace_calls.clear();
  TheWin32SystemCalls().ReplaceFileW = RecordingReplaceFileW;
  EXPECT_EQ(WriteNew(), 0);
  EXPECT_EQ(Get("control.fle"), "new\r\n");
  EXPECT_NE(Identity(), old_identity_) << "written in place";
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
  EXPECT_EQ(GetFileAttributesW(fs::path(PathOf("control.fle")).c_str()) &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
  ASSERT_EQ(replace_calls.size(), 1u);
  const ReplaceCall& call = replace_calls.front();
  EXPECT_TRUE(call.replaced.starts_with(L"\\\\?\\")) << "not in the long form: "
                                                   << fs::path(call.replaced);
  EXPECT_TRUE(call.replaced.ends_with(L"\\control.fle")) << fs::path(call.replaced);
  EXPECT_TRUE(IsBesideControlFile(call.replacement, call.replaced)) << fs::path(call.replacement);
  EXPECT_TRUE(IsBesideControlFile(call.backup, call.replaced)) << fs::path(call.backup);
  EXPECT_TRUE(call.backup.ends_with(L".old")) << fs::path(call.backup);
  EXPECT_NE(call.backup, call.replacement);
  EXPECT_EQ(call.flags, DWORD{REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS});
  EXPECT_TRUE(call.replaced_it) << "the rename did it";
}

// ---- Where the system's replace is refused --------------------------------

struct RefusalCase {
  const char* name;
  DWORD refusal;             // the replace's error
  bool moves_old_file_away;  // the refusal leaves the old file under the backup name
  DWORD restore_refusal;     // the move of the old file back, when it is refused
  DWORD rename_refusal;      // the rename's error, when it is refused too
  int expected;              // the failure number, 0 for none
  const char* control;       // control.fle after the run
};

// gtest shows a case by its name.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }


const RefusalCase* refusal_case = nullptr;

BOOL WINAPI RefusingReplaceFileW(LPCWSTR replaced, LPCWSTR, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
  if (refusal_case->moves_old_file_away && !MoveFileExW(replaced, backup, 0)) return FALSE;
  SetLastError(refusal_case->refusal);
  return FALSE;
}

BOOL WINAPI RefusingMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const bool restores = EndsWith(to, L"\\control.fle") && (flags & MOVEFILE_REPLACE_EXISTING) == 0;
  const DWORD refusal = restores ? refusal_case->restore_refusal : refusal_case->rename_refusal;
  if (refusal != kNoError) {
    SetLastError(refusal);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}

// Each refusal that the replace documents, with the state it leaves; the
// rename then puts the new file in place as it did before the replace was
// tried, or is refused as it was then. Nothing but control.fle is left, and
// it is whole: old or new.
const RefusalCase kRefusalCases[] = {
    {"replaced_not_removed", ERROR_UNABLE_TO_REMOVE_REPLACED, false, kNoError, kNoError, 0,
     "new\r\n"},
    {"replacement_not_moved", ERROR_UNABLE_TO_MOVE_REPLACEMENT, false, kNoError, kNoError, 0,
     "new\r\n"},
    {"old_file_left_under_backup", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, kNoError, kNoError, 0,
     "new\r\n"},
    {"old_file_not_put_back", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, ERROR_ACCESS_DENIED,
     kNoError, 0, "new\r\n"},
    {"metadata_refused", ERROR_ACCESS_DENIED, false, kNoError, kNoError, 0, "new\r\n"},
    {"flag_not_supported", ERROR_INVALID_PARAMETER, false, kNoError, kNoError, 0, "new\r\n"},
    {"no_replace_on_the_file_system", ERROR_NOT_SUPPORTED, false, kNoError, kNoError, 0, "new\r\n"},
    {"rename_refused_too", ERROR_UNABLE_TO_REMOVE_REPLACED, false, kNoError, ERROR_ACCESS_DENIED,
     kPathFileAccessError, "old\r\n"},
    {"old_file_put_back_and_rename_refused", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, true, kNoError,
     ERROR_GEN_FAILURE, kDeviceIoError, "old\r\n"},
};

class RefusedReplaceTest : public ReplaceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedReplaceTest, TheRenameTakesOverAndTheFileStaysWhole) {
  const ReplacedCalls replaced;
  refusal_case = &GetParam();
  TheWin32SystemCalls().ReplaceFileW = RefusingReplaceFileW;
  TheWin32SystemCalls().MoveFileExW = RefusingMoveFileExW;
  EXPECT_EQ(WriteNew(), GetParam().expected);
  EXPECT_EQ(Get("control.fle"), GetParam().control);
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedReplaceTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A replace that leaves the old file under its backup name -------------

BOOL WINAPI RefusedAsNotRemovableReplaceFileW(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
  return FALSE;
}

int moves_made = 0;

// The first move (the old file to its backup name) is made; every later one
// (the new file in, the old one back) is refused.
BOOL WINAPI FirstMoveOnlyMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (moves_made++ == 0) return MoveFileExW(from, to, flags);
  SetLastError(ERROR_GEN_FAILURE);
  return FALSE;
}

// Both moves refused after the old file went (as a forced stop between them
// leaves it too): control.fle is missing and its old bytes lie whole under
// the backup name. The check then reads them in its place and changes
// nothing; the next run, under the backup's lock, does the same, says so,
// and its replace puts the new file under the name and the backup goes.
TEST_F(ReplaceTest, AnOldFileLeftUnderItsBackupNameIsReadInItsPlace) {
  {
    const ReplacedCalls replaced;
    moves_made = 0;
    TheWin32SystemCalls().ReplaceFileW = RefusedAsNotRemovableReplaceFileW;
    TheWin32SystemCalls().MoveFileExW = FirstMoveOnlyMoveFileExW;
    EXPECT_EQ(WriteNew(), kDeviceIoError);
  }
  const std::vector<std::string> left = Entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.front().starts_with(".control.fle.ctlsync-") && left.front().ends_with(".old")) << left.front();
  EXPECT_EQ(Get(left.front()), "old\r\n");
  const std::string notice =
      "ctlsync: control.fle: missing; read from " + left.front() + ", where a run that did not finish its replace moved it\r\n";

  windows_tests::StartedProgram check(directory_.path(), L"--check");
  EXPECT_EQ(check.ExitStatus(), 1u) << "a run would change it";
  EXPECT_TRUE(check.StandardError().starts_with(notice)) << check.StandardError();
  EXPECT_EQ(Entries(), left) << "the check changed something";

  windows_tests::StartedProgram next(directory_.path());
  EXPECT_EQ(next.ExitStatus(), 0u);
  EXPECT_EQ(next.StandardError(), notice);
  const program::TempDir alone;
  alone.Write("control.fle", "old\r\n");
  windows_tests::StartedProgram reference(alone.path());
  EXPECT_EQ(reference.ExitStatus(), 0u);
  EXPECT_EQ(Get("control.fle"), alone.Read("control.fle"));
  EXPECT_EQ(Get("control.tmp"), alone.Read("control.tmp"));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// A backup beside a control.fle that is there is no one's business: it
// stays as it is.
TEST_F(ReplaceTest, ABackupBesideAControlFileThatIsThereStays) {
  directory_.Write(".control.fle.ctlsync-1-0123456789abcdef.old", "older\r\n");
  windows_tests::StartedProgram run(directory_.path());
  EXPECT_EQ(run.ExitStatus(), 0u);
  EXPECT_EQ(run.StandardError(), "");
  EXPECT_EQ(Get(".control.fle.ctlsync-1-0123456789abcdef.old"), "older\r\n");
}

}  // namespace
}  // namespace ctlsync
