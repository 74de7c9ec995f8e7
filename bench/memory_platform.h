// A platform whose files live in memory, so that the in-process benchmarks
// measure the services and the first pass without the system calls. The
// console, environment and process are the system's.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "services/platform.h"

namespace ctlsync::bench {

class MemoryPlatform final : public Platform {
 public:
  // The files by name; a file written is here after its commit.
  std::map<std::string, std::string>& Files() { return files_; }

  int ResolveName(std::string_view name, std::string& path) override;
  int OpenForReading(const std::string& path, Handle& handle) override;
  int OpenForWriting(const std::string& path, Handle& handle) override;
  bool WritesInPlace(Handle) override { return false; }
  int Read(Handle handle, std::span<char> buffer, std::size_t& count) override;
  int Write(Handle handle, std::span<const char> bytes) override;
  int Cut(Handle handle) override;
  int CloseReading(Handle handle) override;
  int CommitWriting(Handle handle) override;
  void AbandonWriting(Handle handle) override;

  bool StandardInputIsConsole() override { return false; }
  bool StandardOutputIsConsole() override { return false; }
  void SetDisplayColours(int, int) override {}
  void ClearDisplay() override {}
  void WriteDisplay(std::string_view) override {}
  void WriteStandardOutput(std::string_view) override {}
  void WaitForKeyPress(std::chrono::milliseconds) override {}
  std::vector<std::string> EnvironmentEntries() override { return {}; }
  [[noreturn]] void EndProcess(int status) override { std::exit(status); }

 private:
  struct File {
    std::string path;
    std::string bytes;       // writing: the new contents
    std::size_t offset = 0;  // reading
  };
  static File& FileOf(Handle handle) { return *reinterpret_cast<File*>(handle); }

  std::map<std::string, std::string> files_;
};

}  // namespace ctlsync::bench
