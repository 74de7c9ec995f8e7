#include "services/run_end.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "services/console.h"
#include "services/platform.h"

namespace ctlsync {

namespace {

// The module name the report shows: seven letters and a blank.
constexpr std::string_view kModuleName = "CTLSYNC ";
constexpr std::chrono::milliseconds kPauseBeforeKeyWait{250};

// Builds a report line in a buffer of its own, so that printing it needs no
// memory even when none is left.
template <std::size_t kSize>
class ReportLine {
 public:
  void Add(std::string_view text) {
    const std::size_t count = std::min(text.size(), sizeof text_ - length_);
    std::memcpy(text_ + length_, text.data(), count);
    length_ += count;
  }
  std::string_view Text() const { return {text_, length_}; }

 private:
  char text_[kSize];
  std::size_t length_ = 0;
};

}  // namespace

void EndOfRunList::Register(EndOfRunAction& action) {
  if (count_ == actions_.size()) std::abort();  // more services than the list was made for
  actions_[count_++] = &action;
}

void EndOfRunList::RunAll(RunEnding ending, const Location& location) const {
  for (std::size_t i = 0; i < count_; ++i) actions_[i]->EndRun(ending, location, console_);
}

void PrintFailureReport(Console& console, const Failure& failure) {
  ReportLine<128> line;
  line.Add("\r\n");
  line.Add(FailureMessage(failure.number));
  line.Add(" in ");
  line.Add("module ");
  line.Add(kModuleName);
  line.Add(" at address ");
  char location[kLocationLength];
  FormatLocationInto(failure.location, location);
  line.Add({location, kLocationLength});
  line.Add("\r\n");
  PrintToStandardOutput(console, line.Text());
  ReportLine<256> detail;
  detail.Add("ctlsync: ");
  detail.Add(failure.detail.Empty() ? FailureReasonInWords(failure.number) : failure.detail.Text());
  detail.Add(SystemLineEnd());
  PrintToStandardError(console, detail.Text());
}

int NormalEnd(const EndOfRunList& actions, const Location& location) {
  try {
    actions.RunAll(RunEnding::kNormal, location);
  } catch (const Failure& failure) {
    return FailureReport(failure, actions);
  }
  return 0;
}

int FailureReport(const Failure& failure, const EndOfRunList& actions) {
  PrintFailureReport(actions.console(), failure);
  // A failure while closing arises here, not where the first one did: it is
  // reported with this place's own location.
  actions.RunAll(RunEnding::kFailure, Location::current());
  Console& console = actions.console();
  if (console.StandardInputIsConsole() && console.StandardOutputIsConsole()) {
    console.WriteDisplay("\r\nHit any key to return to system");
    console.WaitForKeyPress(kPauseBeforeKeyWait);
    console.WriteDisplay("\r\n");
  }
  return failure.number;
}

}  // namespace ctlsync
