#include "tests/temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ctlsync::program {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::optional<std::string> ReadIfOpens(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/ctlsync-program-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make", pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take away write and search bits; the owner gets them back first.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  WriteWholeFile(Path(name), bytes);
}

std::string TempDir::Read(const std::string& name) const { return ReadWholeFile(Path(name)); }

std::vector<std::string> TempDir::Entries() const { return DirectoryEntries(path_); }

std::map<std::string, std::string> TempDir::Files() const {
  std::map<std::string, std::string> files;
  for (const std::string& name : Entries()) {
    struct stat status {};
    if (stat(Path(name).c_str(), &status) == 0 && S_ISREG(status.st_mode))
      files[name] = Read(name);
  }
  return files;
}

std::string ReadWholeFile(const std::string& path) {
  std::optional<std::string> bytes = ReadIfOpens(path);
  if (!bytes) Fail("cannot read", path);
  return std::move(*bytes);
}

std::string ReadFileOrMissing(const std::string& path) {
  return ReadIfOpens(path).value_or(std::string(kMissing));
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
    Fail("cannot write", path);
}

std::vector<std::string> DirectoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) Fail("cannot list", directory);
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ctlsync::program
