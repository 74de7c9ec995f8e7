// Folders that wine cannot make, on real files, with the system functions
// of the primitives' table that give their answers replaced for the test: a
// folder on a file server whose file another machine's program holds open,
// and a folder whose access rights let users make files but not delete or
// rename them.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"
#include "tests/windows/two_passes.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

using test_support::FailureNumberOf;

bool EndsWith(LPCWSTR path, std::wstring_view name) { return std::wstring_view(path).ends_with(name); }

// The file ID of a file: a replace puts another file in its place, a write
// in place keeps it.
ULONGLONG IdentityOf(const std::string& path) {
  const HANDLE file = CreateFileW(fs::path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
  CloseHandle(file);
  return (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
}

// The file `path` written anew with the line "new" by a run of its own.
int WriteNew(const std::string& path) {
  TextFiles files{SystemPlatform().files};
  return FailureNumberOf([&] {
    OpenForWriting(files, path, 2);
    WriteLine(files, 2, {"new"});
    CloseAll(files);
  });
}

// ---- A file on a share that another machine's program holds ---------------

UINT drive_type = DRIVE_FIXED;  // of every drive
int sharing_refusals = 0;       // how many more opens with delete access are refused

UINT WINAPI DriveTypeOfTheCase(LPCWSTR) { return drive_type; }

HANDLE WINAPI HeldElsewhereCreateFileW(LPCWSTR path, DWORD access, DWORD sharing,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                       HANDLE model) {
  if (EndsWith(path, L"\\control.fle") && (access & DELETE) != 0 && sharing_refusals > 0) {
    --sharing_refusals;
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

struct BusyCase {
  const char* name;
  UINT drive_type;
  int sharing_refusals;
  int expected;           // the failure number, 0 for none
  bool written_in_place;  // else replaced, when it succeeds
};

// gtest shows a case by its name.
void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

// A local file held so is written in place, as the suite's own programs on
// the machine hold it; on a share the holder may be reading it from another
// machine: the run waits a moment, asks again, and at last refuses.
const BusyCase kBusyCases[] = {
    {"local_held", DRIVE_FIXED, 1000, 0, true},
    {"share_held_for_a_moment", DRIVE_REMOTE, 2, 0, false},
    {"share_held", DRIVE_REMOTE, 1000, kPermissionDenied, false},
};

class BusyShareTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyShareTest, IsWaitedForThenRefusedWithNothingChanged) {
  const BusyCase& c = GetParam();
  const program::TempDir directory;
  directory.Write("control.fle", "old\r\n");
  const ULONGLONG before = IdentityOf(directory.Path("control.fle"));
  {
    const ReplacedCalls replaced;
    drive_type = c.drive_type;
    sharing_refusals = c.sharing_refusals;
    TheWin32SystemCalls().GetDriveTypeW = DriveTypeOfTheCase;
    TheWin32SystemCalls().CreateFileW = HeldElsewhereCreateFileW;
    EXPECT_EQ(WriteNew(directory.Path("control.fle")), c.expected);
  }
  EXPECT_EQ(directory.Read("control.fle"), c.expected == 0 ? "new\r\n" : "old\r\n");
  if (c.expected == 0) {
    EXPECT_EQ(IdentityOf(directory.Path("control.fle")) == before, c.written_in_place);
  }
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{"control.fle"});
}

INSTANTIATE_TEST_SUITE_P(Holders, BusyShareTest, ::testing::ValuesIn(kBusyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A share lost during the overwrite -------------------------------------

int writes_to_the_target = 0;

// The second block written into control.fle itself meets a share that went
// away; every other write is made.
BOOL WINAPI LostAfterTheFirstBlockWriteFile(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                                             LPOVERLAPPED overlapped) {
  wchar_t path[1024];
  const DWORD length = GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
  if (length > 0 && length < 1024 && std::wstring_view(path, length).ends_with(L"\\control.fle") &&
      ++writes_to_the_target == 2) {
    SetLastError(ERROR_DEV_NOT_EXIST);  // "The specified network resource or device is no longer available."
    return FALSE;
  }
  return WriteFile(file, bytes, count, written, overlapped);
}

// A control.fle that may be written but not deleted is copied over from a
// complete copy beside it. The server lost after the first block of that
// copy: the run says the disk failed (57), never that the files are as they
// were, and the next run finishes the copy from the complete copy first.
TEST(LostShareTest, AfterTheFirstBlockIsTheDisksFailureAndTheNextRunFinishes) {
  const program::TempDir directory;
  std::string old_bytes;
  for (int record = 0; record < 100; ++record) old_bytes += "A OLD RECORD " + std::to_string(record) + "\r\n";
  directory.Write("control.fle", old_bytes);
  directory.Write("source.txt", "");
  std::string new_bytes;
  for (int record = 0; record < 100; ++record) new_bytes += "A NEW RECORD OF A GREATER LENGTH " + std::to_string(record) + "\r\n";
  int number = 0;
  {
    const ReplacedCalls replaced;
    writes_to_the_target = 0;
    TheWin32SystemCalls().CreateFileW = RefusingDeleteCreateFileW;
    TheWin32SystemCalls().WriteFile = LostAfterTheFirstBlockWriteFile;
    TextFiles files{SystemPlatform().files};
    number = FailureNumberOf([&] {
      OpenForReading(files, directory.Path("source.txt"), 1);
      OpenForWriting(files, directory.Path("control.fle"), 2);
      RunPass(files, 1, 2, [&](LineReader&, LineWriter& out) {
        for (int record = 0; record < 100; ++record)
          WriteLine(out, {"A NEW RECORD OF A GREATER LENGTH " + std::to_string(record)});
      });
      CloseAll(files);
    });
  }
  EXPECT_EQ(number, kDeviceIoError);
  EXPECT_NE(directory.Read("control.fle"), old_bytes);
  EXPECT_EQ(directory.Read(".control.fle.ctlsync-complete"), new_bytes);
  {
    TextFiles next{SystemPlatform().files};
    EXPECT_EQ(FailureNumberOf([&] {
                OpenForReading(next, directory.Path("control.fle"), 1);
                CloseAll(next);
              }),
              0);
  }
  EXPECT_EQ(directory.Read("control.fle"), new_bytes);
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "source.txt"}));
}

// ---- A folder that keeps what is made in it -------------------------------

// Its access rights let the user make a file and write it, but delete or
// rename none: every open by name that asks for delete access is refused,
// and so is every removal and move. The maker of a new file gets the access
// it asks for, as the system grants it.
HANDLE WINAPI KeepingCreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model) {
  if ((access & DELETE) != 0 && disposition != CREATE_NEW) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

BOOL WINAPI KeepingDeleteFileW(LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI KeepingMoveFileExW(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI KeepingReplaceFileW(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

struct KeepingCase {
  const char* name;
  bool scratch_file_there;
  int expected;
  std::vector<std::string> entries;
};

// gtest shows a case by its name.
void PrintTo(const KeepingCase& c, std::ostream* out) { *out << c.name; }

// Treated as a folder that takes no new entry: both files written in place
// where they exist; without control.tmp, the new one is made in its own
// place. Nothing is ever left beside them.
const KeepingCase kKeepingCases[] = {
    {"with_a_scratch_file", true, 0, {"control.fle", "control.tmp"}},
    {"without_a_scratch_file", false, 0, {"control.fle", "control.tmp"}},
};

class KeepingFolderTest : public ::testing::TestWithParam<KeepingCase> {};

TEST_P(KeepingFolderTest, TakesNoNewEntryAndKeepsNothingBeside) {
  const KeepingCase& c = GetParam();
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\nF OLD\r\n");
  if (c.scratch_file_there) directory.Write("control.tmp", "old scratch\r\n");
  int number = 0;
  {
    const ReplacedCalls replaced;
    TheWin32SystemCalls().CreateFileW = KeepingCreateFileW;
    TheWin32SystemCalls().DeleteFileW = KeepingDeleteFileW;
    TheWin32SystemCalls().MoveFileExW = KeepingMoveFileExW;
    TheWin32SystemCalls().ReplaceFileW = KeepingReplaceFileW;
    number = RunTwoPasses(directory);
  }
  EXPECT_EQ(number, c.expected);
  EXPECT_EQ(directory.Read("control.fle"), c.expected == 0 ? "A!\r\nF OLD!\r\n" : "A\r\nF OLD\r\n");
  EXPECT_EQ(directory.Entries(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(Folders, KeepingFolderTest, ::testing::ValuesIn(kKeepingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync
