// Runs the updater as a process in a directory, the way a user starts it:
// no arguments unless a case gives some, a given environment, standard input
// and output redirected.
//
// Two settings, read from the test's own environment, choose what is run:
//   CTLSYNC_PROGRAM  the program to run (a relative path from where the tests
//                    start); by default the ctlsync of this build.
//   CTLSYNC_RUNNER   a command put in front of it, split on blanks, e.g.
//                    "wine" to run ctlsync.exe; by default none.
// So the same cases run against the Windows build with
//   CTLSYNC_PROGRAM=build-windows/ctlsync.exe CTLSYNC_RUNNER=wine ctlsync_program_tests
//
// The program gets exactly the environment entries a case gives, so that
// DD_DIR can be unset, empty, set or spelt in lower case; beside them only the
// sanitizers' options (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) when the test
// has them and, when a runner is set, what the runner needs of the test's
// environment (PATH, HOME, DISPLAY, XDG_RUNTIME_DIR, every WINE*,
// CTLSYNC_RUNNER_* and CTEST_RESOURCE_GROUP* variable).
//
// The runner of the Windows build, tests/windows/run_under_wine.sh, starts a
// run once more when wine itself failed to start it (its own message on
// standard error, status 1, no output), and only then; it notes each such
// start in the file CTLSYNC_RUNNER_LOG names, or else on standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ctlsync::program {

// The program the settings choose; a relative path is made absolute.
std::string ChosenProgram();
// The runner's words followed by the program.
std::vector<std::string> CommandLine();
// The entries a run with `entries` gets (see above).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries);

// The words that start `program` (no runner) when given, otherwise the
// runner and `under_runner` when that is given, otherwise the chosen program
// with its runner. As root, every file among them is a copy that user 65534
// can reach (see ProgramForUnprivilegedUser), wherever the build lies, so
// that any case may run as that user. Called before the fork.
std::vector<std::string> CommandFor(const std::string& program, const std::vector<std::string>& under_runner = {});

// Replaces a forked child by the program `command` names, started in
// `directory` with `arguments`. Ends the child with status 127 when it cannot.
[[noreturn]] void ExecProgram(const std::string& directory,
                              const std::vector<std::string>& environment,
                              const std::vector<std::string>& command,
                              const std::vector<std::string>& arguments = {});

// Whether the chosen program is a Windows build (its name ends in ".exe").
bool ProgramIsForWindows();

struct Invocation {
  // A program to run as it is, whatever the settings say; by default the
  // chosen one.
  std::string program = {};
  // Words the runner starts in place of the chosen program: another program
  // of the build's system with its arguments (hold_open.exe that starts
  // ctlsync.exe, cmd with a command line). The arguments follow them.
  std::vector<std::string> under_runner = {};
  std::vector<std::string> arguments = {};
  std::vector<std::string> environment = {};
  // A file standard input reads from.
  std::string standard_input = "/dev/null";
  // An open descriptor to give the program as standard output; -1 captures
  // standard output into a file that Outcome::output holds afterwards.
  int standard_output = -1;
  // An open descriptor to give the program as standard error; -1 leaves it
  // the test's own.
  int standard_error = -1;
  // RunProgram only: captures standard error into Outcome::error.
  bool capture_standard_error = false;
  // Runs in the child just before the program replaces it (to drop
  // privileges, say); it ends the child itself when it cannot do its part.
  std::function<void()> in_child = {};
};

struct Outcome {
  int exit_status = -1;  // -1 when a signal ended the process
  int signal = 0;
  std::string output;    // standard output, when captured
  std::string error;     // standard error, when captured

  bool ExitedWith(int status) const { return signal == 0 && exit_status == status; }
};

// Runs the program in `directory` and waits for it to end.
Outcome RunProgram(const std::string& directory, const Invocation& invocation);

// Starts the program in `directory` with standard output into the open
// descriptor `invocation.standard_output`, and gives its process id.
pid_t StartProgram(const std::string& directory, const Invocation& invocation);
// Waits for a started program to end; the outcome holds no output.
Outcome WaitForEnd(pid_t child);

// What the process did, for a failure message: "exit status 53", "signal 9".
std::string Describe(const Outcome& outcome);

// In a forked child: gives up root for user and group 65534 (setgroups,
// setgid, setuid); ends the child with status 126 when it cannot.
void BecomeUnprivilegedUser();
inline constexpr uid_t kUnprivilegedId = 65534;

// `program` where user 65534 can start it. The build directory may lie in a
// directory that user cannot search (a clone in root's home, mode 0700), so
// the program is copied, once per test process, into a fresh directory under
// /tmp that every user may search; the copies go when the process ends. A
// case that runs as that user names this copy as its Invocation::program.
std::string ProgramForUnprivilegedUser(const std::string& program);

// Only root can mount file systems and run the program as another user. As
// any other user, a case that needs that is skipped, with the reason printed.
bool RunsAsRoot();
#define CTLSYNC_REQUIRE_ROOT(what)                   \
  if (!::ctlsync::program::RunsAsRoot())             \
  GTEST_SKIP() << "needs root to " << (what) << " (CI runs as root)"

}  // namespace ctlsync::program
