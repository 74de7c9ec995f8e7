// The control file's form as the updater writes it: the fixed table of 58
// file-assignment records that ends every control file, and their layout.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ctlsync {

// What stands in front of a row's physical name.
enum class Prefix {
  kNone,
  kDrive,          // the drive prefix carried over for the row's drive-kept file
  kDataDirectory,  // "$DD_DIR\" when DD_DIR is set
};

struct FileAssignment {
  std::string_view logical_name;
  std::string_view physical_name;
  Prefix prefix;
};

// The rows in the order they are written, which is neither alphabetical nor
// numerical.
extern const std::array<FileAssignment, 58> kFileAssignmentTable;

// The five files whose drive prefix is carried over from the old control
// file, in the order the first pass tests them.
inline constexpr std::array<std::string_view, 5> kDriveKeptFiles = {
    "QDETIN", "QDETOT", "QSAVEO", "QUOOUT", "SORTNT"};

// Index in kDriveKeptFiles of a drive-kept file's logical name.
std::size_t DriveKeptIndex(std::string_view logical_name);

inline constexpr std::string_view kDataDirectoryPrefix = "$DD_DIR\\";

// Columns 1 to 13 of a file-assignment record: "F", a blank, the logical name
// filled with blanks to 6 characters, 5 blanks.
std::string RecordHead(std::string_view logical_name);

}  // namespace ctlsync
