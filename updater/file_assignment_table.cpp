/*
 * Holds the file-assignment rows as constant data, with two small helpers that don't read them. A
 * row's prefix kind says what goes before its physical name. For a row of kind kDrive,
 * DriveKeptIndex turns the logical name into a position in kDriveKeptFiles, while RecordHead lays
 * out the fixed-width start of a record from any logical name. Nothing here changes state, so the
 * calls need no order.
 */
#include "updater/file_assignment_table.h"

#include <algorithm>

namespace ctlsync {

// The size is spelled out: a row too many fails to compile, but a row too few would leave an empty
// one at the end. The kDrive rows must have the same logical names as kDriveKeptFiles, as
// DriveKeptIndex finds only those.
const std::array<FileAssignment, 58> kFileAssignmentTable = {{
    {"AREAFL", "AREAFL.FLE", Prefix::kNone},
    {"BUSDET", "BUSFILE.FLE", Prefix::kNone},
    {"CARDES", "CARDESC.FLE", Prefix::kNone},
    {"DATEFL", "DATE.FLE", Prefix::kNone},
    {"MAKEIN", "MAKEDESC.FLE", Prefix::kNone},
    {"MISSNG", "MISSING.FLE", Prefix::kNone},
    {"MNOTES", "MNOTES.FLE", Prefix::kNone},
    {"NEXTMT", "NEXTMNTH.FLE", Prefix::kNone},
    {"OCCDET", "OCCFILE.FLE", Prefix::kNone},
    {"PANEL", "PANEL.FLE", Prefix::kNone},
    {"PCODFL", "PCODLKP.FLE", Prefix::kNone},
    {"QDETIN", "QDETSINP", Prefix::kDrive},
    {"QDETOT", "QDETSOUT", Prefix::kDrive},
    {"QSAVEO", "QSAVEOUT", Prefix::kDrive},
    {"QUOOUT", "QUOOUT", Prefix::kDrive},
    {"SORTNT", "SORTNOTE.FLE", Prefix::kDrive},
    {"SQUCAR", "SQUCAR.FLE", Prefix::kNone},
    {"SQUPAT", "SQUPAT.FLE", Prefix::kNone},
    {"D01012", "RVC01012.DAT", Prefix::kNone},
    {"D01013", "RVC01013.DAT", Prefix::kNone},
    {"D01014", "RVC01014.DAT", Prefix::kNone},
    {"D01019", "RVC01019.DAT", Prefix::kNone},
    {"D01020", "RVC01020.DAT", Prefix::kNone},
    {"D01024", "RVC01024.DAT", Prefix::kNone},
    {"D01025", "RVC01025.DAT", Prefix::kNone},
    {"D01026", "RVC01026.DAT", Prefix::kNone},
    {"D01027", "RVC01027.DAT", Prefix::kNone},
    {"D01030", "RVC01030.DAT", Prefix::kNone},
    {"D01031", "RVC01031.TXT", Prefix::kNone},
    {"D01032", "RVC01032.DAT", Prefix::kNone},
    {"D01033", "RVC01033.DAT", Prefix::kNone},
    {"D01034", "RVC01034.DAT", Prefix::kNone},
    {"D01035", "RVC01035.DAT", Prefix::kNone},
    {"D01037", "RVC01037.DAT", Prefix::kNone},
    {"D01038", "RVC01038.DAT", Prefix::kNone},
    {"D01039", "RVC01039.DAT", Prefix::kNone},
    {"D01040", "RVC01040.DAT", Prefix::kNone},
    {"D01041", "RVC01041.DAT", Prefix::kNone},
    {"D01042", "RVC01042.DAT", Prefix::kNone},
    {"D01043", "RVC01043.DAT", Prefix::kNone},
    {"D01049", "RVC01049.DAT", Prefix::kNone},
    {"D01050", "RVC01050.DAT", Prefix::kNone},
    {"D01051", "RVC01051.DAT", Prefix::kNone},
    {"D01052", "RVC01052.DAT", Prefix::kNone},
    {"D01053", "RVC01053.DAT", Prefix::kNone},
    {"D01054", "RVC01054.DAT", Prefix::kNone},
    {"D01055", "RVC01055.DAT", Prefix::kNone},
    {"D00102", "RVC00102.DAT", Prefix::kDataDirectory},
    {"D00130", "RVC00130.DAT", Prefix::kDataDirectory},
    {"D00139", "RVC00139.DAT", Prefix::kNone},
    {"D00142", "RVC00142.DAT", Prefix::kDataDirectory},
    {"D00148", "RVC00148.DAT", Prefix::kNone},
    {"D00149", "RVC00149.DAT", Prefix::kNone},
    {"D01003", "RVC01003.DAT", Prefix::kNone},
    {"HELPDB", "KWHELPDB.DTA", Prefix::kNone},
    {"KWCONV", "KWCONV.FLE", Prefix::kNone},
    {"KWHELP", "KWHELP.DTA", Prefix::kNone},
    // The drive is part of the physical name, so every run writes it.
    {"LETOUT", "D:LETTOUT.DAT", Prefix::kNone},
}};

// Compares whole names, case included: "QSAVEO" gives 2. A name not in the list gives 5, one past
// the last index, so a caller must not index with the result unless the name is known to be there.
std::size_t DriveKeptIndex(std::string_view logical_name) {
  return static_cast<std::size_t>(
      std::find(kDriveKeptFiles.begin(), kDriveKeptFiles.end(), logical_name) -
      kDriveKeptFiles.begin());
}

std::string RecordHead(std::string_view logical_name) {
  std::string head = "F ";
  head.append(logical_name);
  // Two characters of "F " and six of name make 8: "F PANEL" gains one blank, and a name longer
  // than six would be cut without notice. The five blanks after it bring every head to 13.
  head.resize(8, ' ');
  head.append(5, ' ');
  return head;
}

}  // namespace ctlsync
