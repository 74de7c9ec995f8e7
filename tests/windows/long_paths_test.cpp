// Paths of every length: the Windows primitives name every file in the form
// that passes 260 characters ("\\?\", "\\?\UNC\"), made from the full path,
// and both passes of a run work in a folder whose path is longer than that.
// Wine takes a current directory of up to about 260 characters (past that it
// overruns its own buffer), so the deeper folders are named by full paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "services/system_files.h"
#include "services/text_files.h"
#include "tests/support/failure_number.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

// As the primitives keep a path: in UTF-8.
std::string Narrow(const std::wstring& wide) {
  const std::u8string text = fs::path(wide).u8string();
  return {text.begin(), text.end()};
}

std::wstring CurrentDirectory() {
  std::wstring directory(GetCurrentDirectoryW(0, nullptr), L'\0');
  directory.resize(GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
  return directory;
}

// A fresh folder under the system's temporary folder whose drive path has at
// least `length` characters. It is made, read and removed through the long
// form, which passes any length.
class DeepFolder {
 public:
  explicit DeepFolder(std::size_t length) {
    std::wstring path = L"\\\\?\\" + fs::temp_directory_path().wstring();
    if (path.back() == L'\\') path.pop_back();
    path += L"\\ctlsync-long-" + std::to_wstring(std::random_device{}());
    top_ = path;
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
    while (path.size() - 4 < length) {
      path += L"\\folder-of-a-long-path";
      EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
    }
    path_ = path.substr(4);
  }
  ~DeepFolder() {
    for (const std::string& name : Entries()) DeleteFileW(Of(fs::path(name).wstring()).c_str());
    for (std::wstring folder = L"\\\\?\\" + path_; folder.size() >= top_.size();
         folder.resize(folder.find_last_of(L'\\')))
      RemoveDirectoryW(folder.c_str());
  }
  DeepFolder(const DeepFolder&) = delete;
  DeepFolder& operator=(const DeepFolder&) = delete;

  // The folder as a drive path.
  const std::wstring& Path() const { return path_; }
  fs::path Of(const std::wstring& name) const { return fs::path(L"\\\\?\\" + path_ + L"\\" + name); }

  void Put(const std::wstring& name, const std::string& bytes) const {
    std::ofstream(Of(name), std::ios::binary) << bytes;
  }
  std::string Get(const std::wstring& name) const {
    std::ifstream in(Of(name), std::ios::binary);
    if (!in) return "<missing>";
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The run time's directory listing does not reach so deep.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((L"\\\\?\\" + path_ + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {"<no listing>"};
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.push_back(Narrow(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::wstring top_;
  std::wstring path_;
};

// The current directory while it lives.
class InFolder {
 public:
  explicit InFolder(const DeepFolder& folder) : before_(CurrentDirectory()) {
    EXPECT_TRUE(SetCurrentDirectoryW(folder.Path().c_str())) << GetLastError();
  }
  ~InFolder() { SetCurrentDirectoryW(before_.c_str()); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::wstring before_;
};

struct NameCase {
  const char* name;
  std::wstring given;     // "<here>" stands for the current directory
  std::wstring resolved;  // likewise
};

// gtest shows a case by its name.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }


std::wstring Expanded(std::wstring text, const std::wstring& here) {
  if (const auto at = text.find(L"<here>"); at != std::wstring::npos) text.replace(at, 6, here);
  return text;
}

// The current directory is a drive path, as a process started in a folder
// has it.
const NameCase kNameCases[] = {
    {"name_in_the_current_directory", L"control.fle", L"\\\\?\\<here>\\control.fle"},
    {"dots_and_forward_slashes", L"./sub/../control.fle", L"\\\\?\\<here>\\control.fle"},
    {"drive_path", L"<here>\\control.fle", L"\\\\?\\<here>\\control.fle"},
    {"long_form_already", L"\\\\?\\<here>\\control.fle", L"\\\\?\\<here>\\control.fle"},
    {"network_path", L"\\\\server\\share\\folder\\control.fle",
     L"\\\\?\\UNC\\server\\share\\folder\\control.fle"},
    {"device", L"\\\\.\\nul", L"\\\\.\\nul"},
};

class ResolvedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResolvedNameTest, IsInTheLongForm) {
  const DeepFolder folder(10);
  const InFolder in(folder);
  const std::wstring& here = folder.Path();
  std::string path;
  ASSERT_EQ(TheSystemFiles().ResolveName(Narrow(Expanded(GetParam().given, here)), path), 0);
  EXPECT_EQ(path, Narrow(Expanded(GetParam().resolved, here)));
}

INSTANTIATE_TEST_SUITE_P(Names, ResolvedNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new file's temporary name, beside it, is in the long form too.
TEST(LongPathTest, TheTemporaryFileOfANewFileIsNamedInTheLongForm) {
  const DeepFolder folder(10);
  const InFolder in(folder);
  std::string target;
  ASSERT_EQ(TheSystemFiles().ResolveName("control.tmp", target), 0);
  Target found;
  std::unique_ptr<SystemFile> existing;
  ASSERT_EQ(TheSystemFiles().OpenTarget(target, found, existing), 0);
  EXPECT_FALSE(found.exists);
  EXPECT_EQ(found.path, target);
  std::unique_ptr<SystemFile> created;
  std::string temporary;
  ASSERT_EQ(TheSystemFiles().CreateBeside(found.path, created, temporary), 0);
  created.reset();
  TheSystemFiles().Remove(temporary);
  EXPECT_TRUE(temporary.starts_with(Narrow(L"\\\\?\\" + folder.Path() + L"\\.control.tmp.ctlsync-")))
      << temporary;
}

// Both passes of a run, as the updater makes them but with the files named
// by their full drive paths, in folders of paths that pass 260 characters:
// with the temporary names only (the paths of the files themselves stay
// below it), and with every name, just and far.
class LongFolderTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LongFolderTest, BothPassesWorkInIt) {
  const DeepFolder folder(GetParam());
  folder.Put(L"control.fle", "A\r\nF OLD\r\n");
  const std::string control = Narrow(folder.Path() + L"\\control.fle");
  const std::string scratch = Narrow(folder.Path() + L"\\control.tmp");
  auto files_of_a_run = std::make_unique<TextFiles>(SystemPlatform().files);
  TextFiles& files = *files_of_a_run;
  const int number = test_support::FailureNumberOf([&] {
    OpenForReading(files, control, 1);
    OpenForWriting(files, scratch, 2);
    while (!AtEnd(files, 1)) WriteLine(files, 2, {ReadLine(files, 1)});
    CloseAll(files);
    OpenForReading(files, scratch, 1);
    OpenForWriting(files, control, 2);
    while (!AtEnd(files, 1)) WriteLine(files, 2, {ReadLine(files, 1), "!"});
    CloseAll(files);
  });
  files_of_a_run.reset();  // the run's end, which lets go of the file
  EXPECT_EQ(number, 0);
  EXPECT_EQ(folder.Get(L"control.tmp"), "A\r\nF OLD\r\n");
  EXPECT_EQ(folder.Get(L"control.fle"), "A!\r\nF OLD!\r\n");
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongFolderTest, ::testing::Values(230, 270, 3000));

}  // namespace
}  // namespace ctlsync
