// Files held in memory: a file system for a run that must not touch the disk
// (the check keeps what it writes here), and for the benchmarks, fuzzers and
// tests of the services on their own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
  int Reserve(std::uint64_t) override { return kSucceeded; }
  int Cut() override;
  bool WritesInPlace() const override { return false; }
  bool Changed() const override { return false; }
  int Commit() override;

 private:
  MemoryFiles& committed_;
  std::string path_;
  std::string bytes_;
};

// Only counts what is written: the length a pass will write, found by running
// it over one of these before the bytes are written for real.
class CountingOutputFile final : public OutputFile {
 public:
  int Write(std::span<const char> bytes) override {
    length_ += bytes.size();
    return kSucceeded;
  }
  int Reserve(std::uint64_t) override { return kSucceeded; }
  int Cut() override { return kSucceeded; }
  bool WritesInPlace() const override { return false; }
  bool Changed() const override { return false; }
  int Commit() override { return kSucceeded; }
  std::uint64_t Length() const { return length_; }

 private:
  std::uint64_t length_ = 0;
};

// The files by name, exactly as given: no name is matched ignoring case, a
// file has no name but its path, no file is refused and none is locked. A file written is here only
// after its commit, which must not come while the file is being read (the
// text files never have one file open twice).
class MemoryFileSystem final : public FileSystem {
 public:
  MemoryFiles& Files() { return files_; }
  const MemoryFiles& Files() const { return files_; }

  int ResolveName(std::string_view name, std::string& path) override;
  // 53 "File not found" for a name that is not among the files.
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override;
  int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                     std::unique_ptr<OutputFile>& file) override;
  int ProbeWriting(const std::string& path, FileRole role, InPlaceBound& bound) override;
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override;
  int FinishOverwrite(const std::string& path, bool finish, std::string& copy) override;
  bool SameFile(const std::string& first, const std::string& second) override;

 private:
  MemoryFiles files_;
};

}  // namespace ctlsync
