#include "bench/memory_platform.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "services/failure.h"

namespace ctlsync::bench {

namespace {

class MemoryInputFile final : public InputFile {
 public:
  explicit MemoryInputFile(const std::string& bytes) : bytes_(bytes) {}

  int Read(std::span<char> buffer, std::size_t& count) override {
    count = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    return kSucceeded;
  }
  int Close() override { return kSucceeded; }

 private:
  const std::string& bytes_;
  std::size_t offset_ = 0;
};

class MemoryOutputFile final : public OutputFile {
 public:
  MemoryOutputFile(std::map<std::string, std::string>& files, std::string path)
      : files_(files), path_(std::move(path)) {}

  int Write(std::span<const char> bytes) override {
    bytes_.append(bytes.data(), bytes.size());
    return kSucceeded;
  }
  int Cut() override {
    bytes_.clear();
    return kSucceeded;
  }
  bool WritesInPlace() const override { return false; }
  int Commit() override {
    files_[path_] = std::move(bytes_);
    return kSucceeded;
  }

 private:
  std::map<std::string, std::string>& files_;
  std::string path_;
  std::string bytes_;
};

}  // namespace

int MemoryFileSystem::ResolveName(std::string_view name, std::string& path) {
  path = name;
  return kSucceeded;
}

int MemoryFileSystem::OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) {
  const auto found = files_.find(path);
  if (found == files_.end()) return kFileNotFound;
  file = std::make_unique<MemoryInputFile>(found->second);
  return kSucceeded;
}

int MemoryFileSystem::OpenForWriting(const std::string& path, const std::string&,
                                     std::unique_ptr<OutputFile>& file) {
  file = std::make_unique<MemoryOutputFile>(files_, path);
  return kSucceeded;
}

}  // namespace ctlsync::bench
