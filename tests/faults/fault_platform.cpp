/*
 * Passes file operations on to the real file system, while Counted gives each one it wraps the
 * next call number and, if the plan names that number, arms a system-call fault just around the
 * real call. The open functions hand out wrappers that use the same counter and open-file count,
 * so calls on the files continue one numbering, and the FaultFileSystem must outlive them.
 * WriteReport belongs at the end of the run, since it compares the descriptors open by then with
 * those found at construction.
 */
#include "tests/faults/fault_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>

#include "services/failure.h"
#include "tests/faults/system_call_faults.h"

namespace ctlsync::faults {

namespace {

// What the process's descriptors lead to, leaving out the terminal, which the
// console may open once and keep for the rest of the run.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> found;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  // The listing has a descriptor of its own, gone again by the return; left in, it would look like
  // an open file.
  const std::string own = std::to_string(dirfd(listing));
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating null, so its length bounds the text. A link that cannot be read
    // still enters the list, by its number alone.
    const std::string leads_to = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
    if (leads_to != "/dev/tty") found.push_back(name + " " + leads_to);
  }
  closedir(listing);
  // readdir promises no order, and the set_difference in WriteReport needs both lists sorted.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// An empty text gives an empty plan and true. On false, the items before the bad one are already
// in `plan`.
bool ParsePlan(const std::string& text, std::vector<PlannedFault>& plan) {
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    int number = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + colon, number);
    // The number must reach right up to the colon: "5:read-eio" gives 5 and the kind "read-eio",
    // while "5x:read-eio" stops at the x and is refused.
    if (error != std::errc() || end != item.data() + colon) return false;
    const FaultKind* kind = FaultKindNamed(std::string_view(item).substr(colon + 1));
    if (kind == nullptr) return false;
    plan.push_back({number, kind});
  }
  return true;
}

FaultFileSystem::FaultFileSystem(FileSystem& system, std::vector<PlannedFault> plan)
    : ForwardingFileSystem(system),
      plan_(std::move(plan)),
      open_descriptors_at_start_(OpenDescriptors()) {}

// The action must return a value, as its result is held while the fault is disarmed. The call is
// recorded before it runs, so the first one has number 1 and a failing call is listed too.
template <typename Action>
auto FaultFileSystem::Counted(Call call, Action action) {
  calls_.push_back(call);
  const int number = static_cast<int>(calls_.size());
  const auto planned = std::find_if(plan_.begin(), plan_.end(),
                                    [number](const PlannedFault& p) { return p.call_number == number; });
  if (planned == plan_.end()) return action();
  // The plan expected another call at this number. The action runs without a fault, and the count
  // tells the tests that the plan did not fit the run.
  if (planned->kind->call != call) {
    ++misplaced_faults_;
    return action();
  }
  ArmSystemCallFault(*planned->kind);
  auto result = action();
  const int met = DisarmSystemCallFault();
  if (met == 0) ++unmet_faults_;
  // One fault met out of a planned pair: the first step came, the second did not.
  if (met == 1 && (planned->kind->then_error != 0 || planned->kind->then_signal != 0))
    ++unmet_second_steps_;
  return result;
}

// The files the run holds, each call on them counted.
class CountedInputFile final : public InputFile {
 public:
  CountedInputFile(FaultFileSystem& faults, std::unique_ptr<InputFile> file)
      : faults_(faults), file_(std::move(file)) {
    ++faults_.open_files_;
  }
  // The count falls when the wrapper is destroyed, not at Close, so open_handles tells how many
  // wrappers are still alive.
  ~CountedInputFile() override { --faults_.open_files_; }
  CountedInputFile(const CountedInputFile&) = delete;
  CountedInputFile& operator=(const CountedInputFile&) = delete;

  int Read(std::span<char> buffer, std::size_t& count) override {
    return faults_.Counted(Call::kRead, [&] { return file_->Read(buffer, count); });
  }
  int Close() override { return faults_.Counted(Call::kCloseReading, [&] { return file_->Close(); }); }

 private:
  FaultFileSystem& faults_;
  std::unique_ptr<InputFile> file_;
};

class CountedOutputFile final : public OutputFile {
 public:
  CountedOutputFile(FaultFileSystem& faults, std::unique_ptr<OutputFile> file)
      : faults_(faults), file_(std::move(file)) {
    ++faults_.open_files_;
  }
  ~CountedOutputFile() override {
    if (file_) {
      // Still holding the file means it was never committed. It is released inside the counted
      // action, so that a fault planned for the abandoning is armed while the real file is
      // destroyed.
      faults_.Counted(Call::kAbandonWriting, [&] {
        file_.reset();
        return 0;
      });
    }
    --faults_.open_files_;
  }
  CountedOutputFile(const CountedOutputFile&) = delete;
  CountedOutputFile& operator=(const CountedOutputFile&) = delete;

  int Write(std::span<const char> bytes) override {
    return faults_.Counted(Call::kWrite, [&] { return file_->Write(bytes); });
  }
  // Not counted, so it takes no call number and shifts no planned fault.
  int Reserve(std::uint64_t length) override { return file_->Reserve(length); }
  int Cut() override { return faults_.Counted(Call::kCut, [&] { return file_->Cut(); }); }
  bool WritesInPlace() const override {
    return faults_.Counted(Call::kWritesInPlace, [&] { return file_->WritesInPlace(); });
  }
  int Commit() override {
    return faults_.Counted(Call::kCommitWriting, [&] {
      const int failure = file_->Commit();
      // Released even when the commit failed, so the destructor counts no abandoning after it. No
      // other call on the file may follow.
      file_.reset();
      return failure;
    });
  }

 private:
  FaultFileSystem& faults_;
  std::unique_ptr<OutputFile> file_;  // gone once committed or abandoned
};

int FaultFileSystem::ResolveName(std::string_view name, std::string& path) {
  return Counted(Call::kResolveName, [&] { return next_.ResolveName(name, path); });
}

int FaultFileSystem::OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) {
  return Counted(Call::kOpenForReading, [&] {
    std::unique_ptr<InputFile> opened;
    const int failure = next_.OpenForReading(path, opened);
    // Without an opened file the caller's pointer stays as it was.
    if (opened) file = std::make_unique<CountedInputFile>(*this, std::move(opened));
    return failure;
  });
}

int FaultFileSystem::OpenForWriting(const std::string& path, const std::string& model,
                                    std::unique_ptr<OutputFile>& file) {
  return Counted(Call::kOpenForWriting, [&] {
    std::unique_ptr<OutputFile> opened;
    const int failure = next_.OpenForWriting(path, model, opened);
    if (opened) file = std::make_unique<CountedOutputFile>(*this, std::move(opened));
    return failure;
  });
}

void FaultFileSystem::WriteReport(const std::string& path, int status, int open_numbers) {
  // Taken before the report is opened, or the report's own descriptor would count as leaked.
  const std::vector<std::string> descriptors = OpenDescriptors();
  std::vector<std::string> leaked;
  // Number and target are compared together: if "3 /a" was there at the start and "3 /b" is now,
  // "3 /b" counts as leaked.
  std::set_difference(descriptors.begin(), descriptors.end(), open_descriptors_at_start_.begin(),
                      open_descriptors_at_start_.end(), std::back_inserter(leaked));
  std::ofstream report(path, std::ios::binary | std::ios::trunc);
  report << "status " << status << "\ncalls";
  for (const Call call : calls_) report << ' ' << CallName(call);
  report << "\nunmet_faults " << unmet_faults_ << "\nunmet_second_steps " << unmet_second_steps_
         << "\nmisplaced_faults " << misplaced_faults_ << "\nopen_handles " << open_files_
         << "\nopen_file_numbers " << open_numbers << "\nleaked_descriptors " << leaked.size();
  for (const std::string& descriptor : leaked) report << " [" << descriptor << ']';
  report << '\n';
}

}  // namespace ctlsync::faults
