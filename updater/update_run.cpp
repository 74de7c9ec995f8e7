#include "updater/update_run.h"

#include "services/console.h"
#include "services/environment.h"
#include "services/strings.h"
#include "services/text_files.h"

namespace ctlsync {

// Only whether DD_DIR is empty matters: the prefix is "$DD_DIR\" itself,
// whatever the value. Either prefix is too short to need memory of its own,
// so only reading the environment can run out.
void ChooseDataDirectoryPrefix(Environment& environment, RunState& run) {
  if (Compare(EnvironmentValue(environment, "DD_DIR"), "") != 0)
    Store(kDataDirectoryPrefix, run.data_directory_prefix);
  else
    Store("", run.data_directory_prefix);
}

// A file-assignment record is never copied: the rewrite pass writes the
// table afresh, and of the old records it needs only the drive prefixes.
void FirstPass(TextFiles& files, RunState& run) {
  // The control file first: when it cannot be opened, the scratch file is
  // never touched.
  OpenForReading(files, kControlFile, kReadFileNumber);
  OpenForWriting(files, kScratchFile, kWriteFileNumber, FileRole::kScratch);

  // Every other line goes to the scratch file as it is, blanks and all: the
  // rewrite pass trims them.
  // Only the current line is kept, so a control file may have any number of
  // lines and memory does not grow with it.
  constexpr int kHeadLength = 8;
  std::array<std::string, kDriveKeptFiles.size()> heads;  // "F QDETIN" and so on
  for (std::size_t i = 0; i < heads.size(); ++i)
    Store(Leftmost(RecordHead(kDriveKeptFiles[i]), kHeadLength), heads[i]);
  RunPass(files, kReadFileNumber, kWriteFileNumber, [&](LineReader& control_file, LineWriter& scratch_file) {
    while (!AtEnd(control_file)) {
      const std::string_view line = ReadLine(control_file);
      if (!line.starts_with('F')) {
        WriteReadLine(scratch_file, line);
        continue;
      }
      // A file-assignment record, written afresh by the rewrite pass; it may
      // be the record of a drive-kept file, whose heads all begin with "F".
      // The heads are compared as eight bytes at once; no two are alike, so
      // the search ends at the line's.
      if (line.size() < kHeadLength) continue;
      const std::string_view first_eight(line.data(), kHeadLength);
      std::size_t i = 0;
      while (i < heads.size() && first_eight != std::string_view(heads[i].data(), kHeadLength)) ++i;
      if (i < heads.size() && Position(line, ":") > 0) Store(FromColumn(line, 14, 2), run.drive_prefixes[i]);
    }
  });
  CloseAll(files);
}

void StartUp(Console& console, Environment& environment, RunState& run) {
  SetTextColours(console, 14, 0);
  ClearScreen(console);
  PrintLine(console, "Updating file names in control file ......");
  ChooseDataDirectoryPrefix(environment, run);
  if (!run.data_directory_prefix.empty()) {
    PrintLine(console, "");
    PrintLine(console, "$DD_DIR being added");
    PrintLine(console, "");
  }
  PrintLine(console, "");
}

}  // namespace ctlsync
