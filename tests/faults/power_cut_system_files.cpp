#include "tests/faults/power_cut_system_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "services/failure.h"
#include "tests/temp_dir.h"

namespace ctlsync::faults {

void Disk::Put(const std::string& name, const std::string& bytes) {
  const std::uint64_t number = next_file++;
  files[number] = {bytes, bytes};
  names[name] = number;
  durable_names[name] = number;
}

void Disk::Link(const std::string& name, const std::string& existing) {
  names[name] = names.at(existing);
  durable_names[name] = names[name];
}

std::string Disk::Bytes(const std::string& name) const {
  const auto named = names.find(name);
  return named == names.end() ? std::string(program::kMissing) : files.at(named->second).now;
}

std::vector<std::string> Disk::Names() const {
  std::vector<std::string> listed;
  for (const auto& [name, number] : names) listed.push_back(name);
  return listed;
}

const char* CutLeavesName(CutLeaves leaves) {
  switch (leaves) {
    case CutLeaves::kNothing: return "nothing_unsynced";
    case CutLeaves::kNames: return "names_not_bytes";
    case CutLeaves::kBytes: return "bytes_not_names";
    case CutLeaves::kEverything: return "everything";
  }
  return "";
}

std::string CompleteCopyName(const std::string& target) { return "." + target + ".ctlsync-complete"; }

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  return lower;
}

}  // namespace

// An open file: where it stands and what was written through it. Once the
// power is cut every call fails and changes nothing.
class MemoryFile final : public SystemFile {
 public:
  MemoryFile(PowerCutSystemFiles& files, std::uint64_t number) : files_(files), number_(number) {
    ++files_.live_objects_;
  }
  ~MemoryFile() override { --files_.live_objects_; }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int Read(std::span<char> buffer, std::size_t& count) override {
    if (!Usable("Read")) return kDeviceIoError;
    const std::string& bytes = Bytes();
    count = position_ < bytes.size() ? bytes.copy(buffer.data(), buffer.size(), position_) : 0;
    position_ += count;
    return kSucceeded;
  }

  int Write(std::span<const char> bytes) override {
    if (!Usable("Write")) return kDeviceIoError;
    std::string& now = Bytes();
    if (now.size() < position_ + bytes.size()) now.resize(position_ + bytes.size());
    std::copy(bytes.begin(), bytes.end(), now.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ += bytes.size();
    written_ += bytes.size();
    return kSucceeded;
  }

  std::uint64_t BytesWritten() const override { return written_; }

  bool EndMovedByReserve() const override { return end_moved_; }

  int Status(FileStatus& status) override {
    if (!Usable("Status")) return kDeviceIoError;
    status = {{1, 0, number_}, Bytes().size()};
    return kSucceeded;
  }

  // The memory always has room; a reserve shows only where the volume's
  // moves the end of the file.
  int Reserve(std::uint64_t length) override {
    if (!Usable("Reserve")) return kDeviceIoError;
    if (files_.volume_.reserve_moves_end && Bytes().size() < length) {
      Bytes().resize(length, '\0');
      end_moved_ = true;
    }
    return kSucceeded;
  }

  int Cut() override {
    if (!Usable("Cut")) return kDeviceIoError;
    Bytes().resize(position_);
    return kSucceeded;
  }

  int Sync() override {
    if (!Usable("Sync")) return kDeviceIoError;
    files_.disk_.files.at(number_).durable = Bytes();
    return kSucceeded;
  }

  int Close() override {
    if (!Usable("Close")) return kDeviceIoError;
    open_ = false;
    return kSucceeded;
  }

  int TakeProtectionOf(const std::string&, bool) override {
    return Usable("TakeProtectionOf") ? kSucceeded : kDeviceIoError;
  }

 private:
  // Counts the call; a call on a closed file is the policy's fault.
  bool Usable(const char* call) {
    if (!files_.Powered(call)) return false;
    if (!open_) ADD_FAILURE() << "a call on a closed file";
    return open_;
  }
  std::string& Bytes() { return files_.disk_.files.at(number_).now; }

  PowerCutSystemFiles& files_;
  const std::uint64_t number_;
  std::size_t position_ = 0;
  std::uint64_t written_ = 0;
  bool open_ = true;
  bool end_moved_ = false;  // by a reserve
};

class MemoryLock final : public FileLock {
 public:
  MemoryLock(PowerCutSystemFiles& files, std::uint64_t number) : files_(files), identity_{1, 0, number} {
    ++files_.live_objects_;
  }
  ~MemoryLock() override { --files_.live_objects_; }
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;

  const FileIdentity& Identity() const override { return identity_; }

 private:
  PowerCutSystemFiles& files_;
  const FileIdentity identity_;
};

PowerCutSystemFiles::PowerCutSystemFiles(Disk disk, Volume volume, std::size_t cut_at, CutLeaves leaves)
    : disk_(std::move(disk)), volume_(volume), cut_at_(cut_at), leaves_(leaves) {
  ++disk_.starts;
}

bool PowerCutSystemFiles::Powered(const char* call) {
  calls_.push_back(call);
  if (calls_.size() == cut_at_) CutPower();
  return !cut_;
}

void PowerCutSystemFiles::CutPower() {
  if (cut_) return;
  cut_ = true;
  const bool names_stay = leaves_ == CutLeaves::kNames || leaves_ == CutLeaves::kEverything;
  const bool bytes_stay = leaves_ == CutLeaves::kBytes || leaves_ == CutLeaves::kEverything;
  if (!names_stay) disk_.names = disk_.durable_names;
  disk_.durable_names = disk_.names;
  for (auto& [number, file] : disk_.files) {
    if (!bytes_stay) file.now = file.durable;
    file.durable = file.now;
  }
}

std::uint64_t PowerCutSystemFiles::NumberOf(const std::string& name) const {
  const auto named = disk_.names.find(name);
  return named == disk_.names.end() ? 0 : named->second;
}

int PowerCutSystemFiles::Open(const std::string& path, std::unique_ptr<SystemFile>& file) {
  file = std::make_unique<MemoryFile>(*this, NumberOf(path));
  return kSucceeded;
}

// As DOS found a name: exactly, else ignoring ASCII case (the first in byte
// order), else in lower case for a file to be made.
int PowerCutSystemFiles::ResolveName(std::string_view name, std::string& path) {
  if (!Powered("ResolveName")) return kDeviceIoError;
  path = name;
  if (NumberOf(path) != 0) return kSucceeded;
  for (const auto& [entry, number] : disk_.names)
    if (Lower(entry) == Lower(name)) {
      path = entry;
      return kSucceeded;
    }
  path = Lower(name);
  return kSucceeded;
}

int PowerCutSystemFiles::OpenForReading(const std::string& path, std::unique_ptr<SystemFile>& file) {
  if (!Powered("OpenForReading")) return kDeviceIoError;
  if (NumberOf(path) == 0) return kFileNotFound;
  return Open(path, file);
}

// A shared file of several names is copied over.
Target PowerCutSystemFiles::TargetOf(const std::string& path) const {
  Target target;
  target.path = path;
  const std::uint64_t number = NumberOf(path);
  if (number == 0) return target;
  target.exists = true;
  target.identity = {1, 0, number};
  target.several_names =
      std::count_if(disk_.names.begin(), disk_.names.end(),
                    [number](const auto& entry) { return entry.second == number; }) > 1;
  return target;
}

int PowerCutSystemFiles::OpenTarget(const std::string& path, Target& target,
                                    std::unique_ptr<SystemFile>& file) {
  if (!Powered("OpenTarget")) return kDeviceIoError;
  target = TargetOf(path);
  return target.exists ? Open(path, file) : kSucceeded;
}

int PowerCutSystemFiles::ProbeTarget(const std::string& path, Target& target) {
  if (!Powered("ProbeTarget")) return kDeviceIoError;
  target = TargetOf(path);
  return kSucceeded;
}

int PowerCutSystemFiles::CreateBeside(const std::string& target, std::unique_ptr<SystemFile>& file,
                                      std::string& temporary) {
  if (!Powered("CreateBeside")) return kDeviceIoError;
  if (volume_.directory == Directory::kTakesNoNewEntry) return kNoNewEntry;
  temporary =
      "." + target + ".ctlsync-" + std::to_string(disk_.starts) + "-" + std::to_string(++created_);
  const std::uint64_t number = disk_.next_file++;
  disk_.files[number] = {};
  disk_.names[temporary] = number;
  return Open(temporary, file);
}

int PowerCutSystemFiles::Replace(const std::string& temporary, const std::string& target) {
  if (!Powered("Replace")) return kDeviceIoError;
  if (volume_.directory == Directory::kRenameRefused) return kNotReplaceable;
  disk_.names[target] = NumberOf(temporary);
  disk_.names.erase(temporary);
  return kSucceeded;
}

void PowerCutSystemFiles::Remove(const std::string& temporary) {
  if (Powered("Remove")) disk_.names.erase(temporary);
}

// The rename and then the directory's flush, as the system's MakeComplete
// makes it durable.
int PowerCutSystemFiles::MakeComplete(const std::string& temporary, const std::string& target,
                                      std::string& complete) {
  if (!Powered("MakeComplete")) return kDeviceIoError;
  complete = CompleteCopyName(target);
  disk_.names[complete] = NumberOf(temporary);
  disk_.names.erase(temporary);
  disk_.durable_names = disk_.names;
  return kSucceeded;
}

int PowerCutSystemFiles::FindComplete(const std::string& target, std::string& complete) {
  if (!Powered("FindComplete")) return kDeviceIoError;
  const std::string copy = CompleteCopyName(target);
  complete = NumberOf(copy) != 0 ? copy : "";
  return kSucceeded;
}

int PowerCutSystemFiles::SyncDirectoryOf(const std::string&) {
  if (!Powered("SyncDirectoryOf")) return kDeviceIoError;
  disk_.durable_names = disk_.names;
  return kSucceeded;
}

// One run at a time: a file is never held elsewhere.
int PowerCutSystemFiles::LockFile(const std::string& path, LockWait, std::unique_ptr<FileLock>& lock,
                                  LockHolder&) {
  if (!Powered("LockFile")) return kDeviceIoError;
  if (const std::uint64_t number = NumberOf(path); number != 0)
    lock = std::make_unique<MemoryLock>(*this, number);
  return kSucceeded;
}

bool PowerCutSystemFiles::SameFile(const std::string& first, const std::string& second) {
  return Powered("SameFile") && NumberOf(first) != 0 && NumberOf(first) == NumberOf(second);
}

}  // namespace ctlsync::faults
