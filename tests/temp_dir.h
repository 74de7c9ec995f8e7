// A fresh directory under the system's temporary directory for one test,
// with the files a run starts from; removed with everything in it at the end.
// Portable: the in-process tests of the Windows build use it too.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync::program {

class TempDir {
 public:
  // Private to the owner (0700), as a directory of mkdtemp's; under `base`,
  // by default the system's temporary directory.
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  // The names of the entries, sorted, without "." and "..".
  std::vector<std::string> Entries() const;
  // Every entry that is a regular file (or a link to one) with its bytes.
  std::map<std::string, std::string> Files() const;

 private:
  std::string path_;
};

// Makes a directory the current one while it lives, and the one before
// current again after.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path);
  ~InDirectory();
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path before_;
};

// Whole files by path, and the entries of any directory.
std::string ReadWholeFile(const std::string& path);
// The bytes of a file that a run may have lost: kMissing when it cannot be
// read, so that a comparison shows the loss and the test goes on.
inline constexpr std::string_view kMissing = "<missing>";
std::string ReadFileOrMissing(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> DirectoryEntries(const std::string& directory);

}  // namespace ctlsync::program
