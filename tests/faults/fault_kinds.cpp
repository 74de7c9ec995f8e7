#include "tests/faults/fault_kinds.h"

#include <array>
#include <cerrno>
#include <csignal>

namespace ctlsync::faults {

namespace {

using enum Call;
using Sys = SystemCall;

// The expected numbers are written out rather than taken from the core, so
// that a wrong entry in the platform's errno mapping shows up as a failure.
constexpr FaultKind kFaultKinds[] = {
    // Opening the file to be read.
    {"read-open-enoent", kOpenForReading, Sys::kOpenExisting, ENOENT, false, 53},
    {"read-open-eacces", kOpenForReading, Sys::kOpenExisting, EACCES, false, 75},
    {"read-open-eperm", kOpenForReading, Sys::kOpenExisting, EPERM, false, 75},
    {"read-open-eagain", kOpenForReading, Sys::kOpenExisting, EAGAIN, false, 70},
    {"read-open-emfile", kOpenForReading, Sys::kOpenExisting, EMFILE, false, 67},
    {"read-open-enfile", kOpenForReading, Sys::kOpenExisting, ENFILE, false, 67},
    {"read-open-enomem", kOpenForReading, Sys::kOpenExisting, ENOMEM, false, 7},
    {"read-open-eio", kOpenForReading, Sys::kOpenExisting, EIO, false, 57},
    {"read-open-enotdir", kOpenForReading, Sys::kOpenExisting, ENOTDIR, false, 76},
    {"read-open-enxio", kOpenForReading, Sys::kOpenExisting, ENXIO, false, 68},
    // Opening the file to be written: the look at the old file, the open of
    // the old file that raises its refusals, the new file beside it.
    {"write-stat-eio", kOpenForWriting, Sys::kStat, EIO, false, 57},
    {"write-stat-eacces", kOpenForWriting, Sys::kStat, EACCES, false, 75},
    {"write-open-eacces", kOpenForWriting, Sys::kOpenExisting, EACCES, false, 75},
    {"write-open-eperm", kOpenForWriting, Sys::kOpenExisting, EPERM, false, 75},
    {"write-open-erofs", kOpenForWriting, Sys::kOpenExisting, EROFS, false, 70},
    {"write-open-etxtbsy", kOpenForWriting, Sys::kOpenExisting, ETXTBSY, false, 70},
    {"write-open-ebusy", kOpenForWriting, Sys::kOpenExisting, EBUSY, false, 70},
    {"write-open-emfile", kOpenForWriting, Sys::kOpenExisting, EMFILE, false, 67},
    {"write-open-eio", kOpenForWriting, Sys::kOpenExisting, EIO, false, 57},
    {"create-enospc", kOpenForWriting, Sys::kCreate, ENOSPC, false, 67},
    {"create-edquot", kOpenForWriting, Sys::kCreate, EDQUOT, false, 67},
    {"create-emfile", kOpenForWriting, Sys::kCreate, EMFILE, false, 67},
    {"create-enfile", kOpenForWriting, Sys::kCreate, ENFILE, false, 67},
    {"create-erofs", kOpenForWriting, Sys::kCreate, EROFS, false, 70},
    {"create-eio", kOpenForWriting, Sys::kCreate, EIO, false, 57},
    {"create-enomem", kOpenForWriting, Sys::kCreate, ENOMEM, false, 7},
    // The directory takes no new entry: the file is written in place.
    {"create-eacces", kOpenForWriting, Sys::kCreate, EACCES, false, 0},
    {"create-eperm", kOpenForWriting, Sys::kCreate, EPERM, false, 0},
    // Reading a block.
    {"read-eio", kRead, Sys::kRead, EIO, false, 57},
    {"read-eintr", kRead, Sys::kRead, EINTR, false, 0},
    // Writing a block.
    {"write-enospc", kWrite, Sys::kWrite, ENOSPC, false, 61},
    {"write-edquot", kWrite, Sys::kWrite, EDQUOT, false, 61},
    {"write-efbig", kWrite, Sys::kWrite, EFBIG, false, 61},
    {"write-short", kWrite, Sys::kWrite, ENOSPC, true, 61},
    {"write-eio", kWrite, Sys::kWrite, EIO, false, 57},
    {"write-eintr", kWrite, Sys::kWrite, EINTR, false, 0},
    // Closing the file that was read.
    {"close-reading-eio", kCloseReading, Sys::kClose, EIO, false, 57},
    {"close-reading-eintr", kCloseReading, Sys::kClose, EINTR, false, 0},
    // Putting the written file in place.
    // A file written in place is cut behind its new bytes; a failing cut
    // leaves the rest of the old bytes after them.
    {"commit-ftruncate-eio", kCommitWriting, Sys::kFtruncate, EIO, false, 57},
    {"commit-fsync-eio", kCommitWriting, Sys::kFsyncFile, EIO, false, 57},
    {"commit-fsync-enospc", kCommitWriting, Sys::kFsyncFile, ENOSPC, false, 61},
    {"commit-fsync-edquot", kCommitWriting, Sys::kFsyncFile, EDQUOT, false, 61},
    {"commit-fsync-einval", kCommitWriting, Sys::kFsyncFile, EINVAL, false, 0},
    {"commit-fchown-eperm", kCommitWriting, Sys::kFchown, EPERM, false, 0},
    {"commit-fchmod-eperm", kCommitWriting, Sys::kFchmod, EPERM, false, 75},
    {"commit-close-eio", kCommitWriting, Sys::kClose, EIO, false, 57},
    {"commit-close-enospc", kCommitWriting, Sys::kClose, ENOSPC, false, 61},
    {"commit-rename-erofs", kCommitWriting, Sys::kRename, EROFS, false, 70},
    {"commit-rename-eio", kCommitWriting, Sys::kRename, EIO, false, 57},
    // The rename cannot replace the target (a file mounted on its own, one in
    // a sticky directory owned by another user): the bytes are copied over it.
    {"commit-rename-exdev", kCommitWriting, Sys::kRename, EXDEV, false, 0},
    {"commit-rename-ebusy", kCommitWriting, Sys::kRename, EBUSY, false, 0},
    {"commit-rename-eacces", kCommitWriting, Sys::kRename, EACCES, false, 0},
    {"commit-rename-eperm", kCommitWriting, Sys::kRename, EPERM, false, 0},
    // The rename is refused and the copy over the target fails in turn; the
    // target then holds what the copy wrote, as a file written in place, and
    // once the copy has changed it, the whole new file is kept beside it.
    {.name = "commit-exdev-then-open-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kOpenExisting, .then_error = EIO},
    {.name = "commit-exdev-then-open-target-eacces", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 75, .then_system_call = Sys::kOpenExisting, .then_error = EACCES,
     .then_skip = 1},
    {.name = "commit-exdev-then-cut-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kFtruncate, .then_error = EIO,
     .leaves_part = true, .keeps_copy = true},
    {.name = "commit-exdev-then-read-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kRead, .then_error = EIO},
    {.name = "commit-ebusy-then-write-enospc", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EBUSY, .expected = 61, .then_system_call = Sys::kWrite, .then_error = ENOSPC,
     .leaves_part = true, .keeps_copy = true},
    {.name = "commit-exdev-then-write-short", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 61, .then_system_call = Sys::kWrite, .then_error = ENOSPC,
     .then_short_write = true, .leaves_part = true, .keeps_copy = true},
    {.name = "commit-exdev-then-write-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kWrite, .then_error = EIO, .leaves_part = true,
     .keeps_copy = true},
    {.name = "commit-exdev-then-fsync-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kFsyncFile, .then_error = EIO,
     .leaves_part = true, .keeps_copy = true},
    {.name = "commit-eperm-then-write-enospc", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EPERM, .expected = 61, .then_system_call = Sys::kWrite, .then_error = ENOSPC,
     .leaves_part = true, .keeps_copy = true},
    {.name = "commit-eacces-then-open-target-eacces", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EACCES, .expected = 75, .then_system_call = Sys::kOpenExisting, .then_error = EACCES,
     .then_skip = 1},
    // The copy's source is only read: a failing close of it changes nothing.
    {.name = "commit-exdev-then-close-source-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 0, .then_system_call = Sys::kClose, .then_error = EIO},
    {.name = "commit-exdev-then-close-target-eio", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 57, .then_system_call = Sys::kClose, .then_error = EIO, .then_skip = 1,
     .leaves_part = true, .keeps_copy = true},
    // An interrupt half-way through that copy.
    {.name = "commit-exdev-then-sigterm-in-copy", .call = kCommitWriting, .system_call = Sys::kRename,
     .error = EXDEV, .expected = 0, .then_system_call = Sys::kWrite, .then_skip = 1,
     .then_signal = SIGTERM},
    {"commit-open-directory-eacces", kCommitWriting, Sys::kOpenDirectory, EACCES, false, 0},
    {"commit-fsync-directory-eio", kCommitWriting, Sys::kFsyncDirectory, EIO, false, 57},
};

constexpr std::array<std::string_view, 10> kCallNames = {
    "ResolveName", "OpenForReading", "OpenForWriting", "WritesInPlace", "Read",
    "Write",       "Cut",            "CloseReading",   "CommitWriting", "AbandonWriting"};

}  // namespace

std::string_view CallName(Call call) { return kCallNames[static_cast<std::size_t>(call)]; }

std::span<const FaultKind> AllFaultKinds() { return kFaultKinds; }

const FaultKind* FaultKindNamed(std::string_view name) {
  for (const FaultKind& kind : kFaultKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

}  // namespace ctlsync::faults
