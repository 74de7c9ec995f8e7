// The test doubles of the platform's console and environment, one of each,
// for runs in process. (Files: the file system in memory of
// services/memory_files.h, or a forwarding double over the system's.)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/platform.h"

namespace ctlsync::test_support {

// Standard input and output redirected, no terminal, or, `on_console`, both
// the console: what the run prints is kept, in a buffer of the double's own
// so that keeping it needs no memory and a run whose allocations fail prints
// all the same. Colours and clearing do nothing; a key wait is counted and
// returns at once. What goes to standard error (the detail line beside a
// report, a warning; the check's report) is kept apart, the same way.
class CapturedConsole final : public Console {
 public:
  // `before_write`, when given, is called at each write: what the run had
  // done by then can be noted there.
  explicit CapturedConsole(std::function<void()> before_write = {}, bool on_console = false)
      : before_write_(std::move(before_write)), on_console_(on_console) {}

  bool StandardInputIsConsole() override { return on_console_; }
  bool StandardOutputIsConsole() override { return on_console_; }
  void SetDisplayColours(int, int) override {}
  void ClearDisplay() override {}
  void WriteDisplay(std::string_view text) override { Keep(text); }
  void WriteStandardOutput(std::string_view bytes) override { Keep(bytes); }
  void WriteStandardError(std::string_view bytes) override {
    const std::size_t count = std::min(bytes.size(), sizeof error_ - error_length_);
    std::memcpy(error_ + error_length_, bytes.data(), count);
    error_length_ += count;
  }
  void WaitForKeyPress(std::chrono::milliseconds) override { ++key_waits_; }
  void RestoreDisplay() override {}

  // What was printed, as far as it fits 16 KiB (a run, or a check of a
  // small file, prints far less).
  std::string Output() const { return {text_, length_}; }
  std::string StandardError() const { return {error_, error_length_}; }
  int KeyWaits() const { return key_waits_; }

 private:
  void Keep(std::string_view bytes) {
    if (before_write_) before_write_();
    const std::size_t count = std::min(bytes.size(), sizeof text_ - length_);
    std::memcpy(text_ + length_, bytes.data(), count);
    length_ += count;
  }

  std::function<void()> before_write_;
  const bool on_console_;
  char text_[16384]{};
  std::size_t length_ = 0;
  char error_[16384]{};
  std::size_t error_length_ = 0;
  int key_waits_ = 0;
};

// The "name=value" entries the run is started with, in order.
class ListedEnvironment final : public Environment {
 public:
  explicit ListedEnvironment(std::vector<std::string> entries = {}) : entries_(std::move(entries)) {}

  void VisitEntries(const std::function<bool(std::string_view entry)>& visit) override {
    for (const std::string& entry : entries_)
      if (!visit(entry)) return;
  }

 private:
  std::vector<std::string> entries_;
};

}  // namespace ctlsync::test_support
