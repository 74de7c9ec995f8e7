// What both passes of the update run share: the files they work on, and what
// the start-up and first pass hand to the rewrite pass; no file is open
// across the hand-over.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "updater/file_assignment_table.h"

namespace ctlsync {

// The files both passes work on, and the numbers they open them under.
inline constexpr std::string_view kControlFile = "control.fle";
inline constexpr std::string_view kScratchFile = "control.tmp";
inline constexpr int kReadFileNumber = 1;
inline constexpr int kWriteFileNumber = 2;

struct RunState {
  std::string data_directory_prefix;                            // "" or "$DD_DIR\"
  std::array<std::string, kDriveKeptFiles.size()> drive_prefixes;  // 0-2 characters each
};

}  // namespace ctlsync
