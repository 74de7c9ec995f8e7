// The Windows primitives' table of system calls, put back as it was when a
// test that replaces some of its entries ends.
#pragma once

#include "platform/win32_system_calls.h"

namespace ctlsync {

class ReplacedCalls {
 public:
  ReplacedCalls() : saved_(TheWin32SystemCalls()) {}
  ~ReplacedCalls() { TheWin32SystemCalls() = saved_; }
  ReplacedCalls(const ReplacedCalls&) = delete;
  ReplacedCalls& operator=(const ReplacedCalls&) = delete;

 private:
  const Win32SystemCalls saved_;
};

}  // namespace ctlsync
