#include "tests/faults/fault_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "services/failure.h"
#include "services/text_files.h"
#include "tests/faults/system_call_faults.h"

namespace ctlsync::faults {

namespace {

// What the process's descriptors lead to, leaving out the terminal, which the
// console may open once and keep for the rest of the run.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> found;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  const std::string own = std::to_string(dirfd(listing));
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    const std::string leads_to = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
    if (leads_to != "/dev/tty") found.push_back(name + " " + leads_to);
  }
  closedir(listing);
  std::sort(found.begin(), found.end());
  return found;
}

// File numbers still holding a file: the end test raises "Bad file name or
// number" for a free one.
int OpenFileNumbers() {
  int open = 0;
  for (int number = 1; number <= 255; ++number) {
    try {
      AtEnd(number);
      ++open;
    } catch (const Failure& failure) {
      if (failure.number != kBadFileNameOrNumber) ++open;
    }
  }
  return open;
}

}  // namespace

bool ParsePlan(const std::string& text, std::vector<PlannedFault>& plan) {
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    int number = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + colon, number);
    if (error != std::errc() || end != item.data() + colon) return false;
    const FaultKind* kind = FaultKindNamed(std::string_view(item).substr(colon + 1));
    if (kind == nullptr) return false;
    plan.push_back({number, kind});
  }
  return true;
}

FaultPlatform::FaultPlatform(Platform& system, std::vector<PlannedFault> plan,
                             std::string report_path)
    : system_(system),
      plan_(std::move(plan)),
      report_path_(std::move(report_path)),
      open_descriptors_at_start_(OpenDescriptors()) {}

template <typename Action>
auto FaultPlatform::Counted(Call call, Action action) {
  if (ended_) return action();
  calls_.push_back(call);
  const int number = static_cast<int>(calls_.size());
  const auto planned = std::find_if(plan_.begin(), plan_.end(),
                                    [number](const PlannedFault& p) { return p.call_number == number; });
  if (planned == plan_.end()) return action();
  if (planned->kind->call != call) {
    ++misplaced_faults_;
    return action();
  }
  ArmSystemCallFault(*planned->kind);
  auto result = action();
  const int met = DisarmSystemCallFault();
  if (met == 0) ++unmet_faults_;
  if (met == 1 && (planned->kind->then_error != 0 || planned->kind->then_signal != 0))
    ++unmet_second_steps_;
  return result;
}

void FaultPlatform::CheckHandle(Handle handle) {
  if (open_handles_.count(handle) == 0) ++unknown_handles_;
}

void FaultPlatform::Released(Handle handle) {
  CheckHandle(handle);
  open_handles_.erase(handle);
}

int FaultPlatform::ResolveName(std::string_view name, std::string& path) {
  return Counted(Call::kResolveName, [&] { return system_.ResolveName(name, path); });
}

int FaultPlatform::OpenForReading(const std::string& path, Handle& handle) {
  return Counted(Call::kOpenForReading, [&] {
    const int failure = system_.OpenForReading(path, handle);
    if (failure == kSucceeded) open_handles_.insert(handle);
    return failure;
  });
}

int FaultPlatform::OpenForWriting(const std::string& path, Handle& handle) {
  return Counted(Call::kOpenForWriting, [&] {
    const int failure = system_.OpenForWriting(path, handle);
    if (failure == kSucceeded) open_handles_.insert(handle);
    return failure;
  });
}

bool FaultPlatform::WritesInPlace(Handle handle) {
  return Counted(Call::kWritesInPlace, [&] {
    CheckHandle(handle);
    return system_.WritesInPlace(handle);
  });
}

int FaultPlatform::Read(Handle handle, std::span<char> buffer, std::size_t& count) {
  return Counted(Call::kRead, [&] {
    CheckHandle(handle);
    return system_.Read(handle, buffer, count);
  });
}

int FaultPlatform::Write(Handle handle, std::span<const char> bytes) {
  return Counted(Call::kWrite, [&] {
    CheckHandle(handle);
    return system_.Write(handle, bytes);
  });
}

int FaultPlatform::Cut(Handle handle) {
  return Counted(Call::kCut, [&] {
    CheckHandle(handle);
    return system_.Cut(handle);
  });
}

int FaultPlatform::CloseReading(Handle handle) {
  return Counted(Call::kCloseReading, [&] {
    Released(handle);
    return system_.CloseReading(handle);
  });
}

int FaultPlatform::CommitWriting(Handle handle) {
  return Counted(Call::kCommitWriting, [&] {
    Released(handle);
    return system_.CommitWriting(handle);
  });
}

void FaultPlatform::AbandonWriting(Handle handle) {
  Counted(Call::kAbandonWriting, [&] {
    Released(handle);
    system_.AbandonWriting(handle);
    return 0;
  });
}

void FaultPlatform::EndProcess(int status) {
  ended_ = true;
  const int open_numbers = OpenFileNumbers();
  const std::vector<std::string> descriptors = OpenDescriptors();
  std::vector<std::string> leaked;
  std::set_difference(descriptors.begin(), descriptors.end(), open_descriptors_at_start_.begin(),
                      open_descriptors_at_start_.end(), std::back_inserter(leaked));
  if (!report_path_.empty()) {
    std::ofstream report(report_path_, std::ios::binary | std::ios::trunc);
    report << "status " << status << "\ncalls";
    for (const Call call : calls_) report << ' ' << CallName(call);
    report << "\nunmet_faults " << unmet_faults_ << "\nunmet_second_steps " << unmet_second_steps_
           << "\nmisplaced_faults " << misplaced_faults_
           << "\nunknown_handles " << unknown_handles_ << "\nopen_handles " << open_handles_.size()
           << "\nopen_file_numbers " << open_numbers << "\nleaked_descriptors " << leaked.size();
    for (const std::string& descriptor : leaked) report << " [" << descriptor << ']';
    report << '\n';
  }
  system_.EndProcess(status);
  std::abort();  // not reached: the real platform ends the process
}

}  // namespace ctlsync::faults
