// The faults of the file primitives under the write policy: for each
// primitive, every failure number the systems' error mappings can give it,
// with the exit status a run then has (0 where the policy gets round the
// refusal). Portable: the same table serves Linux and Windows.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ctlsync::faults {

// The calls of the primitives and of the files they hand out, as the faulty
// primitives count them.
enum class Primitive {
  kResolveName,
  kOpenForReading,
  kOpenTarget,
  kCreateBeside,
  kReplace,
  kSyncDirectoryOf,
  kLockFile,
  kRead,
  kWrite,
  kReserve,
  kCut,
  kSync,
  kClose,
  kCloseCopySource,  // the close of a finished file read to be copied over its target
  kTakeProtectionOf,
  kMakeComplete,
  kFindComplete,
  kStatus,
};

std::string_view PrimitiveName(Primitive primitive);

struct PrimitiveFault {
  Primitive primitive;
  int failure;  // what the call gives instead of doing its work
  int expected;  // the run's exit status; 0 when the policy gets round it
  bool writes_half = false;  // a write that puts half the bytes out before it fails
};

std::span<const PrimitiveFault> AllPrimitiveFaults();

// "Write 61", "Write 61 after half": for messages.
std::string Describe(const PrimitiveFault& fault);

}  // namespace ctlsync::faults
