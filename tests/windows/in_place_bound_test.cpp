// A folder that takes no new entry, on Windows: a file there is written in
// place, with no complete copy beside it to finish from, and the system
// ends a console program about five seconds after the console window
// closes or the user logs off. So a file is written in place only up to a
// length that is written well within that time; a longer one is refused
// with 75 before it changes, the detail line saying why, and the check
// gives the same answer. The folder's refusal of a new file is the
// primitives' table's, as the access rights that refuse it would give it
// (wine lets root make files anywhere).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32_system_calls.h"
#include "services/platform.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "tests/windows/replaced_calls.h"
#include "updater/check.h"
#include "updater/updater.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartLines = "Updating file names in control file ......\r\n\r\n";
constexpr std::string_view kWhy = "more than 65,536 bytes to write in place";

bool NamesAFileOfTheRun(LPCWSTR path) {
  const std::wstring_view name(path);
  return name.ends_with(L"\\control.fle") || name.ends_with(L"\\control.tmp");
}

// The same folder as the access check sees it: it refuses adding a file.
BOOL WINAPI NoNewEntryRulesAllow(LPCWSTR path, DWORD access) {
  return NamesAFileOfTheRun(path) || (access & FILE_ADD_FILE) == 0;
}

ULONGLONG IdentityOf(const std::string& path) {
  const HANDLE file =
      CreateFileW(fs::path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION information{};
  EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
  CloseHandle(file);
  return (ULONGLONG{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
}

// Records of 64 bytes each with their line end, kept by the run as they
// are: control.tmp gets 64 bytes a record, control.fle as many and the
// file-assignment table.
std::string Records(int count) {
  std::string records;
  for (int i = 0; i < count; ++i)
    records += "A RECORD OF THE SUITE, SIXTY-TWO CHARACTERS LONG WITHOUT ITS E\r\n";
  return records;
}

struct BoundCase {
  const char* name;
  int records;
  int expected;          // the run's failure number, 0 for none
  bool scratch_written;  // else control.tmp is as it was
};

// gtest shows a case by its name.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

const BoundCase kBoundCases[] = {
    {"both_within_the_bound", 500, 0, true},
    {"scratch_file_at_the_bound", 1024, kPathFileAccessError, true},  // 65,536 bytes; control.fle more
    {"control_file_over_it", 1010, kPathFileAccessError, true},       // 64,640 bytes and the table
    {"scratch_file_over_it", 1025, kPathFileAccessError, false},
};

struct Ended {
  int status = 0;
  std::string output;
  std::string error;
};

class InPlaceBoundTest : public ::testing::TestWithParam<BoundCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(Records(1).size(), 64u);
    directory_.Write("control.fle", Records(GetParam().records));
    directory_.Write("control.tmp", "old scratch\r\n");
  }

  // The whole run, or the check, in the folder that takes no new entry.
  Ended Run(bool check) {
    const program::InDirectory inside(directory_.path());
    test_support::CapturedConsole console;
    test_support::ListedEnvironment environment;
    const Platform platform{SystemPlatform().files, console, environment};
    Ended ended;
    {
      const ReplacedCalls replaced;
      TheWin32SystemCalls().CreateFileW = NoNewEntryCreateFileW;
      TheWin32SystemCalls().RulesAllow = NoNewEntryRulesAllow;
      if (check) {
        ended.status = CheckControlFile(platform);
      } else {
        RunServices services(platform);
        ended.status = RunUpdater(services, StartLines::kShown);
      }
    }
    ended.output = console.Output();
    ended.error = console.StandardError();
    return ended;
  }

  const program::TempDir directory_;
};

TEST_P(InPlaceBoundTest, WritesInPlaceOnlyWithinTheBoundAndRefusesTheRestUnchanged) {
  const BoundCase& c = GetParam();
  const std::string control = directory_.Read("control.fle");
  const ULONGLONG control_identity = IdentityOf(directory_.Path("control.fle"));
  const ULONGLONG scratch_identity = IdentityOf(directory_.Path("control.tmp"));
  const Ended run = Run(false);
  EXPECT_EQ(run.status, c.expected) << run.output << run.error;
  EXPECT_EQ(directory_.Read("control.tmp"), c.scratch_written ? Records(c.records) : "old scratch\r\n");
  const std::string rewritten = directory_.Read("control.fle");
  if (c.expected == 0) {
    EXPECT_TRUE(rewritten.starts_with(Records(c.records))) << "control.fle was not rewritten";
    EXPECT_GT(rewritten.size(), control.size());
    EXPECT_LE(rewritten.size(), 65536u);
    EXPECT_EQ(run.error, "");
  } else {
    EXPECT_EQ(rewritten, control) << "control.fle changed";
    const std::string file = c.scratch_written ? "control.fle" : "control.tmp";
    EXPECT_NE(run.error.find("ctlsync: " + file + ": cannot make room: " + std::string(kWhy)),
              std::string::npos)
        << run.error;
    EXPECT_NE(run.error.find("let the folder take new files"), std::string::npos) << run.error;
  }
  EXPECT_EQ(IdentityOf(directory_.Path("control.fle")), control_identity) << "not written in place";
  EXPECT_EQ(IdentityOf(directory_.Path("control.tmp")), scratch_identity) << "not written in place";
  EXPECT_EQ(directory_.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

TEST_P(InPlaceBoundTest, TheCheckGivesTheRunsAnswer) {
  const BoundCase& c = GetParam();
  const Ended check = Run(true);
  EXPECT_EQ(check.status, c.expected == 0 ? kCheckWouldChange : c.expected) << check.error;
  EXPECT_EQ(directory_.Read("control.fle"), Records(c.records));
  EXPECT_EQ(directory_.Read("control.tmp"), "old scratch\r\n");
  EXPECT_EQ(directory_.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  if (c.expected == 0) return;
  const Ended run = Run(false);
  ASSERT_TRUE(run.output.starts_with(kStartLines)) << run.output;
  EXPECT_EQ(check.error, run.output.substr(kStartLines.size()) + run.error)
      << "the report and detail differ";
}

INSTANTIATE_TEST_SUITE_P(Lengths, InPlaceBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync
