// Files held in memory, for a run that must not touch the disk (the check)
// and for the benchmarks of the services alone.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "services/platform.h"

namespace ctlsync {

using MemoryFiles = std::map<std::string, std::string>;  // bytes by path

// Reads `bytes`, which must outlive it.
class MemoryInputFile final : public InputFile {
 public:
  explicit MemoryInputFile(std::string_view bytes) : bytes_(bytes) {}
  int Read(std::span<char> buffer, std::size_t& count) override;
  int Close() override;

 private:
  std::string_view bytes_;
};

// Its bytes go to `committed` under its path at the commit, and nowhere else.
class MemoryOutputFile final : public OutputFile {
 public:
  MemoryOutputFile(MemoryFiles& committed, std::string path);
  int Write(std::span<const char> bytes) override;
  int Cut() override;
  bool WritesInPlace() const override { return false; }
  int Commit() override;

 private:
  MemoryFiles& committed_;
  std::string path_;
  std::string bytes_;
};

}  // namespace ctlsync
