// The updater on a real pseudo-terminal: colours and clearing as ECMA-48
// sequences, the start lines, the failure report and its key prompt, which
// waits for one key that is not echoed, discards what was typed before it,
// and gives the terminal back in the mode it found it in; no prompt when
// standard input or standard output is redirected.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

using namespace std::chrono_literals;

// Yellow (PC 14, bright yellow) on black, then erase display and cursor home.
constexpr std::string_view kScreenSetUp = "\x1b[0;93;40m\x1b[2J\x1b[H";
constexpr std::string_view kPrompt = "\r\nHit any key to return to system";
const std::string kStartOnTerminal = std::string(kScreenSetUp) + std::string(kStartLines);
constexpr std::string_view kNotFound = "File not found";
// How long a test waits for the program before it gives up on it; never
// reached by a program that behaves.
constexpr auto kPatience = 20s;

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The program started on a new pseudo-terminal, which is its controlling
// terminal. The test keeps the terminal's own side open, so that its mode can
// be read at any time, also after the program has ended.
class Terminal {
 public:
  struct Options {
    std::vector<std::string> environment = {};
    bool input_redirected = false;  // standard input from /dev/null
    int output = -1;                // standard output into this descriptor
    bool held = false;              // the program starts only at Release()
  };

  Terminal(const std::string& directory, const Options& options) {
    termios mode{};
    winsize size{25, 80, 0, 0};
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    // An interactive terminal that passes the program's bytes on unchanged.
    tcgetattr(slave_, &mode);
    mode.c_oflag &= static_cast<tcflag_t>(~OPOST);
    mode.c_lflag |= ICANON | ECHO;
    tcsetattr(slave_, TCSANOW, &mode);
    tcgetattr(slave_, &mode_before_);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    const std::vector<std::string> environment = ChildEnvironment(options.environment);
    int gate[2] = {-1, -1};
    if (options.held && pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = fork();
    if (child_ < 0) throw std::runtime_error("fork");
    if (child_ == 0) {
      if (options.held) {
        close(gate[1]);
        char ignored;
        while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
        }
      }
      const int slave = dup(slave_);  // login_tty closes what it is given
      if (slave < 0 || login_tty(slave) != 0) _exit(127);
      if (options.input_redirected) {
        const int input = open("/dev/null", O_RDONLY);
        if (input < 0 || dup2(input, STDIN_FILENO) < 0) _exit(127);
      }
      if (options.output >= 0 && dup2(options.output, STDOUT_FILENO) < 0) _exit(127);
      ExecProgram(directory, environment);
    }
    if (options.held) {
      close(gate[0]);
      gate_ = gate[1];
    }
  }

  // Lets a held program start.
  void Release() {
    close(gate_);
    gate_ = -1;
  }

  ~Terminal() {
    if (!ended_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    if (gate_ >= 0) close(gate_);
  }

  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Collects output until it holds `text`, or the program ends.
  bool WaitForText(std::string_view text) {
    return WaitFor([&] { return output_.find(text) != std::string::npos; });
  }

  // Collects output until it is the report of a missing control file with
  // the key prompt, or the program ends.
  bool WaitForPrompt() {
    return WaitFor([&] { return !ReportedLocation(output_, kStartOnTerminal, kNotFound, kPrompt).empty(); });
  }

  // Waits until the program has switched line input off: it is in its key
  // wait, past the discarding of keys typed before. (Whether echo is off too
  // shows in the output once a key is typed.)
  bool WaitForKeyWait() {
    return WaitFor([&] {
      termios mode{};
      tcgetattr(slave_, &mode);
      return (mode.c_lflag & ICANON) == 0;
    });
  }

  bool Running() {
    Collect(0);
    if (!ended_) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) Ended(status);
    }
    return !ended_;
  }

  // Waits for the program to end (killing it when it does not) and collects
  // the rest of its output.
  Outcome Finish() {
    if (!WaitFor([&] { return !Running(); })) {
      kill(child_, SIGKILL);
      int status = 0;
      waitpid(child_, &status, 0);
      Ended(status);
    }
    Collect(0);
    outcome_.output = output_;
    return outcome_;
  }

  const std::string& output() const { return output_; }

  bool ModeRestored() {
    termios now{};
    tcgetattr(slave_, &now);
    return SameMode(now, mode_before_);
  }

 private:
  template <typename Condition>
  bool WaitFor(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (ended_ || std::chrono::steady_clock::now() > give_up) return done();
      Collect(10);
      Running();
    }
    return true;
  }

  void Collect(int timeout_ms) {
    pollfd readable{master_, POLLIN, 0};
    while (poll(&readable, 1, timeout_ms) > 0 && (readable.revents & POLLIN)) {
      char bytes[4096];
      const ssize_t got = read(master_, bytes, sizeof bytes);
      if (got <= 0) return;
      output_.append(bytes, static_cast<std::size_t>(got));
      timeout_ms = 0;
    }
  }

  void Ended(int status) {
    ended_ = true;
    if (WIFEXITED(status)) outcome_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  }

  int master_ = -1;
  int slave_ = -1;
  int gate_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
  termios mode_before_{};
  std::string output_;
  Outcome outcome_;
};

TEST(Terminal, SuccessfulRunShowsTheStartLinesInYellowOnBlackAndWaitsForNothing) {
  TempDir dir;
  dir.Write("control.fle", Lines({"A KEPT"}));
  Terminal terminal(dir.path(), {.environment = {"DD_DIR=/srv/appdata"}});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(std::string(kScreenSetUp) + std::string(kStartLinesWithDdDir)));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_TRUE(terminal.ModeRestored());
}

TEST(Terminal, FailureReportWaitsForOneKeyThatIsNotEchoed) {
  TempDir dir;
  Terminal terminal(dir.path(), {});
  ASSERT_TRUE(terminal.WaitForPrompt()) << Visible(terminal.output());
  ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(terminal.Running()) << "the run ended without a key";
  terminal.Type("q");
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  // Nothing but the line end after the prompt: the key is not echoed and the
  // cursor stands at the start of the next line.
  EXPECT_NE(ReportedLocation(outcome.output, kStartOnTerminal, kNotFound, std::string(kPrompt) + "\r\n"), "")
      << Visible(outcome.output);
  EXPECT_TRUE(terminal.ModeRestored());
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

TEST(Terminal, KeysTypedBeforeThePromptAreDiscarded) {
  TempDir dir;
  Terminal terminal(dir.path(), {.held = true});
  terminal.Type("xy");
  terminal.Type("z\r");
  // Echoed by the terminal, so they wait in its input before the program
  // has even started.
  ASSERT_TRUE(terminal.WaitForText("xyz\n")) << Visible(terminal.output());
  terminal.Release();
  ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(terminal.Running()) << "a key typed before the prompt ended the wait";
  terminal.Type(" ");
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, "xyz\n" + kStartOnTerminal, kNotFound, std::string(kPrompt) + "\r\n"),
            "")
      << Visible(outcome.output);
  EXPECT_TRUE(terminal.ModeRestored());
}

TEST(Terminal, NoPromptWhenStandardInputIsRedirected) {
  TempDir dir;
  Terminal terminal(dir.path(), {.input_redirected = true});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, kStartOnTerminal, kNotFound), "") << Visible(outcome.output);
}

TEST(Terminal, NoPromptWhenStandardOutputIsRedirectedAndNoColoursInTheFile) {
  TempDir dir;
  TempDir capture_dir;
  const std::string capture = capture_dir.Path("stdout");
  const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  Terminal terminal(dir.path(), {.output = output});
  close(output);
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  const std::string redirected = ReadWholeFile(capture);
  EXPECT_NE(ReportedLocation(redirected, kStartLines, kNotFound), "") << Visible(redirected);
  // The colours and the clearing still reach the terminal, and only they.
  EXPECT_EQ(Visible(outcome.output), Visible(kScreenSetUp));
}

}  // namespace
}  // namespace ctlsync::program
