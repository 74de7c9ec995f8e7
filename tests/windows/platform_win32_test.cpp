// The Windows platform under the text-file services, where only a second
// handle in the same process can stand in for another program at a given
// moment: a target opened by someone else between the open for writing and
// close all, or held open by someone else from before the open for writing.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

class HeldAtCloseTest : public ::testing::TestWithParam<DWORD> {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() /
                 ("ctlsync-windows-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(directory_));
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

  std::string Get(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory_))
      names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path directory_;
};

// Sharing modes another program may hold the file with: none, and the C run
// time's (reading and writing, but not replacing).
INSTANTIATE_TEST_SUITE_P(Sharing, HeldAtCloseTest,
                         ::testing::Values(DWORD{0}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}));

TEST_P(HeldAtCloseTest, IsPermissionDeniedAndLeavesTheFileAsItWas) {
  std::ofstream(PathOf("control.fle"), std::ios::binary) << "old\r\n";
  OpenForWriting(PathOf("control.fle"), 2);
  WriteLine(2, {"new"});
  const HANDLE other = CreateFileW((directory_ / "control.fle").c_str(), GENERIC_READ, GetParam(),
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  int number = 0;
  try {
    CloseAll();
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
// other program reads the new bytes through its handle; held with no
// sharing, it cannot be opened at all.
TEST_P(HeldAtCloseTest, HeldFromBeforeTheOpenIsWrittenInPlaceWhenItsSharingLetsIt) {
  std::ofstream(PathOf("control.fle"), std::ios::binary) << "old\r\n";
  const HANDLE other = CreateFileW((directory_ / "control.fle").c_str(), GENERIC_READ, GetParam(),
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
  const int number = test_support::FailureNumberOf([&] {
    OpenForWriting(PathOf("control.fle"), 2);
    WriteLine(2, {"new"});
    CloseAll();
  });
  char seen[16] = {};
  DWORD count = 0;
  ReadFile(other, seen, sizeof seen, &count, nullptr);
  CloseHandle(other);
  const bool shared = GetParam() != 0;
  EXPECT_EQ(number, shared ? 0 : kPermissionDenied);
  EXPECT_EQ(Get("control.fle"), shared ? "new\r\n" : "old\r\n");
  EXPECT_EQ(std::string(seen, count), shared ? "new\r\n" : "old\r\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"control.fle"});
}

}  // namespace
}  // namespace ctlsync
