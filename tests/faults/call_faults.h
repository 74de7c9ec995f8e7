// Failures of the system calls under the file primitives, put in through
// the platform's table of system calls (platform/posix_system_calls.h,
// platform/win32_system_calls.h). While a CallFaults lives, every call
// through the table is counted by its name, and once faults are planned,
// those calls fail as a failing or a full disk makes them fail. One
// implementation for each system, beside the platform it stands under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctlsync::faults {

// What a planned call does instead of its work.
enum class CallEffect {
  kFails,          // fails with the planned error
  kWritesHalf,     // a write that takes only the first half of its bytes
  kWritesNothing,  // a write that takes none of them and reports 0
};

struct CallFault {
  std::string_view call;  // the name of the table's entry: "open", "WriteFile", ...
  int occurrence;         // the n-th call of it, from 1; 0 for every call
  int error = 0;          // the errno or system error code, for kFails
  CallEffect effect = CallEffect::kFails;
};

// The system's name of an error ("ENOSPC"), or its number.
std::string ErrorName(int error);

// "write 2 ENOSPC", "write 1 half": for messages.
std::string Describe(const CallFault& fault);
std::string Describe(const std::vector<CallFault>& faults);

// The faults planned and the calls counted since.
class CallPlan {
 public:
  void Plan(std::vector<CallFault> plan);
  // The fault planned for this call of `call`, or nullptr; counts the call.
  const CallFault* Met(std::string_view call);
  const std::vector<CallFault>& Calls() const { return calls_; }
  int UnmetFaults() const;

 private:
  std::vector<CallFault> plan_;
  std::vector<bool> met_;
  std::vector<CallFault> calls_;
};

class CallFaults {
 public:
  CallFaults();
  ~CallFaults();  // the real calls again
  CallFaults(const CallFaults&) = delete;
  CallFaults& operator=(const CallFaults&) = delete;

  // The faults of the calls from now on, counted anew.
  void Plan(std::vector<CallFault> plan) { plan_.Plan(std::move(plan)); }
  // The calls since the plan, in order, each as its name and its occurrence.
  const std::vector<CallFault>& Calls() const { return plan_.Calls(); }
  // Planned faults whose call never came.
  int UnmetFaults() const { return plan_.UnmetFaults(); }
  // Closes of a descriptor or handle that was not open: a second close of
  // one already closed, which could have closed another file's.
  int ClosesOfNothing() const { return closes_of_nothing_; }
  // Descriptors or handles opened since this was made and still open, each
  // with what it leads to.
  std::vector<std::string> LeftOpen() const;

  // For the stand-ins of the table's entries.
  const CallFault* Met(std::string_view call) { return plan_.Met(call); }
  void CountCloseOfNothing() { ++closes_of_nothing_; }

 private:
  CallPlan plan_;
  int closes_of_nothing_ = 0;
  std::vector<std::string> open_before_;
};

}  // namespace ctlsync::faults
