// What the POSIX platform's files share with one another; nothing outside
// platform/ includes it.
#pragma once

#include <termios.h>

#include <climits>
#include <csignal>
#include <string_view>

#include "platform/cleanup_slots.h"
#include "services/platform.h"
#include "services/system_files.h"

namespace ctlsync::posix {

// The temporary files that a terminating signal removes. Changed only with
// the interrupts held (InterruptsHeld).
using TemporaryFiles = CleanupSlots<char, PATH_MAX>;
extern TemporaryFiles temporary_files;

// Holds the terminating signals back; nested holds release at the outermost.
// A signal another process sends waits until the release. A fault the
// process itself raises cannot wait: the system ends the process at once,
// by its default action.
class InterruptMask {
 public:
  void Hold();
  void Release();

 private:
  int depth_ = 0;
  sigset_t before_{};
};

extern InterruptMask interrupt_mask;

class InterruptsHeld {
 public:
  InterruptsHeld() { interrupt_mask.Hold(); }
  ~InterruptsHeld() { interrupt_mask.Release(); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// The handlers of the terminating signals, each only where the signal is at
// its default, and SIGPIPE and SIGXFSZ ignored; once, at the process start,
// before the first file is written.
void InstallSignalHandlers();

// The terminal's mode as the key wait found it (set while terminal_saved),
// which a terminating signal or a suspend gives back, and the key wait's own
// mode (while waiting_for_key), which a continue sets again.
extern struct termios saved_terminal;
extern volatile std::sig_atomic_t terminal_saved;
extern struct termios key_wait_terminal;
extern volatile std::sig_atomic_t waiting_for_key;

// The terminal that got the run's colours (-1: none), whose attributes the
// end of the run and a terminating signal reset with kResetAttributes.
extern volatile std::sig_atomic_t display_to_reset;
inline constexpr std::string_view kResetAttributes = "\x1b[0m";

// The key wait's handlers of SIGTSTP and SIGCONT while it lives, each only
// where the signal is at its default: one the process was started with
// ignored stays ignored, and one a host of these services handles stays
// with it.
class SuspendAtKeyWait {
 public:
  SuspendAtKeyWait();
  ~SuspendAtKeyWait();
  SuspendAtKeyWait(const SuspendAtKeyWait&) = delete;
  SuspendAtKeyWait& operator=(const SuspendAtKeyWait&) = delete;

 private:
  struct Taken {
    int signal_number = 0;  // 0: left as it was
    struct sigaction before {};
  };

  static void Take(Taken& taken, int signal_number, void (*handler)(int));

  Taken taken_[2];
};

// The system's parts, each made once at its first call: the platform makes
// them after the process start.
SystemFiles& TheFiles();
Console& TheConsole();
Environment& TheEnvironment();

}  // namespace ctlsync::posix
