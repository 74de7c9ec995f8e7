// In-process benchmarks of the line reader, the line writer and the first
// pass, in bytes of control file per second: on a platform whose files live
// in memory (what the services cost themselves) and on the disk (with the
// system calls of a run).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/control_file_lines.h"
#include "services/memory_files.h"
#include "services/text_files.h"
#include "tests/temp_dir.h"
#include "updater/run_state.h"
#include "updater/update_run.h"

namespace ctlsync::bench {
namespace {

namespace fs = std::filesystem;

enum class Storage { kMemory, kDisk };

constexpr std::size_t kInputBytes = 4 << 20;

std::vector<std::string> InputLines() {
  std::vector<std::string> lines;
  ControlFileLines generator;
  for (std::size_t bytes = 0; bytes < kInputBytes;) {
    lines.emplace_back(generator.Next());
    bytes += lines.back().size() + 2;
  }
  return lines;
}

const std::string& InputBytes() {
  static const std::string bytes = [] {
    std::string joined;
    for (const std::string& line : InputLines()) joined.append(line).append("\r\n");
    return joined;
  }();
  return bytes;
}

// Puts the control file where the services find it under kControlFile, on
// the chosen storage, and gives the file system that holds it.
FileSystem& PlaceControlFile(Storage storage) {
  static MemoryFileSystem memory;
  const std::string& bytes = InputBytes();
  if (storage == Storage::kMemory) {
    memory.Files()[std::string(kControlFile)] = bytes;
    return memory;
  }
  static const program::TempDir directory;
  fs::current_path(directory.path());
  std::ofstream(std::string(kControlFile), std::ios::binary) << bytes;
  return SystemPlatform().files;
}

void ReadLines(benchmark::State& state, Storage storage) {
  TextFiles files(PlaceControlFile(storage));
  const std::size_t size = InputBytes().size();
  for (auto _ : state) {
    OpenForReading(files, kControlFile, kReadFileNumber);
    while (!AtEnd(files, kReadFileNumber)) {
      const std::string_view line = ReadLine(files, kReadFileNumber);
      benchmark::DoNotOptimize(line.data());
    }
    CloseAll(files);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void WriteLines(benchmark::State& state, Storage storage) {
  TextFiles files(PlaceControlFile(storage));
  const std::size_t size = InputBytes().size();
  const std::vector<std::string> lines = InputLines();
  for (auto _ : state) {
    OpenForWriting(files, kScratchFile, kWriteFileNumber);
    for (const std::string& line : lines) WriteLine(files, kWriteFileNumber, {line});
    CloseAll(files);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void FirstPassOver(benchmark::State& state, Storage storage) {
  TextFiles files(PlaceControlFile(storage));
  const std::size_t size = InputBytes().size();
  for (auto _ : state) {
    RunState run;
    FirstPass(files, run);
    benchmark::DoNotOptimize(run.drive_prefixes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK_CAPTURE(ReadLines, memory, Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadLines, disk, Storage::kDisk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteLines, memory, Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteLines, disk, Storage::kDisk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPassOver, memory, Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstPassOver, disk, Storage::kDisk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ctlsync::bench

BENCHMARK_MAIN();
