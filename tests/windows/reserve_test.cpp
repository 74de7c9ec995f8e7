// How the Windows primitives reserve room before a file written in place
// gives way to longer new bytes: its allocation size first, as Windows sets
// it without a change that readers see; where the file system has no call
// for that (wine has none), its end of file. Which of them the system takes,
// and what each refuses, come from the primitives' table of system
// functions, replaced for the test; the file is written in place because its
// access rights let it be written but not deleted.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"

namespace ctlsync {
namespace {

using test_support::FailureNumberOf;

constexpr DWORD kNoError = 0;
const std::string kOld = "old\r\n";
const std::string kNew = "a line of new bytes, longer than the old ones\r\n";

struct ReserveCase {
  const char* name;
  DWORD allocation_refusal;  // the error of setting the allocation size; none: it is set
  DWORD end_refusal;         // the error of moving the end of file; none: it moves
  int expected;              // the failure number, 0 for none
};

// gtest shows a case by its name.
void PrintTo(const ReserveCase& c, std::ostream* out) { *out << c.name; }

const ReserveCase* reserve_case = nullptr;
std::vector<FILE_INFO_BY_HANDLE_CLASS> classes_set;  // of the calls made, in order
LONGLONG allocation_asked = 0;

BOOL WINAPI ReservingSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                                LPVOID information, DWORD size) {
  classes_set.push_back(kind);
  if (kind == FileAllocationInfo) {
    allocation_asked = static_cast<FILE_ALLOCATION_INFO*>(information)->AllocationSize.QuadPart;
    if (reserve_case->allocation_refusal == kNoError) return TRUE;  // as Windows sets it
    SetLastError(reserve_case->allocation_refusal);
    return FALSE;
  }
  if (kind == FileEndOfFileInfo && reserve_case->end_refusal != kNoError) {
    SetLastError(reserve_case->end_refusal);
    return FALSE;
  }
  return SetFileInformationByHandle(file, kind, information, size);
}

// Setting the allocation is what Windows does; the refusals that mean the
// file system has no such call lead to the end of file; any other refusal
// stops the run, and the file is whole.
const ReserveCase kReserveCases[] = {
    {"allocation_set", kNoError, kNoError, 0},
    {"allocation_disk_full", ERROR_DISK_FULL, kNoError, kDiskFull},
    {"allocation_device_error", ERROR_GEN_FAILURE, kNoError, kDeviceIoError},
    {"no_allocation_call", ERROR_CALL_NOT_IMPLEMENTED, kNoError, 0},
    {"allocation_not_supported", ERROR_NOT_SUPPORTED, kNoError, 0},
    {"allocation_invalid_function", ERROR_INVALID_FUNCTION, kNoError, 0},
    {"allocation_invalid_parameter", ERROR_INVALID_PARAMETER, kNoError, 0},
    {"end_of_file_disk_full", ERROR_CALL_NOT_IMPLEMENTED, ERROR_DISK_FULL, kDiskFull},
    {"cannot_reserve", ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED, kPathFileAccessError},
};

class ReserveTest : public ::testing::TestWithParam<ReserveCase> {
 protected:
  void SetUp() override {
    directory_.Write("control.fle", kOld);
    directory_.Write("source.txt", "");
    saved_ = TheWin32SystemCalls();
    TheWin32SystemCalls().CreateFileW = RefusingDeleteCreateFileW;
    TheWin32SystemCalls().SetFileInformationByHandle = ReservingSetFileInformationByHandle;
    reserve_case = &GetParam();
    classes_set.clear();
    allocation_asked = 0;
  }
  void TearDown() override { TheWin32SystemCalls() = saved_; }

  std::string Control() const { return directory_.Read("control.fle"); }

  // control.fle written anew in place, its lines counted first, as a pass
  // writes it while it reads another file.
  int WriteNew(const std::string& line) {
    return FailureNumberOf([&] {
      OpenForReading(files_, directory_.Path("source.txt"), 1);
      OpenForWriting(files_, directory_.Path("control.fle"), 2);
      RunPass(files_, 1, 2, [&](LineReader&, LineWriter& control_file) { WriteLine(control_file, {line}); });
      CloseAll(files_);
    });
  }

  const program::TempDir directory_;
  TextFiles files_{SystemPlatform().files};
  Win32SystemCalls saved_{};
};

TEST_P(ReserveTest, RoomForTheLongerFileComesBeforeItsOldBytesGiveWay) {
  const ReserveCase& c = GetParam();
  EXPECT_EQ(WriteNew(kNew.substr(0, kNew.size() - 2)), c.expected);
  EXPECT_EQ(Control(), c.expected == 0 ? kNew : kOld);
  ASSERT_FALSE(classes_set.empty());
  EXPECT_EQ(classes_set.front(), FileAllocationInfo);
  EXPECT_EQ(allocation_asked, static_cast<LONGLONG>(kNew.size()));
  const bool end_moved = std::find(classes_set.begin(), classes_set.end(), FileEndOfFileInfo) != classes_set.end();
  const bool allocation_call_missing = c.allocation_refusal == ERROR_CALL_NOT_IMPLEMENTED ||
                                       c.allocation_refusal == ERROR_NOT_SUPPORTED ||
                                       c.allocation_refusal == ERROR_INVALID_FUNCTION ||
                                       c.allocation_refusal == ERROR_INVALID_PARAMETER;
  EXPECT_EQ(end_moved, allocation_call_missing);
}

// A file that does not grow is written over its own clusters: nothing to
// reserve, whatever the file system can do.
TEST_P(ReserveTest, NothingIsReservedForAFileThatDoesNotGrow) {
  EXPECT_EQ(WriteNew("new"), 0);
  EXPECT_EQ(Control(), "new\r\n");
  EXPECT_TRUE(classes_set.empty());
}

INSTANTIATE_TEST_SUITE_P(Systems, ReserveTest, ::testing::ValuesIn(kReserveCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync
