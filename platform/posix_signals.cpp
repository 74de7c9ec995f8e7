// The POSIX signals: the terminating signals' handlers, which remove the
// temporary files and give the terminal its mode back, the interrupt mask
// that holds them back, and the key wait's handlers of a suspend.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/posix_platform.h"

namespace ctlsync::posix {

TemporaryFiles temporary_files;

// The terminal's mode as the key wait found it, and the key wait's own mode
// while it waits.
struct termios saved_terminal;
volatile std::sig_atomic_t terminal_saved = 0;
struct termios key_wait_terminal;
volatile std::sig_atomic_t waiting_for_key = 0;
volatile std::sig_atomic_t display_to_reset = -1;

namespace {

// The signals whose default action ends the process, real-time ones
// included. The fault signals are among them for when another process sends
// them with kill; raised by a real fault, they end the process the same way.
// Filled in once, before the handlers are installed.
sigset_t terminating_signals;

constexpr int kTerminatingSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
    SIGPWR,  SIGSYS};

// Removes the temporary files and gives the terminal its mode back, then
// ends the process by the same signal, as if it had not been caught. Only
// async-signal-safe calls.
extern "C" void OnTerminatingSignal(int signal_number) {
  temporary_files.RemoveAll(unlink);
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  if (display_to_reset >= 0) {
    [[maybe_unused]] const ssize_t reset = write(display_to_reset, kResetAttributes.data(), kResetAttributes.size());
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t this_one;
  sigemptyset(&this_one);
  sigaddset(&this_one, signal_number);
  raise(signal_number);  // held while the handler runs: it is delivered at the unblock
  sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
}

// Whether the process's group has the terminal, so that its mode is the
// process's to set (in the background, setting it would stop the process).
bool HoldsTheTerminal() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

// A suspend (Ctrl-Z) at the key prompt gives the terminal its mode back, then
// stops the process as the default action does. Only async-signal-safe calls.
extern "C" void OnStopAtKeyWait(int signal_number) {
  const int saved_errno = errno;
  if (terminal_saved && HoldsTheTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction handler {};
  sigaction(signal_number, &stop, &handler);
  sigset_t this_one;
  sigemptyset(&this_one);
  sigaddset(&this_one, signal_number);
  raise(signal_number);  // held while the handler runs: it stops the process at the unblock
  sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
  sigaction(signal_number, &handler, nullptr);  // continued: the next suspend comes here too
  errno = saved_errno;
}

// Continued in the foreground (fg), the key wait sets its mode again: no
// echo, one key at a time.
extern "C" void OnContinueAtKeyWait(int) {
  const int saved_errno = errno;
  if (waiting_for_key && HoldsTheTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &key_wait_terminal);
  errno = saved_errno;
}

}  // namespace

SuspendAtKeyWait::SuspendAtKeyWait() {
  Take(taken_[0], SIGTSTP, OnStopAtKeyWait);
  Take(taken_[1], SIGCONT, OnContinueAtKeyWait);
}

SuspendAtKeyWait::~SuspendAtKeyWait() {
  for (const Taken& taken : taken_)
    if (taken.signal_number != 0) sigaction(taken.signal_number, &taken.before, nullptr);
}

void SuspendAtKeyWait::Take(Taken& taken, int signal_number, void (*handler)(int)) {
  struct sigaction before {};
  if (sigaction(signal_number, nullptr, &before) != 0) return;
  if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal_number, &action, nullptr) == 0) taken = {signal_number, before};
}

void InstallSignalHandlers() {
  sigemptyset(&terminating_signals);
  for (const int signal_number : kTerminatingSignals) sigaddset(&terminating_signals, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    sigaddset(&terminating_signals, signal_number);
  // Held back while the handlers go in, so that none is handled before its
  // disposition is final (putting back SIG_IGN drops one that came).
  sigset_t before_installing;
  sigprocmask(SIG_BLOCK, &terminating_signals, &before_installing);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&terminating_signals, signal_number) != 1) continue;
    // Only a signal left at its default: one the process was started with
    // ignored stays ignored, and one that a host of these services (a
    // fuzzer, a sanitizer's run time) handles stays with it. Set, and put
    // back in the rare case, so that the common one costs a call a signal.
    struct sigaction handler {};
    handler.sa_handler = OnTerminatingSignal;
    handler.sa_mask = terminating_signals;  // one clean-up at a time
    struct sigaction before {};
    if (sigaction(signal_number, &handler, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL)
      sigaction(signal_number, &before, nullptr);
  }
  sigprocmask(SIG_SETMASK, &before_installing, nullptr);
  // A refused console write is ignored, never fatal; a write past the
  // file-size limit fails as a full disk does, and the run reports it.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void InterruptMask::Hold() {
  if (depth_++ > 0) return;
  sigprocmask(SIG_BLOCK, &terminating_signals, &before_);
}

void InterruptMask::Release() {
  if (--depth_ == 0) sigprocmask(SIG_SETMASK, &before_, nullptr);
}

InterruptMask interrupt_mask;

}  // namespace ctlsync::posix
