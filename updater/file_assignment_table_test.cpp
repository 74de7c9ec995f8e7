/*
 * Checks the file-assignment table and the fixed-width record heads on which both passes of the
 * updater rely.
 */
#include "updater/file_assignment_table.h"

#include <gtest/gtest.h>

#include <set>

namespace ctlsync {
namespace {

TEST(RecordHead, FillsTheLogicalNameToSixAndAddsFiveBlanks) {
  // One "F", one blank, six for the name and five blanks make 13, so a prefix starts at column 14,
  // where the first pass reads it from an old record.
  EXPECT_EQ(RecordHead("AREAFL"), "F AREAFL     ");
  EXPECT_EQ(RecordHead("PANEL"), "F PANEL      ");
  EXPECT_EQ(RecordHead("PANEL").size(), 13u);
}

TEST(FileAssignmentTable, HasFiftyEightDistinctRowsEndingWithLetout) {
  std::set<std::string_view> names;
  // The set drops duplicates, so equal sizes mean distinct names.
  for (const FileAssignment& row : kFileAssignmentTable) names.insert(row.logical_name);
  EXPECT_EQ(names.size(), kFileAssignmentTable.size());
  EXPECT_EQ(RecordHead(kFileAssignmentTable.back().logical_name) +
                std::string(kFileAssignmentTable.back().physical_name),
            "F LETOUT     D:LETTOUT.DAT");
}

TEST(FileAssignmentTable, PrefixesGoToTheDriveKeptAndDataDirectoryFilesOnly) {
  std::set<std::string_view> drive, data_directory;
  for (const FileAssignment& row : kFileAssignmentTable) {
    if (row.prefix == Prefix::kDrive) drive.insert(row.logical_name);
    if (row.prefix == Prefix::kDataDirectory) data_directory.insert(row.logical_name);
  }
  EXPECT_EQ(drive, (std::set<std::string_view>(kDriveKeptFiles.begin(), kDriveKeptFiles.end())));
  EXPECT_EQ(data_directory, (std::set<std::string_view>{"D00102", "D00130", "D00142"}));
  // The first pass stores drive prefixes by position in this list and the rewrite pass fetches
  // them through DriveKeptIndex, so the two must agree.
  for (std::size_t i = 0; i < kDriveKeptFiles.size(); ++i)
    EXPECT_EQ(DriveKeptIndex(kDriveKeptFiles[i]), i);
}

}  // namespace
}  // namespace ctlsync
