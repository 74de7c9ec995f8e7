/*
 * Runs TextFiles over the memory file system to check when written bytes become visible and how
 * names are matched, looking into the map directly to see what a commit has put there.
 */
#include "services/memory_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync {
namespace {

using test_support::FailureNumberOf;

TEST(MemoryFileSystem, AFileWrittenIsThereOnlyFromItsCommitOn) {
  MemoryFileSystem memory;
  memory.Files()["out.txt"] = "old\r\n";
  TextFiles files(memory);
  OpenForWriting(files, "out.txt", 2);
  // 602 bytes with CR LF, more than one block, so the old bytes must outlast a block written out
  // before the close.
  WriteLine(files, 2, {std::string(600, 'n')});
  EXPECT_EQ(memory.Files()["out.txt"], "old\r\n");
  CloseAll(files);
  EXPECT_EQ(memory.Files()["out.txt"], std::string(600, 'n') + "\r\n");
}

TEST(MemoryFileSystem, AnAbandonedFileLeavesTheOldBytes) {
  MemoryFileSystem memory;
  memory.Files()["out.txt"] = "old\r\n";
  {
    // Leaving this scope without CloseAll destroys the open file uncommitted.
    TextFiles files(memory);
    OpenForWriting(files, "out.txt", 2);
    WriteLine(files, 2, {std::string(600, 'n')});
  }
  EXPECT_EQ(memory.Files(), (MemoryFiles{{"out.txt", "old\r\n"}}));
}

TEST(MemoryFileSystem, ReadsWhatIsThereByItsExactName) {
  MemoryFileSystem memory;
  // The second line is longer than a block, and the last ends at the end of the file without CR
  // LF.
  memory.Files()["in.txt"] = "A\r\n" + std::string(700, 'b') + "\r\nC";
  TextFiles files(memory);
  EXPECT_EQ(FailureNumberOf([&] { OpenForReading(files, "IN.TXT", 1); }), kFileNotFound);
  OpenForReading(files, "in.txt", 1);
  std::vector<std::string> lines;
  while (!AtEnd(files, 1)) lines.emplace_back(ReadLine(files, 1));
  EXPECT_EQ(lines, (std::vector<std::string>{"A", std::string(700, 'b'), "C"}));
  CloseAll(files);
}

}  // namespace
}  // namespace ctlsync
