#include "tests/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/temp_dir.h"

extern char** environ;

namespace ctlsync::program {

namespace {

// A variable that is set but empty counts as unset, so CTLSYNC_RUNNER="" means no runner.
std::string Setting(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool RunnerIsSet() { return !Setting("CTLSYNC_RUNNER", "").empty(); }

bool PassedThrough(const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('='));
  if (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS") return true;
  if (!RunnerIsSet()) return false;
  return name == "PATH" || name == "HOME" || name == "DISPLAY" || name == "XDG_RUNTIME_DIR" ||
         name.rfind("CTLSYNC_RUNNER_", 0) == 0 || name.rfind("CTEST_RESOURCE_GROUP", 0) == 0 ||
         name.rfind("WINE", 0) == 0;
}

// The pointers lead into `strings`, which must outlive them unchanged. The null pointer at the end
// is how exec finds the end of a list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void ChildFails(const char* what) {
  const std::string message = std::string("test child: ") + what + ": " + std::strerror(errno) + "\n";
  if (write(STDERR_FILENO, message.data(), message.size()) < 0) {
  }
  // _exit skips the exit handlers and static destructors inherited from the test process, which
  // would remove the shared program copies.
  _exit(127);
}

void MoveTo(int from, int to) {
  // Both are equal when the test runs with descriptor 0 closed and open hands it out again;
  // closing it then would lose the input.
  if (from == to) return;
  if (dup2(from, to) < 0) ChildFails("dup2");
  close(from);
}

}  // namespace

std::string ChosenProgram() {
  // A relative path names the program from where the tests were started, not
  // from the directory the program runs in.
  std::string program = Setting("CTLSYNC_PROGRAM", CTLSYNC_DEFAULT_PROGRAM);
  // A bare name such as "ctlsync" stays as it is, for exec to look up in PATH; "build/ctlsync"
  // started from /src becomes "/src/build/ctlsync".
  if (program.find('/') != std::string::npos && program.front() != '/') {
    char here[4096];
    if (getcwd(here, sizeof here) != nullptr) program = std::string(here) + "/" + program;
  }
  return program;
}

namespace {

std::vector<std::string> RunnerWords() {
  std::vector<std::string> words;
  std::istringstream runner(Setting("CTLSYNC_RUNNER", ""));
  for (std::string word; runner >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> CommandLine() {
  std::vector<std::string> words = RunnerWords();
  words.push_back(ChosenProgram());
  return words;
}

bool ProgramIsForWindows() { return CommandLine().back().ends_with(".exe"); }

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> environment = entries;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (PassedThrough(*entry)) environment.emplace_back(*entry);
  return environment;
}

std::vector<std::string> CommandFor(const std::string& program, const std::vector<std::string>& under_runner) {
  std::vector<std::string> words = CommandLine();
  if (!program.empty()) {
    words = {program};
  } else if (!under_runner.empty()) {
    words = RunnerWords();
    words.insert(words.end(), under_runner.begin(), under_runner.end());
  }
  if (!RunsAsRoot()) return words;
  for (std::string& word : words) {
    struct stat status {};
    if (word.front() == '/' && stat(word.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      word = ProgramForUnprivilegedUser(word);
  }
  return words;
}

void ExecProgram(const std::string& directory, const std::vector<std::string>& environment,
                 const std::vector<std::string>& command, const std::vector<std::string>& program_arguments) {
  std::vector<std::string> arguments = command;
  arguments.insert(arguments.end(), program_arguments.begin(), program_arguments.end());
  std::vector<std::string> entries = environment;
  // Relative paths among the arguments now count from this directory.
  if (chdir(directory.c_str()) != 0) ChildFails("chdir");
  // The program starts as a shell would start it: no signal ignored or held.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A signal that ends it with a core dump leaves no core file among the
  // files a case checks.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // The lookup uses the PATH of the test process, not the one in `entries`. The call returns only
  // when it fails.
  execvpe(arguments.front().c_str(), Pointers(arguments).data(), Pointers(entries).data());
  ChildFails(arguments.front().c_str());
}

Outcome RunProgram(const std::string& directory, const Invocation& invocation) {
  TempDir capture_dir;
  const std::string capture = capture_dir.Path("stdout");
  const std::string error_capture = capture_dir.Path("stderr");
  const auto open_capture = [](const std::string& path) {
    // Close-on-exec drops this descriptor in the program; the duplicate made by dup2 lacks the
    // flag and stays open as descriptor 1 or 2.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + path);
    return fd;
  };
  Invocation started = invocation;
  if (invocation.standard_output < 0) started.standard_output = open_capture(capture);
  if (invocation.capture_standard_error) started.standard_error = open_capture(error_capture);
  const pid_t child = StartProgram(directory, started);
  if (invocation.standard_output < 0) close(started.standard_output);
  if (invocation.capture_standard_error) close(started.standard_error);
  Outcome outcome = WaitForEnd(child);
  // The file is complete only once the child has ended. Being a file and not a pipe, it cannot
  // fill up and block the child.
  if (invocation.standard_output < 0) outcome.output = ReadWholeFile(capture);
  if (invocation.capture_standard_error) outcome.error = ReadWholeFile(error_capture);
  return outcome;
}

pid_t StartProgram(const std::string& directory, const Invocation& invocation) {
  const std::vector<std::string> environment = ChildEnvironment(invocation.environment);
  const std::vector<std::string> command = CommandFor(invocation.program, invocation.under_runner);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int input = open(invocation.standard_input.c_str(), O_RDONLY);
    if (input < 0) ChildFails("standard input");
    MoveTo(input, STDIN_FILENO);
    if (dup2(invocation.standard_output, STDOUT_FILENO) < 0) ChildFails("dup2");
    if (invocation.standard_error >= 0 && dup2(invocation.standard_error, STDERR_FILENO) < 0)
      ChildFails("dup2");
    if (invocation.in_child) invocation.in_child();
    ExecProgram(directory, environment, command, invocation.arguments);
  }
  return child;
}

Outcome WaitForEnd(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  Outcome outcome;
  // The field that does not apply keeps its default: exit 53 gives {53, 0}, a kill gives {-1, 9}.
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

std::string Describe(const Outcome& outcome) {
  if (outcome.signal != 0) return "signal " + std::to_string(outcome.signal);
  return "exit status " + std::to_string(outcome.exit_status);
}

namespace {

// The directory of the copies that user 65534 starts, made at the first copy
// and removed with them when the test process ends. Forked children leave
// through exec or _exit, so only the test process itself removes it.
class SharedPrograms {
 public:
  ~SharedPrograms() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  const std::string& CopyOf(const std::string& program) {
    const auto known = copies_.find(program);
    if (known != copies_.end()) return known->second;
    if (directory_.empty()) {
      std::string pattern = "/tmp/ctlsync-programs-XXXXXX";
      // mkdtemp fills in the X's in place and makes the directory with mode 0700, which user 65534
      // could not search; hence the chmod.
      if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make a directory for the programs under /tmp: " +
                                 std::string(std::strerror(errno)));
      directory_ = pattern;
    }
    // Numbered, since two programs of different directories may share a name.
    const std::string copy = directory_ + "/" + std::to_string(copies_.size()) + "-" +
                             std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    // The returned reference stays valid as more copies are added, since a std::map does not move
    // its elements.
    return copies_.emplace(program, copy).first->second;
  }

 private:
  std::string directory_;
  std::map<std::string, std::string> copies_;
};

}  // namespace

std::string ProgramForUnprivilegedUser(const std::string& program) {
  static SharedPrograms programs;
  return programs.CopyOf(program);
}

bool RunsAsRoot() { return geteuid() == 0; }

void BecomeUnprivilegedUser() {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0) {
    const char message[] = "test child: cannot become user 65534\n";
    if (write(STDERR_FILENO, message, sizeof message - 1) < 0) {
    }
    _exit(126);
  }
}

}  // namespace ctlsync::program
