// The program started on a new pseudo-terminal, which is its controlling
// terminal. The test keeps the terminal's own side open, so that its mode can
// be read at any time, also after the program has ended.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/program_run.h"

namespace ctlsync::program {

class Terminal {
 public:
  struct Options {
    std::string program = {};       // as in Invocation: by default the chosen one
    std::vector<std::string> arguments = {};
    std::vector<std::string> environment = {};
    bool input_redirected = false;  // standard input from /dev/null
    int output = -1;                // standard output into this descriptor
    bool held = false;              // the program starts only at Release()
  };

  Terminal(const std::string& directory, const Options& options);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Lets a held program start.
  void Release();

  void Type(std::string_view keys);
  void Signal(int signal_number);

  // Collects output until `done` holds, or the program ends, or the test's
  // patience runs out; gives whether `done` holds.
  bool WaitFor(const std::function<bool()>& done);
  // Collects output until it holds `text`.
  bool WaitForText(std::string_view text);
  // Waits until the program is in its key wait: line input and echo off.
  bool WaitForKeyWait();

  bool Running();

  // Waits for the program to end (killing it when it does not) and collects
  // the rest of its output.
  Outcome Finish();

  const std::string& output() const { return output_; }

  termios Mode() const;
  // Whether the mode is again the one the terminal had before the program.
  bool ModeRestored() const;

 private:
  void Collect(int timeout_ms);
  void Ended(int status);

  int master_ = -1;
  int slave_ = -1;
  int gate_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
  termios mode_before_{};
  std::string output_;
  Outcome outcome_;
};

}  // namespace ctlsync::program
