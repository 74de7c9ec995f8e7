/*
 * Serves files from a map of paths to contents, which the writers are handed too, so that a
 * committed file can be opened again under the same path.
 */
#include "bench/memory_platform.h"

#include "services/failure.h"
#include "services/memory_files.h"

namespace ctlsync::bench {

// The name is the map key unchanged, so two spellings are two files.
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
