#include "updater/update_run.h"

#include "services/console.h"
#include "services/environment.h"
#include "services/strings.h"
#include "services/text_files.h"

namespace ctlsync {

void StartUp(RunState& run) {
  SetTextColours(14, 0);
  ClearScreen();
  PrintLine("Updating file names in control file ......");
  if (Compare(EnvironmentValue("DD_DIR"), "") != 0) {
    Store(kDataDirectoryPrefix, run.data_directory_prefix);
    PrintLine("");
    PrintLine("$DD_DIR being added");
    PrintLine("");
  } else {
    Store("", run.data_directory_prefix);
  }
  PrintLine("");
  // The control file first: when it cannot be opened, the scratch file is
  // never touched.
  OpenForReading(kControlFile, kReadFileNumber);
  OpenForWriting(kScratchFile, kWriteFileNumber);
}

void FirstPass(RunState& run) {
  // Only the current line is kept, so a control file may have any number of
  // lines and memory does not grow with it.
  constexpr int kHeadLength = 8;
  std::array<std::string, kDriveKeptFiles.size()> heads;  // "F QDETIN" and so on
  for (std::size_t i = 0; i < heads.size(); ++i)
    Store(Leftmost(RecordHead(kDriveKeptFiles[i]), kHeadLength), heads[i]);
  while (!AtEnd(kReadFileNumber)) {
    const std::string_view line = ReadLine(kReadFileNumber);
    if (!line.starts_with('F')) {
      WriteLine(kWriteFileNumber, {line});
      continue;
    }
    // A file-assignment record, written afresh by the rewrite pass; it may be
    // the record of a drive-kept file, whose heads all begin with "F". The
    // heads are compared as eight bytes at once.
    if (line.size() < kHeadLength) continue;
    const std::string_view first_eight(line.data(), kHeadLength);
    for (std::size_t i = 0; i < heads.size(); ++i) {
      if (first_eight == std::string_view(heads[i].data(), kHeadLength) && Position(line, ":") > 0)
        Store(FromColumn(line, 14, 2), run.drive_prefixes[i]);
    }
  }
  CloseAll();
}

}  // namespace ctlsync
