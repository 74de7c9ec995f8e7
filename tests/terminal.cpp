/*
 * Runs a program as a child on a new pseudo-terminal and plays the user at its other end. Output
 * reaches the test only when Collect reads the master side, so the waits go through WaitFor, which
 * alternates reading with a check for the child's end. Once that end is recorded, the child is
 * neither waited for nor killed again. The parent keeps the slave side open, so the mode stays
 * readable afterwards.
 */
#include "tests/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ctlsync::program {

namespace {

using namespace std::chrono_literals;

// How long a test waits for the program before it gives up on it; never
// reached by a program that behaves.
constexpr auto kPatience = 20s;

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

Terminal::Terminal(const std::string& directory, const Options& options) {
  termios mode{};
  winsize size{25, 80, 0, 0};
  if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  // An interactive terminal that passes the program's bytes on unchanged.
  tcgetattr(slave_, &mode);
  // With OPOST on, a line feed could arrive as "\r\n" and the output would no longer match byte
  // for byte.
  mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
  mode.c_lflag |= ICANON | ECHO;
  tcsetattr(slave_, TCSANOW, &mode);
  // Read back after setting, so ModeRestored compares with what the terminal really took on.
  tcgetattr(slave_, &mode_before_);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  const std::vector<std::string> environment = ChildEnvironment(options.environment);
  const std::vector<std::string> command = CommandFor(options.program);
  int gate[2] = {-1, -1};
  if (options.held && pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  child_ = fork();
  if (child_ < 0) throw std::runtime_error("fork");
  if (child_ == 0) {
    if (options.held) {
      // The read below ends at end of file, when Release closes the parent's write end; this copy
      // left open would hold the child there forever.
      close(gate[1]);
      char ignored;
      while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
      }
    }
    const int slave = dup(slave_);  // login_tty closes what it is given
    if (slave < 0 || login_tty(slave) != 0) _exit(127);
    // The redirections must follow login_tty, which puts the terminal on descriptors 0, 1 and 2.
    if (options.input_redirected) {
      const int input = open("/dev/null", O_RDONLY);
      if (input < 0 || dup2(input, STDIN_FILENO) < 0) _exit(127);
    }
    if (options.output >= 0 && dup2(options.output, STDOUT_FILENO) < 0) _exit(127);
    ExecProgram(directory, environment, command, options.arguments);
  }
  if (options.held) {
    close(gate[0]);
    gate_ = gate[1];
  }
}

void Terminal::Release() {
  close(gate_);
  gate_ = -1;
}

Terminal::~Terminal() {
  // A child already waited for is skipped, since its process id may belong to another process by
  // now.
  if (!ended_) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  close(master_);
  close(slave_);
  if (gate_ >= 0) close(gate_);
}

void Terminal::Type(std::string_view keys) {
  ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void Terminal::Signal(int signal_number) { kill(child_, signal_number); }

bool Terminal::WaitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (ended_ || std::chrono::steady_clock::now() > give_up) return done();
    Collect(10);
    Running();
  }
  return true;
}

bool Terminal::WaitForText(std::string_view text) {
  return WaitFor([&] { return output_.find(text) != std::string::npos; });
}

bool Terminal::WaitForKeyWait() {
  return WaitFor([&] { return (Mode().c_lflag & (ICANON | ECHO)) == 0; });
}

bool Terminal::Running() {
  Collect(0);
  if (!ended_) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) Ended(status);
  }
  return !ended_;
}

Outcome Terminal::Finish() {
  // False only when patience ran out with the child still running; the outcome then carries
  // SIGKILL as its signal.
  if (!WaitFor([&] { return !Running(); })) {
    kill(child_, SIGKILL);
    int status = 0;
    waitpid(child_, &status, 0);
    Ended(status);
  }
  // Picks up what the child wrote between the last read and its end.
  Collect(0);
  outcome_.output = output_;
  return outcome_;
}

termios Terminal::Mode() const {
  termios mode{};
  if (tcgetattr(slave_, &mode) != 0) throw std::runtime_error("tcgetattr");
  return mode;
}

bool Terminal::ModeRestored() const { return SameMode(Mode(), mode_before_); }

void Terminal::Collect(int timeout_ms) {
  pollfd readable{master_, POLLIN, 0};
  while (poll(&readable, 1, timeout_ms) > 0 && (readable.revents & POLLIN)) {
    char bytes[4096];
    const ssize_t got = read(master_, bytes, sizeof bytes);
    if (got <= 0) return;
    output_.append(bytes, static_cast<std::size_t>(got));
    // Only the first poll may wait: Collect(10) allows 10 ms for the first bytes, then drains what
    // is there without waiting.
    timeout_ms = 0;
  }
}

void Terminal::Ended(int status) {
  ended_ = true;
  if (WIFEXITED(status)) outcome_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
}

}  // namespace ctlsync::program
