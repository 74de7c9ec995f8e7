#include "services/memory_files.h"

#include <utility>

namespace ctlsync {

int MemoryInputFile::Read(std::span<char> buffer, std::size_t& count) {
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

}  // namespace ctlsync
