// The faults the fault runner can inject: for each platform call, every
// failure the operating system can give it, as the system call that fails
// and its errno, with the failure number the run must then report (0 where
// the platform layer recovers by itself). Shared by the fault runner, which
// injects them, and the sweep tests, which check the outcome.
#pragma once

#include <span>
#include <string_view>

namespace ctlsync::faults {

// The platform calls of a file's life, as the fault runner counts them.
enum class Call {
  kResolveName,
  kOpenForReading,
  kOpenForWriting,
  kWritesInPlace,
  kRead,
  kWrite,
  kCut,
  kCloseReading,
  kCommitWriting,
  kAbandonWriting,
};

std::string_view CallName(Call call);

// The system calls under the platform layer that a fault can hit.
enum class SystemCall {
  kStat,
  kOpenExisting,   // open of an existing file, for reading or for writing
  kCreate,         // open with O_CREAT: a new file beside the target
  kOpenDirectory,  // open with O_DIRECTORY: to make a rename durable
  kRead,
  kWrite,
  kFtruncate,
  kFsyncFile,
  kFsyncDirectory,
  kFchown,
  kFchmod,
  kClose,
  kRename,
};

struct FaultKind {
  std::string_view name;  // unique, e.g. "write-enospc"
  Call call;
  SystemCall system_call;
  int error;         // the errno the system call gives
  bool short_write;  // write part of the bytes first, then fail with `error`
  int expected;      // failure number of the run; 0 when the platform recovers
};

std::span<const FaultKind> AllFaultKinds();

// nullptr when there is none of that name.
const FaultKind* FaultKindNamed(std::string_view name);

}  // namespace ctlsync::faults
