// A fresh directory under the system's temporary directory for one test,
// with the files a run starts from; removed with everything in it at the end.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync::program {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  // The names of the entries, sorted, without "." and "..".
  std::vector<std::string> Entries() const;
  // Every entry that is a regular file (or a link to one) with its bytes.
  std::map<std::string, std::string> Files() const;

 private:
  std::string path_;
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
