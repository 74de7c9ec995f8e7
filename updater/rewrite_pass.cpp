#include "updater/rewrite_pass.h"

#include "services/strings.h"
#include "services/text_files.h"
#include "updater/run_state.h"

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

void RewritePass(TextFiles& files, const RunState& run) {
  // The scratch file first: when it cannot be opened, the control file is
  // never touched.
  OpenForReading(files, kScratchFile, kReadFileNumber);
  OpenForWriting(files, kControlFile, kWriteFileNumber, FileRole::kShared);
  RunPass(files, kReadFileNumber, kWriteFileNumber, [&](LineReader& scratch_file, LineWriter& control_file) {
    while (!AtEnd(scratch_file)) {
      // The trimmed text is what is tested and written; a view of it is enough.
      const std::string_view trimmed = TrimTrailing(TrimLeading(ReadLine(scratch_file)));
      // The kind first: it decides nearly every line, and only a C record can
      // be the dropped one.
      const unsigned char kind = trimmed.empty() ? 0 : static_cast<unsigned char>(trimmed.front());
      if (kind < 'A' || kind > 'Z') continue;
      if (kind == 'C' && trimmed.starts_with(kDroppedCRecord)) continue;
      WriteReadLine(control_file, trimmed);
    }
    for (const FileAssignment& row : kFileAssignmentTable)
      WriteLine(control_file, {RecordHead(row.logical_name), PrefixOf(row, run), row.physical_name});
  });
  CloseAll(files);
}

}  // namespace ctlsync
