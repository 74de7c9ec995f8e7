// The POSIX terminal as console, through ECMA-48 sequences, and the key
// wait in a mode of its own.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/posix_platform.h"
#include "services/platform.h"

namespace ctlsync::posix {

namespace {

void WriteIgnoringRefusal(int fd, std::string_view bytes) {
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// SGR colour digits of the PC palette, whose red and blue are swapped
// against ECMA-48's.
constexpr int kSgrColourOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Whether the environment variable `name` is set to a value that is not empty.
bool IsSetNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool IsDumbTerminal() {
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb";
}

class PosixConsole final : public Console {
 public:
  // A dumb terminal gets no escape sequence at all; with NO_COLOR set, the
  // colours are left alone, and the clearing stays.
  PosixConsole()
      : stdin_is_console_(isatty(STDIN_FILENO) == 1),
        stdout_is_console_(isatty(STDOUT_FILENO) == 1),
        sends_escapes_(!IsDumbTerminal()),
        sends_colours_(sends_escapes_ && !IsSetNonEmpty("NO_COLOR")) {}

  bool StandardInputIsConsole() override { return stdin_is_console_; }
  bool StandardOutputIsConsole() override { return stdout_is_console_; }

  void SetDisplayColours(int foreground, int background) override {
    if (!sends_colours_) return;
    std::string sequence = "\x1b[0;";
    if (foreground >= 16) sequence += "5;";  // 16-31 blink
    const int colour = foreground % 16;
    sequence += std::to_string((colour < 8 ? 30 : 90) + kSgrColourOf[colour % 8]);
    sequence += ';';
    sequence += std::to_string((background < 8 ? 40 : 100) + kSgrColourOf[background % 8]);
    sequence += 'm';
    const int display = DisplayFd();
    display_to_reset = display;
    WriteIgnoringRefusal(display, sequence);
  }

  void ClearDisplay() override {
    if (sends_escapes_) WriteIgnoringRefusal(DisplayFd(), "\x1b[2J\x1b[H");
  }

  void RestoreDisplay() override {
    const int display = display_to_reset;
    display_to_reset = -1;
    WriteIgnoringRefusal(display, kResetAttributes);
  }

  void WriteDisplay(std::string_view text) override { WriteIgnoringRefusal(STDOUT_FILENO, text); }

  void WriteStandardOutput(std::string_view bytes) override {
    WriteIgnoringRefusal(STDOUT_FILENO, bytes);
  }

  void WriteStandardError(std::string_view bytes) override { WriteIgnoringRefusal(STDERR_FILENO, bytes); }

  void WaitForKeyPress(std::chrono::milliseconds pause) override {
    const std::timespec delay{static_cast<std::time_t>(pause.count() / 1000),
                              static_cast<long>(pause.count() % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
    tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed before the prompt do not count
    struct termios mode {};
    const bool have_mode = tcgetattr(STDIN_FILENO, &mode) == 0;
    if (have_mode) {
      saved_terminal = mode;
      terminal_saved = 1;
      mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
      key_wait_terminal = mode;
      waiting_for_key = 1;
    }
    const SuspendAtKeyWait suspend;  // a suspend and fg go on waiting in this mode
    if (have_mode) tcsetattr(STDIN_FILENO, TCSANOW, &key_wait_terminal);
    char key;
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcflush(STDIN_FILENO, TCIFLUSH);  // the rest of a key that sends several bytes
    if (have_mode) {
      waiting_for_key = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
      terminal_saved = 0;
    }
  }

 private:
  // Colours and clearing go to the terminal: standard output when it is one,
  // otherwise the process's terminal, otherwise nowhere. Never into a file.
  int DisplayFd() {
    if (stdout_is_console_) return STDOUT_FILENO;
    if (!tty_opened_) {
      tty_opened_ = true;
      tty_fd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    return tty_fd_;
  }

  const bool stdin_is_console_;
  const bool stdout_is_console_;
  const bool sends_escapes_;
  const bool sends_colours_;
  bool tty_opened_ = false;
  int tty_fd_ = -1;
};

}  // namespace

Console& TheConsole() {
  static PosixConsole console;
  return console;
}

}  // namespace ctlsync::posix
