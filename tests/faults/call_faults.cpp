/*
 * Matches system calls against planned faults by name and occurrence, and words those faults for
 * messages. Plan starts a fresh count. Met then logs each call, faulty or not, because the next
 * occurrence is counted from that log.
 */
#include "tests/faults/call_faults.h"

#include <algorithm>

namespace ctlsync::faults {

std::string Describe(const CallFault& fault) {
  std::string text(fault.call);
  text += ' ';
  text += fault.occurrence == 0 ? std::string("every") : std::to_string(fault.occurrence);
  switch (fault.effect) {
    case CallEffect::kFails: text += ' ' + ErrorName(fault.error); break;
    case CallEffect::kWritesHalf: text += " half"; break;
    case CallEffect::kWritesNothing: text += " nothing"; break;
  }
  return text;
}

std::string Describe(const std::vector<CallFault>& faults) {
  std::string text;
  for (const CallFault& fault : faults) text += (text.empty() ? "" : ", ") + Describe(fault);
  return text.empty() ? "no fault" : text;
}

void CallPlan::Plan(std::vector<CallFault> plan) {
  plan_ = std::move(plan);
  met_.assign(plan_.size(), false);
  calls_.clear();
}

const CallFault* CallPlan::Met(std::string_view call) {
  const int occurrence = 1 + static_cast<int>(std::count_if(
                                 calls_.begin(), calls_.end(), [call](const CallFault& c) { return c.call == call; }));
  calls_.push_back({call, occurrence});
  // The first matching entry wins: with "write 0" planned before "write 2", the second write gets
  // the former and the latter stays unmet.
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    if (plan_[i].call != call || (plan_[i].occurrence != occurrence && plan_[i].occurrence != 0)) continue;
    met_[i] = true;
    return &plan_[i];
  }
  return nullptr;
}

// An entry with occurrence 0 counts as met after one call.
int CallPlan::UnmetFaults() const { return static_cast<int>(std::count(met_.begin(), met_.end(), false)); }

}  // namespace ctlsync::faults
