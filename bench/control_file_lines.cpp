/*
 * Builds pseudo-random control-file lines one at a time in a single buffer, line_. Next() clears
 * it, draws a number and lets at most one record builder append to it; the builders take their
 * words, digits and padding from Random(). Each draw moves state_ on, so adding, dropping or
 * reordering a draw changes the lines after it. A change to the updater's file table changes the
 * output too.
 */
#include "bench/control_file_lines.h"

#include "updater/file_assignment_table.h"

namespace ctlsync::bench {

namespace {

constexpr std::string_view kWords[] = {
    "APPUNO", "APPDUE", "APPTRE", "PRINTER", "LPT1", "COM2", "TERMINAL", "BRANCH",
    "CURRENCY", "GBP", "TAXRATE", "17.5", "OPERATOR", "SUPERVISOR", "MENU", "REPORT"};

constexpr std::string_view kDrives[] = {"C:", "D:", "E:", "N:"};

// Other logical names, so that old records of files the table does not know
// are dropped too.
constexpr std::string_view kRetiredFiles[] = {"OLDPRC", "TMPWRK", "ARCHIV"};

}  // namespace

// Returns 0 to below - 1; below is the divisor, so it must not be zero. A state_ of zero would
// stay zero through the shifts and make every draw 0.
std::uint32_t ControlFileLines::Random(std::uint32_t below) {
  // xorshift64*: fast, and the same sequence on every machine.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return static_cast<std::uint32_t>(((state_ * 0x2545F4914F6CDD1Du) >> 32) % below);
}

void ControlFileLines::AppendBlanks(std::uint32_t most) { line_.append(Random(most + 1), ' '); }

void ControlFileLines::AppendDigits(int count) {
  for (int i = 0; i < count; ++i) line_.push_back(static_cast<char>('0' + Random(10)));
}

void ControlFileLines::AppendOtherRecord() {
  if (Random(5) == 0) AppendBlanks(3);
  // Draws run from A to Y, and moving F and later up by one reaches Z: 5 is F and becomes G, 24 is
  // Y and becomes Z.
  char kind = static_cast<char>('A' + Random(25));
  if (kind >= 'F') ++kind;  // every letter but F
  line_.push_back(kind);
  line_.append(1 + Random(2), ' ');
  line_.append(kWords[Random(std::size(kWords))]);
  line_.push_back(' ');
  AppendDigits(4);
  line_.push_back(' ');
  AppendDigits(4);
  line_.append("  ");
  line_.append(kWords[Random(std::size(kWords))]);
  line_.push_back(' ');
  line_.append(kWords[Random(std::size(kWords))]);
  line_.append(" ");
  AppendDigits(6);
  AppendBlanks(8);
}

void ControlFileLines::AppendFileAssignment() {
  if (Random(20) == 0) line_.push_back(' ');  // copied by the first pass, kept by the rewrite
  std::string_view logical_name;
  std::string_view physical_name = "OLDFILE.DAT";
  if (Random(30) == 0) {
    logical_name = kRetiredFiles[Random(std::size(kRetiredFiles))];
  } else if (Random(3) == 0) {
    logical_name = kDriveKeptFiles[Random(kDriveKeptFiles.size())];
    // A name without a row in the table keeps OLDFILE.DAT.
    for (const FileAssignment& row : kFileAssignmentTable)
      if (row.logical_name == logical_name) physical_name = row.physical_name;
  } else {
    const FileAssignment& row = kFileAssignmentTable[Random(kFileAssignmentTable.size())];
    logical_name = row.logical_name;
    physical_name = row.physical_name;
  }
  line_.append(RecordHead(logical_name));
  // Draws 0 to 3 pick a drive and 4 to 7 leave it out, so about half the records have none.
  const std::uint32_t drive = Random(8);
  if (drive < std::size(kDrives)) line_.append(kDrives[drive]);
  if (drive == 0) line_.append("\\DATA\\");
  line_.append(physical_name);
}

void ControlFileLines::AppendCRecord() {
  // A limit of 0 adds no blank but still uses up a draw.
  AppendBlanks(Random(2) == 0 ? 0 : 4);
  line_.append("C          B0000 0000 000");
  switch (Random(4)) {
    case 0: line_.push_back('1'); break;  // a near miss: written back
    case 1: line_.append("0 REMARK"); break;
    default: line_.push_back('0');
  }
  AppendBlanks(2);
}

void ControlFileLines::AppendNonRecord() {
  switch (Random(6)) {
    case 0: line_.append("* settings of "); break;
    case 1: line_.append("; maintained by the site, "); break;
    case 2: line_.append("rem lower case is no record: "); break;
    case 3: line_.append("\t"); break;
    case 4: line_.append("0000 "); break;
    default: AppendBlanks(12); return;
  }
  line_.append(kWords[Random(std::size(kWords))]);
  line_.append(" and ");
  line_.append(kWords[Random(std::size(kWords))]);
}

std::string_view ControlFileLines::Next() {
  line_.clear();
  // In percent: 55 other records, 25 file assignments, 5 C records, 10 non-records, 5 empty lines;
  // a pick of 82 gives a C record.
  const std::uint32_t pick = Random(100);
  if (pick < 55)
    AppendOtherRecord();
  else if (pick < 80)
    AppendFileAssignment();
  else if (pick < 85)
    AppendCRecord();
  else if (pick < 95)
    AppendNonRecord();
  // else: the empty line
  return line_;
}

}  // namespace ctlsync::bench
