// The two ways out of a run: the normal end and the failure report, both
// running the end-of-run actions that the services registered at start.
#pragma once

#include <functional>

#include "services/failure.h"

namespace ctlsync {

enum class RunEnding { kNormal, kFailure };

// An action that releases what a service holds. It runs once at either end
// of the run; on the failure path it may raise a second failure, after which
// it is run again to release what is left, so it must be restartable.
using EndOfRunAction = std::function<void(RunEnding, const Location&)>;

void RegisterEndOfRunAction(EndOfRunAction action);

// Runs the end-of-run actions and ends the process with exit status 0. A
// failure they raise goes to the failure report.
[[noreturn]] void NormalEnd(const Location& location = Location::current());

// Prints the report of the failure, runs the end-of-run actions (reporting
// any second failure below the first), shows the key prompt when both
// standard input and standard output are the console, and ends the process
// with the failure's number as exit status.
[[noreturn]] void FailureReport(const Failure& failure);

}  // namespace ctlsync
