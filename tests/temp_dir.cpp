/*
 * Gives a test a directory of its own and tries to remove it with its contents when the object
 * goes. Whole files are read and written in binary, so that line ends stay as they are. The
 * current directory can be changed for a scope; it belongs to the whole process, so such scopes
 * must nest and not overlap between threads.
 */
#include "tests/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace ctlsync::program {

namespace fs = std::filesystem;

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::optional<std::string> ReadIfOpens(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A name no other directory of `base` has: the directory is made with it or
// not at all.
fs::path NewDirectory(const fs::path& base) {
  static std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = base / ("ctlsync-test-" + std::to_string(random()));
    std::error_code error;
    // False without an error means the directory already exists, so another number is drawn.
    if (fs::create_directory(path, error)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
      return path;
    }
    if (error) throw fs::filesystem_error("cannot make", path, error);
  }
  throw std::runtime_error("cannot make a directory of a new name under " + base.string());
}

}  // namespace

TempDir::TempDir(const fs::path& base) : path_(NewDirectory(base).string()) {}

TempDir::~TempDir() {
  // Tests take away write and search bits; the owner gets them back first.
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The bits come back before the increment that descends into the directory. Links are passed
    // over, since the change would follow them to a target that may lie outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, ignored);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ignored);
  fs::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& bytes) const {
  WriteWholeFile(Path(name), bytes);
}

std::string TempDir::Read(const std::string& name) const { return ReadWholeFile(Path(name)); }

std::vector<std::string> TempDir::Entries() const { return DirectoryEntries(path_); }

std::map<std::string, std::string> TempDir::Files() const {
  std::map<std::string, std::string> files;
  for (const std::string& name : Entries()) {
    std::error_code ignored;
    if (fs::is_regular_file(Path(name), ignored)) files[name] = Read(name);
  }
  return files;
}

InDirectory::InDirectory(const std::string& path) : before_(fs::current_path()) {
  fs::current_path(path);
}

InDirectory::~InDirectory() {
  // A destructor must not throw, so a failure to go back is dropped.
  std::error_code ignored;
  fs::current_path(before_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::optional<std::string> bytes = ReadIfOpens(path);
  if (!bytes) Fail("cannot read", path);
  return std::move(*bytes);
}

// Any reason for not opening counts as missing; an empty file gives an empty string.
std::string ReadFileOrMissing(const std::string& path) {
  return ReadIfOpens(path).value_or(std::string(kMissing));
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Without the flush, a failure to write buffered bytes would come up only in the stream's
  // destructor, which does not report it.
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
    Fail("cannot write", path);
}

std::vector<std::string> DirectoryEntries(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  // The iterator's order is unspecified; sorting gives callers a list they can compare.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ctlsync::program
