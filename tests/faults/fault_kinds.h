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
  bool short_write = false;  // write part of the bytes first, then fail with `error`
  int expected;      // failure number of the run; 0 when the platform recovers
  // A second fault in the same platform call, after the first was met: for
  // the copy over the target that follows a refused rename.
  SystemCall then_system_call = SystemCall::kStat;
  int then_error = 0;  // 0: no second fault
  bool then_short_write = false;
  int then_skip = 0;  // calls of that sort let through before the one that fails
  // Instead of failing, the second system call has this signal sent to the
  // process just before it runs (the signal tests use these kinds).
  int then_signal = 0;
  // Whether the target may be left holding part of the new bytes, as a file
  // written in place is after a failure.
  bool leaves_part = false;
  // Whether the whole new file stays beside the target under its temporary
  // name, as after a copy over the target that failed once it had cut it.
  bool keeps_copy = false;
};

std::span<const FaultKind> AllFaultKinds();

// nullptr when there is none of that name.
const FaultKind* FaultKindNamed(std::string_view name);

}  // namespace ctlsync::faults
