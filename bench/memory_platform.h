// A file system in memory, so that the in-process benchmarks measure the
// services and the first pass without the system calls.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "services/memory_files.h"
#include "services/platform.h"

namespace ctlsync::bench {

class MemoryFileSystem final : public FileSystem {
 public:
  // The files by name; a file written is here after its commit.
  MemoryFiles& Files() { return files_; }

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override;
  int OpenForWriting(const std::string& path, const std::string& model,
                     std::unique_ptr<OutputFile>& file) override;
  int ProbeWriting(const std::string&) override { return kSucceeded; }
  int LockFile(const std::string&, std::unique_ptr<FileLock>&) override { return kSucceeded; }
  // A file has one name here, its path.
  bool SameFile(const std::string&, const std::string&) override { return false; }

 private:
  MemoryFiles files_;
};

}  // namespace ctlsync::bench
