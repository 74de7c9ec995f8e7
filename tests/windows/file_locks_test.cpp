// The byte-range locks of the Windows primitives, on real files under wine:
// the run's lock, a byte of the file itself far past its end, which another
// run on any machine meets through the file system alone; and the lock of a
// whole file written in place, which another program's lock of a record in
// it refuses before a byte changes. A file system that gives no file ID, and
// the server's answers that wine cannot give, come from the primitives'
// table of system functions, replaced for the test.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/system_files.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"
#include "tests/windows/started_program.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

using test_support::FailureNumberOf;

// The byte a run locks, as every run on every machine must agree on it.
constexpr ULONGLONG kRunLockOffset = ULONGLONG{1} << 62;

OVERLAPPED At(ULONGLONG offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// A handle of another program's on a file, as the C run time opens it
// (others may read and write it), which may lock a range of it.
class OtherProgramsHandle {
 public:
  explicit OtherProgramsHandle(const std::string& path)
      : handle_(CreateFileW(fs::path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
  }
  ~OtherProgramsHandle() { CloseHandle(handle_); }
  OtherProgramsHandle(const OtherProgramsHandle&) = delete;
  OtherProgramsHandle& operator=(const OtherProgramsHandle&) = delete;

  bool Lock(ULONGLONG offset, DWORD length) {
    OVERLAPPED range = At(offset);
    return LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &range);
  }
  bool Unlock(ULONGLONG offset, DWORD length) {
    OVERLAPPED range = At(offset);
    return UnlockFileEx(handle_, 0, length, 0, &range);
  }

 private:
  HANDLE handle_;
};

// ---- A file written in place ----------------------------------------------

struct RecordLockCase {
  const char* name;
  bool record_locked;  // another program holds a lock on the first record
  std::string line;    // the new file's one line
  int expected;        // the failure number, 0 for none
};

// gtest shows a case by its name.
void PrintTo(const RecordLockCase& c, std::ostream* out) { *out << c.name; }

const std::string kOld = "A FIRST RECORD\r\nA SECOND RECORD\r\n";

// Shorter and longer than the old bytes: the refusal comes before the cut
// and before the reserve alike.
const RecordLockCase kRecordLockCases[] = {
    {"unlocked_shorter", false, "new", 0},
    {"unlocked_longer", false, std::string(100, 'n'), 0},
    {"record_locked_shorter", true, "new", kPermissionDenied},
    {"record_locked_longer", true, std::string(100, 'n'), kPermissionDenied},
};

class RecordLockTest : public ::testing::TestWithParam<RecordLockCase> {
 protected:
  void SetUp() override {
    directory_.Write("control.fle", kOld);
    directory_.Write("source.txt", "");
  }

  // control.fle written anew in place (its access rights let it be written
  // but not deleted), its lines counted first, as a pass writes it.
  int WriteInPlace(const std::string& line) {
    const ReplacedCalls replaced;
    TheWin32SystemCalls().CreateFileW = RefusingDeleteCreateFileW;
    TextFiles files{SystemPlatform().files};
    return FailureNumberOf([&] {
      OpenForReading(files, directory_.Path("source.txt"), 1);
      OpenForWriting(files, directory_.Path("control.fle"), 2);
      RunPass(files, 1, 2, [&](LineReader&, LineWriter& control_file) { WriteLine(control_file, {line}); });
      CloseAll(files);
    });
  }

  const program::TempDir directory_;
};

TEST_P(RecordLockTest, AnotherProgramsLockRefusesTheWriteBeforeAByteChanges) {
  const RecordLockCase& c = GetParam();
  OtherProgramsHandle other(directory_.Path("control.fle"));
  if (c.record_locked) {
    ASSERT_TRUE(other.Lock(0, 16)) << GetLastError();
  }
  EXPECT_EQ(WriteInPlace(c.line), c.expected);
  if (c.record_locked) other.Unlock(0, 16);
  EXPECT_EQ(directory_.Read("control.fle"), c.expected == 0 ? c.line + "\r\n" : kOld);
  EXPECT_EQ(directory_.Entries(), (std::vector<std::string>{"control.fle", "source.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Records, RecordLockTest, ::testing::ValuesIn(kRecordLockCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the whole file is locked for its overwrite, another program cannot
// lock a record of it, nor can another handle take the run's byte twice.
TEST(InPlaceLockTest, HoldsTheWholeFileUntilTheClose) {
  const program::TempDir directory;
  directory.Write("control.fle", kOld);
  OtherProgramsHandle other(directory.Path("control.fle"));
  Target target;
  std::unique_ptr<SystemFile> file;
  ASSERT_EQ(TheSystemFiles().OpenTarget(directory.Path("control.fle"), target, file), 0);
  EXPECT_TRUE(other.Lock(0, 16)) << "locked before the first write";
  other.Unlock(0, 16);
  ASSERT_EQ(file->Write(std::string("new")), 0);
  EXPECT_FALSE(other.Lock(0, 16)) << "not locked from the first write on";
  EXPECT_FALSE(other.Lock(1000, 16)) << "not locked past the old end";
  EXPECT_TRUE(other.Lock(kRunLockOffset, 1)) << "the run's byte is part of it";
  other.Unlock(kRunLockOffset, 1);
  ASSERT_EQ(file->Close(), 0);
  EXPECT_TRUE(other.Lock(0, 16)) << "not let go at the close";
}

// ---- The run's lock -------------------------------------------------------

constexpr std::string_view kWaitLine = "ctlsync: control.fle: waiting for another run, which holds it locked\r\n";

// Another run, seen only through the byte of control.fle that it locks (no
// named object, nothing of this machine's): a run says that it waits, waits
// while it is held, and has not touched the file, then does its whole run
// once it is let go. It cannot end while the byte is held, so the wait for
// its end fails only when the lock does not hold it.
TEST(RunLockTest, ARunWaitsForTheByteAnotherRunHolds) {
  const program::TempDir directory;
  directory.Write("control.fle", kOld);
  OtherProgramsHandle other_run(directory.Path("control.fle"));
  ASSERT_TRUE(other_run.Lock(kRunLockOffset, 1)) << GetLastError();
  windows_tests::StartedProgram run(directory.path());
  EXPECT_TRUE(run.SaysOnStandardError(kWaitLine)) << run.StandardError();
  EXPECT_FALSE(run.EndedWithin(1000)) << "the run did not wait for the byte";
  EXPECT_EQ(directory.Read("control.fle"), kOld);
  EXPECT_EQ(directory.Entries(), std::vector<std::string>{"control.fle"});
  ASSERT_TRUE(other_run.Unlock(kRunLockOffset, 1));
  EXPECT_EQ(run.ExitStatus(), 0u);
  EXPECT_EQ(run.StandardError(), kWaitLine);
  EXPECT_NE(directory.Read("control.fle"), kOld);
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

// Two runs at once take turns: each finds the file the other left, whole.
TEST(RunLockTest, TwoRunsAtOnceTakeTurns) {
  const program::TempDir directory;
  directory.Write("control.fle", kOld);
  OtherProgramsHandle holder(directory.Path("control.fle"));
  ASSERT_TRUE(holder.Lock(kRunLockOffset, 1)) << GetLastError();
  std::string once;
  {
    windows_tests::StartedProgram first(directory.path());
    windows_tests::StartedProgram second(directory.path());
    EXPECT_TRUE(first.SaysOnStandardError(kWaitLine)) << first.StandardError();
    EXPECT_TRUE(second.SaysOnStandardError(kWaitLine)) << second.StandardError();
    ASSERT_TRUE(holder.Unlock(kRunLockOffset, 1));
    EXPECT_EQ(first.ExitStatus(), 0u);
    EXPECT_EQ(second.ExitStatus(), 0u);
  }
  const program::TempDir alone;
  alone.Write("control.fle", kOld);
  { windows_tests::StartedProgram run(alone.path()); EXPECT_EQ(run.ExitStatus(), 0u); }
  { windows_tests::StartedProgram run(alone.path()); EXPECT_EQ(run.ExitStatus(), 0u); }
  EXPECT_EQ(directory.Read("control.fle"), alone.Read("control.fle"));
  EXPECT_EQ(directory.Read("control.tmp"), alone.Read("control.tmp"));
}

// ---- A file system that gives no file ID -----------------------------------

BOOL WINAPI NoIndexGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  if (!GetFileInformationByHandle(file, information)) return FALSE;
  information->nFileIndexHigh = 0;
  information->nFileIndexLow = 0;
  return TRUE;
}

BOOL WINAPI NoIdGetFileInformationByHandleEx(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD) {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Each file is known by its final path instead: two files are two, and one
// file by two spellings of its name is one; both passes of a run work.
TEST(NoFileIdTest, FilesAreKnownByTheirFinalPaths) {
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\nF OLD\r\n");
  const ReplacedCalls replaced;
  TheWin32SystemCalls().GetFileInformationByHandle = NoIndexGetFileInformationByHandle;
  TheWin32SystemCalls().GetFileInformationByHandleEx = NoIdGetFileInformationByHandleEx;
  directory.Write("other.fle", "other");
  EXPECT_FALSE(TheSystemFiles().SameFile(directory.Path("control.fle"), directory.Path("other.fle")));
  EXPECT_TRUE(TheSystemFiles().SameFile(directory.Path("control.fle"), directory.Path("CONTROL.FLE")));
  auto files_of_a_run = std::make_unique<TextFiles>(SystemPlatform().files);
  TextFiles& files = *files_of_a_run;
  const int number = FailureNumberOf([&] {
    OpenForReading(files, directory.Path("control.fle"), 1);
    OpenForWriting(files, directory.Path("control.tmp"), 2);
    while (!AtEnd(files, 1)) WriteLine(files, 2, {ReadLine(files, 1)});
    CloseAll(files);
    OpenForReading(files, directory.Path("control.tmp"), 1);
    OpenForWriting(files, directory.Path("control.fle"), 2);
    while (!AtEnd(files, 1)) WriteLine(files, 2, {ReadLine(files, 1), "!"});
    CloseAll(files);
  });
  files_of_a_run.reset();
  EXPECT_EQ(number, 0);
  EXPECT_EQ(directory.Read("control.fle"), "A!\r\nF OLD!\r\n");
  EXPECT_EQ(directory.Entries(), (std::vector<std::string>{"control.fle", "control.tmp", "other.fle"}));
}

}  // namespace
}  // namespace ctlsync
