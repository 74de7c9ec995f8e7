// The file primitives of a system over their own system calls made to fail
// (tests/faults/call_faults.h): the scenarios (a primitive and what it works
// on), those both systems share written once (primitive_scenarios.cpp) and
// each system's own, and the system's rows (which calls fail, how, and what
// the primitive must then give and leave), run by primitive_calls_test.cpp.
// Each system's *_call_rows.cpp holds its own scenarios, its rows and the
// hooks below, where the systems show a result in their own ways.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "services/system_files.h"
#include "tests/faults/call_faults.h"
#include "tests/faults/primitive_faults.h"
#include "tests/temp_dir.h"

namespace ctlsync::faults {

// What a primitive hands out and works on.
struct Held {
  std::unique_ptr<SystemFile> file;
  std::unique_ptr<FileLock> lock;
  LockHolder holder;  // what a lock not waited for tells
  std::string path;  // a resolved name, or a temporary file's
  Target target;
  std::size_t count = 0;  // bytes read
  bool same = false;      // what SameFile told
};

struct Scenario {
  const char* name;
  // The primitive as the whole-run sweep names it; none for Remove and
  // SameFile, which give no failure.
  std::optional<Primitive> primitive;
  // Before the faults: the files, and the objects the primitive works on.
  void (*prepare)(const program::TempDir&, SystemFiles&, Held&);
  // The primitive, with the faults in.
  int (*act)(SystemFiles&, Held&);
  // What is left once what it handed out is given up, for the rows.
  std::string (*state)(const program::TempDir&, const Held&);
};

struct Row {
  const char* scenario;
  std::vector<CallFault> faults;
  int expected;  // the failure number, or a result the policy gets round
  // The scenario's state, then " +file" or " +lock" for an object handed out.
  std::string state;
};

// The scenarios both systems share, and the system's own.
std::span<const Scenario> SharedScenarios();
std::span<const Scenario> SystemScenarios();
std::span<const Row> SystemRows();
// An error any call can meet (a device's I/O error), for the sweep.
extern const int kAnyError;
// The name of the write call, which the sweep also makes take nothing.
extern const std::string_view kWriteCall;

// The directory's entries with their bytes ("control.fle=old link.fle->
// sub/"); a temporary file's random part shows as "#".
std::string Listing(const program::TempDir& directory);

// Helpers of the scenarios: control.fle with `bytes`, opened as the target;
// control.fle with "old" and a temporary file beside it.
void OpenTargetFile(const program::TempDir& directory, SystemFiles& system, Held& held, const std::string& bytes);
void CreateTemporaryBeside(const program::TempDir& directory, SystemFiles& system, Held& held);
// What the write scenarios write.
extern const std::string kBlock;

// The hooks of the shared scenarios, defined by each system:
// the listing and what OpenTarget found the target to be;
std::string TargetFound(const program::TempDir& directory, const Held& held);
// what a reserve of room leaves of control.fle;
std::string ReservedState(const program::TempDir& directory, const Held& held);
// the protection a replaced file hands on, given to `path` (a model), and
// what of it `path` has.
void Protect(const std::string& path);
std::string ProtectionOf(const std::string& path);

}  // namespace ctlsync::faults
