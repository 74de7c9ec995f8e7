// The two ways out of a run: the normal end and the failure report. Both run
// the end-of-run actions that the services registered as the run started,
// and both give the run's exit status back to its caller.
#pragma once

#include <array>
#include <cstddef>

#include "services/failure.h"
#include "services/platform.h"

namespace ctlsync {

enum class RunEnding { kNormal, kFailure };

// What a service holds for a run and releases at its end.
class EndOfRunAction {
 public:
  // Releases it. At the normal end it may raise a failure; on the failure
  // path it reports each failure of its own on `console` with
  // PrintFailureReport and goes on releasing the rest.
  virtual void EndRun(RunEnding ending, const Location& location, Console& console) = 0;

 protected:
  ~EndOfRunAction() = default;
};

// The end-of-run actions of one run, in the order of registration, and the
// console on which the run's end reports.
class EndOfRunList {
 public:
  explicit EndOfRunList(Console& console) : console_(console) {}
  // The action must outlive the list's use.
  void Register(EndOfRunAction& action);
  void RunAll(RunEnding ending, const Location& location) const;
  Console& console() const { return console_; }

 private:
  Console& console_;
  std::array<EndOfRunAction*, 4> actions_{};
  std::size_t count_ = 0;
};

// Runs the end-of-run actions; gives 0, or the failure report's status when
// they raise a failure.
int NormalEnd(const EndOfRunList& actions, const Location& location = Location::current());

// Prints the report of the failure on the list's console, runs the
// end-of-run actions (reporting any second failure below the first), shows
// the key prompt when both standard input and standard output are the
// console, and gives the failure's number as the exit status.
int FailureReport(const Failure& failure, const EndOfRunList& actions);

// The report lines of one failure alone, from a fixed buffer: the report
// line on standard output (or the display) and, beside it, the detail line
// on standard error ("ctlsync: control.tmp: cannot create: Permission
// denied").
void PrintFailureReport(Console& console, const Failure& failure);

}  // namespace ctlsync
