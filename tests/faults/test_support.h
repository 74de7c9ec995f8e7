// What the fault tests share: temporary directories, whole files, and the
// built programs run as processes with their standard output captured.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace ctlsync::faults {

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> Entries(const std::string& directory);

// The environment a child gets: PATH, the sanitizers' options when set, and
// the given entries.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries);

struct Outcome {
  int exit_status = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string output;    // standard output; standard input is /dev/null
};

// The unprivileged user and group the tests drop to (CI runs as root).
inline constexpr unsigned kNobody = 65534;

// Runs `program` in `directory` and waits for it; as user and group 65534
// when `as_nobody`.
Outcome RunProgram(const std::string& program, const std::string& directory,
            const std::vector<std::string>& environment, bool as_nobody = false);

// Starts `program` in `directory` with standard output into `output_path`
// (standard input /dev/null); gives its process id.
pid_t Start(const std::string& program, const std::string& directory,
            const std::vector<std::string>& environment, const std::string& output_path);

// Starts `program` in `directory` on a new pseudo-terminal, which is its
// standard input and output and its controlling terminal; `master` is the
// other end.
pid_t StartOnTerminal(const std::string& program, const std::string& directory,
                      const std::vector<std::string>& environment, int& master);

// Reads the terminal into `seen` until it holds `wanted`; false when the
// terminal closes first or nothing comes for 30 seconds.
bool ReadUntil(int master, const std::string& wanted, std::string& seen);

// Waits until the program on the terminal waits for a key: echo and line mode
// are off then. False when that does not happen within 30 seconds.
bool AwaitKeyWait(int master);

// Reads the terminal into `seen` until the other end is closed.
void ReadToEnd(int master, std::string& seen);

// Waits for a child; sets exit status or signal.
void Wait(pid_t child, Outcome& outcome);

// "key value" lines of the fault runner's report file.
std::map<std::string, std::string> ReadReport(const std::string& path);

}  // namespace ctlsync::faults
