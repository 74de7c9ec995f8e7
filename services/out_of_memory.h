// Running out of memory without losing the report. Where an allocation
// fails, the site notes the failure it stands for (its number and location)
// and lets the std::bad_alloc go on to the run's entry point, which reports
// the note: on the way no new exception object and no string are made. A
// reserve of memory held through the run is given back when the first
// allocation fails and when a failure is raised, so that the exception
// objects of the report always find room.
#pragma once

#include <new>

#include "services/failure.h"

namespace ctlsync {

// Notes that an allocation failed at `location`, meaning failure `number`
// there. The first note stands: it is the innermost site's.
void NoteOutOfMemory(int number, const Location& location) noexcept;

// The noted failure, or `fallback` when nothing was noted; clears the note.
Failure TakeOutOfMemory(const Failure& fallback) noexcept;

// Runs `action`; when it runs out of memory, notes `number` at `location`
// and lets the std::bad_alloc go on.
template <typename Action>
decltype(auto) NotingOutOfMemory(int number, const Location& location, Action&& action) {
  try {
    return action();
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory(number, location);
    throw;
  }
}

// Held while a run lasts: the reserve, and a new-handler that gives it back
// and fails the allocation. Held() is false when not even the reserve could
// be had, and the run must end at once.
class MemoryReserve {
 public:
  MemoryReserve() noexcept;
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

  bool Held() const noexcept { return held_; }

 private:
  bool held_;
  std::new_handler before_;
};

// Gives the reserve back, if a run holds it.
void ReleaseMemoryReserve() noexcept;

}  // namespace ctlsync
