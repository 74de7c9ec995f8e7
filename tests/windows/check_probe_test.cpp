// The check on Windows opens nothing for writing: what a write would meet
// is asked of the attributes, the volume's read-only flag and the access
// rules. Every open of the check is watched through the primitives' table,
// and the access rules' answer and the volume's flag are the table's too,
// since wine's grant every access and mount nothing read-only.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/platform.h"
#include "services/system_files.h"
#include "tests/temp_dir.h"
#include "tests/windows/checked.h"

namespace ctlsync {
namespace {

constexpr DWORD kWriting = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE |
                           WRITE_DAC | WRITE_OWNER | FILE_WRITE_EA | MAXIMUM_ALLOWED;

std::vector<std::wstring> opened_for_writing;  // by the check

HANDLE WINAPI WatchedCreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE model) {
  if ((access & kWriting) != 0 || disposition != OPEN_EXISTING) opened_for_writing.emplace_back(path);
  return CreateFileW(path, access, sharing, security, disposition, flags, model);
}

DWORD refused_rights = 0;  // that the access rules refuse
bool read_only_volume = false;

BOOL WINAPI RulesOfTheCase(LPCWSTR, DWORD access) { return (access & refused_rights) == 0; }

BOOL WINAPI VolumeOfTheCase(HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial, LPDWORD length,
                            LPDWORD flags, LPWSTR system, DWORD system_size) {
  if (!GetVolumeInformationByHandleW(file, name, name_size, serial, length, flags, system, system_size)) return FALSE;
  if (read_only_volume && flags != nullptr) *flags |= FILE_READ_ONLY_VOLUME;
  return TRUE;
}

struct ProbeCase {
  const char* name;
  bool scratch_file_there;
  DWORD refused_rights;
  bool read_only_volume;
  int expected;  // the check's exit status
};

// gtest shows a case by its name.
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

// As the run would end: 1 (it would change control.fle) where it may
// write, 75 where the rules refuse a write (or a new control.tmp), 70 on a
// read-only volume.
const ProbeCase kProbeCases[] = {
    {"writable", true, 0, false, 1},
    {"writable_no_scratch_file", false, 0, false, 1},
    {"rules_refuse_writing", true, FILE_WRITE_DATA, false, 75},
    {"rules_refuse_a_new_file", false, FILE_ADD_FILE, false, 75},
    {"rules_refuse_deleting", true, DELETE | FILE_DELETE_CHILD, false, 1},
    {"read_only_volume", true, 0, true, 70},
    {"read_only_volume_no_scratch_file", false, 0, true, 70},
};

class CheckProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CheckProbeTest, OpensNothingForWritingAndGivesTheRunsAnswer) {
  const ProbeCase& c = GetParam();
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\n");
  if (c.scratch_file_there) directory.Write("control.tmp", "old\r\n");
  opened_for_writing.clear();
  refused_rights = c.refused_rights;
  read_only_volume = c.read_only_volume;
  const Checked checked = CheckIn(directory.path(), [] {
    TheWin32SystemCalls().CreateFileW = WatchedCreateFileW;
    TheWin32SystemCalls().RulesAllow = RulesOfTheCase;
    TheWin32SystemCalls().GetVolumeInformationByHandleW = VolumeOfTheCase;
  });
  EXPECT_EQ(checked.status, c.expected) << checked.shown;
  EXPECT_TRUE(opened_for_writing.empty()) << std::filesystem::path(opened_for_writing.front());
  EXPECT_EQ(directory.Read("control.fle"), "A\r\n");
  EXPECT_EQ(directory.Entries().size(), c.scratch_file_there ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Probes, CheckProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The access check itself, on wine's own rules: a file this user made may
// be written by it.
TEST(AccessCheckTest, GrantsWhatTheRulesGrant) {
  const program::TempDir directory;
  directory.Write("control.fle", "A\r\n");
  const std::wstring path = std::filesystem::path(directory.Path("control.fle")).wstring();
  EXPECT_TRUE(TheWin32SystemCalls().RulesAllow(path.c_str(), FILE_GENERIC_WRITE));
  EXPECT_TRUE(TheWin32SystemCalls().RulesAllow(path.c_str(), FILE_GENERIC_READ));
}

}  // namespace
}  // namespace ctlsync
