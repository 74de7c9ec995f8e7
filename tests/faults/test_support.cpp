#include "tests/faults/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace ctlsync::faults {

TemporaryDirectory::TemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/ctlsync-faults-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "<missing>";
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  environment.insert(environment.end(), entries.begin(), entries.end());
  return environment;
}

namespace {

[[noreturn]] void Exec(const std::string& program, const std::string& directory,
                       const std::vector<std::string>& environment) {
  std::vector<char*> env;
  env.reserve(environment.size() + 1);
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (chdir(directory.c_str()) == 0) execve(program.c_str(), argv, env.data());
  _exit(127);
}

void StandardInputFromDevNull() {
  const int null = open("/dev/null", O_RDONLY);
  dup2(null, STDIN_FILENO);
  close(null);
}

}  // namespace

Outcome RunProgram(const std::string& program, const std::string& directory,
            const std::vector<std::string>& environment, bool as_nobody) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    StandardInputFromDevNull();
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(126);
    Exec(program, directory, environment);
  }
  close(pipe_fds[1]);
  Outcome outcome;
  char block[4096];
  for (;;) {
    const ssize_t got = read(pipe_fds[0], block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.output.append(block, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  Wait(child, outcome);
  return outcome;
}

pid_t Start(const std::string& program, const std::string& directory,
            const std::vector<std::string>& environment, const std::string& output_path) {
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    StandardInputFromDevNull();
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(output, STDOUT_FILENO);
    close(output);
    Exec(program, directory, environment);
  }
  return child;
}

pid_t StartOnTerminal(const std::string& program, const std::string& directory,
                      const std::vector<std::string>& environment, int& master) {
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) Exec(program, directory, environment);
  return child;
}

bool ReadUntil(int master, const std::string& wanted, std::string& seen) {
  auto last_byte = std::chrono::steady_clock::now();
  while (seen.find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() - last_byte > std::chrono::seconds(30)) return false;
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char block[256];
    const ssize_t got = read(master, block, sizeof block);
    if (got <= 0) return false;
    seen.append(block, static_cast<std::size_t>(got));
    last_byte = std::chrono::steady_clock::now();
  }
  return true;
}

bool AwaitKeyWait(int master) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    termios mode{};
    if (tcgetattr(master, &mode) != 0) return false;
    if ((mode.c_lflag & (ICANON | ECHO)) == 0) return true;
    poll(nullptr, 0, 10);
  }
  return false;
}

void ReadToEnd(int master, std::string& seen) { ReadUntil(master, std::string(1, '\0') + "end", seen); }

void Wait(pid_t child, Outcome& outcome) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> report;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    const auto blank = line.find(' ');
    report[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return report;
}

}  // namespace ctlsync::faults
