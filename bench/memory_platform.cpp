#include "bench/memory_platform.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "services/failure.h"

namespace ctlsync::bench {

int MemoryPlatform::ResolveName(std::string_view name, std::string& path) {
  path = name;
  return kSucceeded;
}

int MemoryPlatform::OpenForReading(const std::string& path, Handle& handle) {
  if (!files_.contains(path)) return kFileNotFound;
  handle = reinterpret_cast<Handle>(new File{path, {}, 0});
  return kSucceeded;
}

int MemoryPlatform::OpenForWriting(const std::string& path, Handle& handle) {
  handle = reinterpret_cast<Handle>(new File{path, {}, 0});
  return kSucceeded;
}

int MemoryPlatform::Read(Handle handle, std::span<char> buffer, std::size_t& count) {
  File& file = FileOf(handle);
  const std::string& bytes = files_.at(file.path);
  count = std::min(buffer.size(), bytes.size() - file.offset);
  std::memcpy(buffer.data(), bytes.data() + file.offset, count);
  file.offset += count;
  return kSucceeded;
}

int MemoryPlatform::Write(Handle handle, std::span<const char> bytes) {
  FileOf(handle).bytes.append(bytes.data(), bytes.size());
  return kSucceeded;
}

int MemoryPlatform::Cut(Handle handle) {
  FileOf(handle).bytes.clear();
  return kSucceeded;
}

int MemoryPlatform::CloseReading(Handle handle) {
  delete &FileOf(handle);
  return kSucceeded;
}

int MemoryPlatform::CommitWriting(Handle handle) {
  std::unique_ptr<File> file(&FileOf(handle));
  files_[file->path] = std::move(file->bytes);
  return kSucceeded;
}

void MemoryPlatform::AbandonWriting(Handle handle) { delete &FileOf(handle); }

}  // namespace ctlsync::bench
