// What the update run hands from its start-up and first pass to the rewrite
// pass; no file is open across the hand-over.
#pragma once

#include <array>
#include <string>

#include "updater/file_assignment_table.h"

namespace ctlsync {

struct RunState {
  std::string data_directory_prefix;                            // "" or "$DD_DIR\"
  std::array<std::string, kDriveKeptFiles.size()> drive_prefixes;  // 0-2 characters each
};

}  // namespace ctlsync
