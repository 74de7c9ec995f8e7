// The temporary files being written beside their targets, by path, in a
// fixed table that the handler of an interrupt walks to remove them. What
// the handler calls touches only fixed arrays and flags: no allocation, no
// call but the removal it is given, so that it is async-signal-safe. Each
// system guards every change against its handler (a signal mask, a
// critical section).
#pragma once

#include <csignal>
#include <cstddef>
#include <string_view>

namespace ctlsync {

template <typename Char, std::size_t kPathLength>
class CleanupSlots {
 public:
  struct Slot {
    volatile std::sig_atomic_t in_use;
    Char path[kPathLength];
  };

  // The first slot not in use; nullptr when all are.
  Slot* FreeSlot() {
    for (Slot& slot : slots_)
      if (!slot.in_use) return &slot;
    return nullptr;
  }

  // Puts `path`, shorter than kPathLength, in `slot`, which is then in use.
  static void Fill(Slot& slot, std::basic_string_view<Char> path) {
    path.copy(slot.path, path.size());
    slot.path[path.size()] = Char{};
    slot.in_use = 1;
  }

  // Gives up the slot of `path`, the file no longer to be removed.
  void Release(std::basic_string_view<Char> path) {
    for (Slot& slot : slots_)
      if (slot.in_use && path == slot.path) slot.in_use = 0;
  }

  // Calls `remove` on the path of each slot in use; what a handler calls.
  template <typename Remove>
  void RemoveAll(Remove remove) const {
    for (const Slot& slot : slots_)
      if (slot.in_use) remove(slot.path);
  }

 private:
  Slot slots_[8];
};

}  // namespace ctlsync
