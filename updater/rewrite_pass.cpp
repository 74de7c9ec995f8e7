#include "updater/rewrite_pass.h"

#include "services/run_end.h"
#include "services/strings.h"
#include "services/text_files.h"
#include "updater/update_run.h"

namespace ctlsync {

namespace {

std::string_view PrefixOf(const FileAssignment& row, const RunState& run) {
  switch (row.prefix) {
    case Prefix::kDrive: return run.drive_prefixes[DriveKeptIndex(row.logical_name)];
    case Prefix::kDataDirectory: return run.data_directory_prefix;
    case Prefix::kNone: break;
  }
  return "";
}

}  // namespace

void RewritePass(const RunState& run) {
  // The scratch file first: when it cannot be opened, the control file is
  // never touched.
  OpenForReading(kScratchFile, kReadFileNumber);
  OpenForWriting(kControlFile, kWriteFileNumber);
  while (!AtEnd(kReadFileNumber)) {
    // The trimmed text is what is tested and written; a view of it is enough.
    const std::string_view trimmed = TrimTrailing(TrimLeading(ReadLine(kReadFileNumber)));
    if (Compare(Leftmost(trimmed, 26), kDroppedCRecord) == 0) continue;
    const std::string_view kind = Leftmost(trimmed, 1);
    if (Compare(kind, "A") >= 0 && Compare(kind, "Z") <= 0)
      WriteLine(kWriteFileNumber, {trimmed});
  }
  for (const FileAssignment& row : kFileAssignmentTable)
    WriteLine(kWriteFileNumber, {RecordHead(row.logical_name), PrefixOf(row, run), row.physical_name});
  CloseAll();
  NormalEnd();
}

}  // namespace ctlsync
