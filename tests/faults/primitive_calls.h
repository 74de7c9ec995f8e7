// The file primitives of a system over their own system calls made to fail
// (tests/faults/call_faults.h): each system's scenarios (a primitive and
// what it works on) and rows (which calls fail, how, and what the primitive
// must then give and leave), run by primitive_calls_test.cpp.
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

std::span<const Scenario> SystemScenarios();
std::span<const Row> SystemRows();
// An error any call can meet (a device's I/O error), for the sweep.
extern const int kAnyError;
// The name of the write call, which the sweep also makes take nothing.
extern const std::string_view kWriteCall;

// The directory's entries with their bytes ("control.fle=old link.fle->
// sub/"); a temporary file's random part shows as "#".
std::string Listing(const program::TempDir& directory);

}  // namespace ctlsync::faults
