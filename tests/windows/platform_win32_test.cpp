// The Windows platform under the text-file services, where only a second
// handle in the same process can stand in for another program at a given
// moment: a target opened by someone else between the open for writing and
// close all, or held open by someone else from before the open for writing.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/text_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

class HeldAtCloseTest : public ::testing::TestWithParam<DWORD> {
 protected:
  std::string PathOf(const std::string& name) const { return directory_.Path(name); }
  std::string Get(const std::string& name) const { return directory_.Read(name); }
  std::vector<std::string> Entries() const { return directory_.Entries(); }

  const program::TempDir directory_;
  TextFiles files_{SystemPlatform().files};
};

// Sharing modes another program may hold the file with: reading only, and
// the C run time's (reading and writing, but not replacing). None at all
// cannot be had while a run holds the file: its lock is a handle that reads.
INSTANTIATE_TEST_SUITE_P(Sharing, HeldAtCloseTest,
                         ::testing::Values(DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}));

TEST_P(HeldAtCloseTest, IsPermissionDeniedAndLeavesTheFileAsItWas) {
  std::ofstream(PathOf("control.fle"), std::ios::binary) << "old\r\n";
  OpenForWriting(files_, PathOf("control.fle"), 2);
  WriteLine(files_, 2, {"new"});
  const HANDLE other = CreateFileW(fs::path(PathOf("control.fle")).c_str(), GENERIC_READ, GetParam(),
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  int number = 0;
  try {
    CloseAll(files_);
  } catch (const Failure& failure) {
    number = failure.number;
  }
  CloseHandle(other);
  EXPECT_EQ(number, kPermissionDenied);
  EXPECT_EQ(Get("control.fle"), "old\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
}

// Held from before the open for writing: with the C run time's sharing the
// file can be written though not replaced, so it is written in place and the
// other program reads the new bytes through its handle; held without write
// sharing, it cannot be opened for writing at all.
TEST_P(HeldAtCloseTest, HeldFromBeforeTheOpenIsWrittenInPlaceWhenItsSharingLetsIt) {
  std::ofstream(PathOf("control.fle"), std::ios::binary) << "old\r\n";
  const HANDLE other = CreateFileW(fs::path(PathOf("control.fle")).c_str(), GENERIC_READ, GetParam(),
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  const int number = test_support::FailureNumberOf([&] {
    OpenForWriting(files_, PathOf("control.fle"), 2);
    WriteLine(files_, 2, {"new"});
    CloseAll(files_);
  });
  char seen[16] = {};
  DWORD count = 0;
  ReadFile(other, seen, sizeof seen, &count, nullptr);
  CloseHandle(other);
  const bool shared = (GetParam() & FILE_SHARE_WRITE) != 0;
  EXPECT_EQ(number, shared ? 0 : kPermissionDenied);
  EXPECT_EQ(Get("control.fle"), shared ? "new\r\n" : "old\r\n");
  EXPECT_EQ(std::string(seen, count), shared ? "new\r\n" : "old\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
}

}  // namespace
}  // namespace ctlsync
