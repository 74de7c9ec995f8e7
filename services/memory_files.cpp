#include "services/memory_files.h"

#include <utility>

#include "services/failure.h"

namespace ctlsync {

int MemoryInputFile::Read(std::span<char> buffer, std::size_t& count) {
  // At the end the copy gives 0: 600 bytes read into a 512-byte buffer come as 512, 88, then 0.
  count = bytes_.copy(buffer.data(), buffer.size());
  bytes_.remove_prefix(count);
  return kSucceeded;
}

int MemoryInputFile::Close() {
  bytes_ = {};
  return kSucceeded;
}

MemoryOutputFile::MemoryOutputFile(MemoryFiles& committed, std::string path)
    : committed_(committed), path_(std::move(path)) {}

int MemoryOutputFile::Write(std::span<const char> bytes) {
  bytes_.append(bytes.data(), bytes.size());
  return kSucceeded;
}

int MemoryOutputFile::Cut() {
  bytes_.clear();
  return kSucceeded;
}

int MemoryOutputFile::Commit() {
  committed_[path_] = std::move(bytes_);
  bytes_ = {};
  return kSucceeded;
}

int MemoryFileSystem::ResolveName(std::string_view name, std::string& path) {
  path = name;
  return kSucceeded;
}

int MemoryFileSystem::OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) {
  const auto found = files_.find(path);
  if (found == files_.end()) return kFileNotFound;
  // The view stays good while files under other paths are committed, since adding to a map does
  // not move its entries.
  file = std::make_unique<MemoryInputFile>(found->second);
  return kSucceeded;
}

int MemoryFileSystem::OpenForWriting(const std::string& path, const std::string&, FileRole,
                                     std::unique_ptr<OutputFile>& file) {
  file = std::make_unique<MemoryOutputFile>(files_, path);
  return kSucceeded;
}

int MemoryFileSystem::ProbeWriting(const std::string&, FileRole, InPlaceBound&) { return kSucceeded; }

int MemoryFileSystem::LockFile(const std::string&, LockWait, std::unique_ptr<FileLock>&, LockHolder&) {
  return kSucceeded;
}

int MemoryFileSystem::FinishOverwrite(const std::string&, bool, std::string& copy) {
  copy.clear();
  return kSucceeded;
}

bool MemoryFileSystem::SameFile(const std::string&, const std::string&) { return false; }

}  // namespace ctlsync
