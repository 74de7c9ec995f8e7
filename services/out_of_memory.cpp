#include "services/out_of_memory.h"

#include <cstdlib>

namespace ctlsync {

namespace {

// Room for the exception objects of a failure report and a second failure
// below it, with a good margin; small enough to come from the heap itself.
constexpr std::size_t kReserveSize = std::size_t{16} * 1024;

void* reserve = nullptr;

bool noted = false;
Failure note{0, Location::current()};

// Called by operator new when the heap refuses an allocation.
void OnAllocationRefused() {
  ReleaseMemoryReserve();
  throw std::bad_alloc();  // its object fits where the reserve was
}

}  // namespace

void NoteOutOfMemory(int number, const Location& location) noexcept {
  if (noted) return;
  note = Failure{number, location};
  noted = true;
}

Failure TakeOutOfMemory(const Failure& fallback) noexcept {
  const Failure taken = noted ? note : fallback;
  noted = false;
  return taken;
}

MemoryReserve::MemoryReserve() noexcept
    : held_((reserve = std::malloc(kReserveSize)) != nullptr),
      before_(std::set_new_handler(held_ ? OnAllocationRefused : nullptr)) {
  noted = false;
}

MemoryReserve::~MemoryReserve() {
  ReleaseMemoryReserve();
  std::set_new_handler(before_);
}

void ReleaseMemoryReserve() noexcept {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);
}

}  // namespace ctlsync
