// A run looks each name up once: the whole updater in process over the
// policy and the real primitives, with the table of system calls recording
// every call that takes a name, and the directory it takes it in. Between
// two changes of a name by the run (its creation, a rename to or from it,
// its removal), the name is looked at once (its status and, for a link,
// what it points to, with the look at the link's directory that the rule
// for shared directories makes), and opened once for each purpose
// (reading; writing, or, for the check, which opens nothing for writing,
// its access asked). The one second look is the lock's: right after the
// lock is had, the walk of the name again, since the name may give another
// file by then. The directory itself is looked at and asked once for each
// of the two files a run writes, listed once for each name not found (for
// another letter case of it), and opened once for its syncs. A copy over a
// target, which only a rename that cannot replace it brings (or an earlier
// run's unfinished one), opens its target for writing anew, and looks at
// its directory with it: the first open's handle was given up once the new
// file was made beside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/posix_system_calls.h"
#include "services/system_files.h"
#include "tests/faults/faulty_system_files.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "updater/check.h"
#include "updater/updater.h"

namespace ctlsync::faults {
namespace {

// What a call does with the name it takes.
enum class Use {
  kLook,
  kReadLink,
  kOpenToRead,
  kOpenToWrite,
  kAskAccess,
  kOpenDirectory,
  kChange,
  kLock
};

struct NameCall {
  std::string call;
  // "name" in the run's directory, "dir#inode/name" elsewhere; "." for the
  // directory itself.
  std::string entry;
  Use use;
};

struct Recorder {
  PosixSystemCalls real;
  std::vector<NameCall> calls;
  std::map<int, std::string> opened;  // descriptor: the entry it was opened by
  std::vector<std::string> locked;    // the entries of the descriptors locked, in order
  std::set<std::string> missing;      // the entries a look found missing
  int listings = 0;
  struct stat here {};
};

Recorder* recorder = nullptr;

// The entry `name` of the directory `directory` as the record shows it.
std::string Entry(int directory, const char* name) {
  std::string prefix;
  if (directory != AT_FDCWD) {
    struct stat status {};
    recorder->real.fstat(directory, &status);
    if (status.st_dev != recorder->here.st_dev || status.st_ino != recorder->here.st_ino)
      prefix = "dir#" + std::to_string(status.st_ino) + "/";
  }
  const std::string text = name;
  return prefix + (text.empty() || text == "." ? "." : text);
}

void Note(std::string call, int directory, const char* name, Use use) {
  recorder->calls.push_back({std::move(call), Entry(directory, name), use});
}

int OpenAt(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  Use use = Use::kOpenToRead;
  if ((flags & O_PATH) != 0)
    use = Use::kLook;
  else if ((flags & O_CREAT) != 0)
    use = Use::kChange;
  else if ((flags & O_DIRECTORY) != 0)
    use = Use::kOpenDirectory;
  else if ((flags & O_ACCMODE) != O_RDONLY)
    use = Use::kOpenToWrite;
  Note("openat", directory, path, use);
  const int fd = recorder->real.openat(directory, path, flags, mode);
  if (fd >= 0) recorder->opened[fd] = recorder->calls.back().entry;
  return fd;
}

int Close(int fd) {
  recorder->opened.erase(fd);
  return recorder->real.close(fd);
}

int FstatAt(int directory, const char* path, struct stat* status, int flags) {
  Note("fstatat", directory, path, Use::kLook);
  const int result = recorder->real.fstatat(directory, path, status, flags);
  if (result != 0 && errno == ENOENT) recorder->missing.insert(recorder->calls.back().entry);
  return result;
}

DIR* FdOpenDir(int fd) {
  ++recorder->listings;
  return recorder->real.fdopendir(fd);
}

int Statx(int directory, const char* path, int flags, unsigned int mask, struct statx* status) {
  // Of an open file by its descriptor: no name.
  if (!((flags & AT_EMPTY_PATH) != 0 && *path == '\0' && recorder->opened.contains(directory)))
    Note("statx", directory, path, Use::kLook);
  return recorder->real.statx(directory, path, flags, mask, status);
}

int FaccessAt(int directory, const char* path, int mode, int flags) {
  Note("faccessat", directory, path, Use::kAskAccess);
  return recorder->real.faccessat(directory, path, mode, flags);
}

ssize_t ReadLinkAt(int directory, const char* path, char* buffer, std::size_t size) {
  if (*path != '\0') Note("readlinkat", directory, path, Use::kReadLink);
  return recorder->real.readlinkat(directory, path, buffer, size);
}

int RenameAt(int from_directory, const char* from, int to_directory, const char* to) {
  Note("renameat from", from_directory, from, Use::kChange);
  Note("renameat to", to_directory, to, Use::kChange);
  return recorder->real.renameat(from_directory, from, to_directory, to);
}

int UnlinkAt(int directory, const char* path, int flags) {
  Note("unlinkat", directory, path, Use::kChange);
  return recorder->real.unlinkat(directory, path, flags);
}

int Flock(int fd, int operation) {
  const int result = recorder->real.flock(fd, operation);
  const auto opened = recorder->opened.find(fd);
  if (result == 0 && opened != recorder->opened.end()) {
    recorder->locked.push_back(opened->second);
    recorder->calls.push_back({"flock", opened->second, Use::kLock});
  }
  return result;
}

// Puts the recording stand-ins into the table while it lives.
class Recording {
 public:
  Recording() {
    PosixSystemCalls& table = ThePosixSystemCalls();
    recorder_.real = table;
    stat(".", &recorder_.here);
    table.openat = &OpenAt;
    table.close = &Close;
    table.fstatat = &FstatAt;
    table.statx = &Statx;
    table.faccessat = &FaccessAt;
    table.readlinkat = &ReadLinkAt;
    table.renameat = &RenameAt;
    table.unlinkat = &UnlinkAt;
    table.flock = &Flock;
    table.fdopendir = &FdOpenDir;
    recorder = &recorder_;
  }
  ~Recording() {
    ThePosixSystemCalls() = recorder_.real;
    recorder = nullptr;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  const Recorder& Recorded() const { return recorder_; }

 private:
  Recorder recorder_;
};

std::string Listed(const std::vector<NameCall>& calls) {
  std::string text;
  for (const NameCall& call : calls) text += call.call + " " + call.entry + "\n";
  return text;
}

// What the record breaks of the rule above, one line each.
std::vector<std::string> LooksTwice(const Recorder& recorded) {
  struct Counts {
    int looks = 0;
    int reads = 0;
    int writes = 0;
    int asks = 0;
  };
  constexpr int kFilesWritten = 2;  // control.tmp, then control.fle
  std::map<std::string, Counts> since_changed;
  // A copy over ends with the removal of its complete copy.
  constexpr std::string_view kComplete = ".ctlsync-complete";
  std::map<std::string, int> copies_over;
  int all_copies_over = 0;
  for (const NameCall& call : recorded.calls) {
    if (call.call != "unlinkat" || !call.entry.ends_with(kComplete)) continue;
    ++copies_over[call.entry.substr(1, call.entry.size() - 1 - kComplete.size())];
    ++all_copies_over;
  }
  std::vector<std::string> broken;
  int directory_opens = 0;
  // The entries that the walk right after a lock may look at once more:
  // those looked at before it.
  std::set<std::string> second_look;
  const std::vector<NameCall>& calls = recorded.calls;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    const NameCall& call = calls[at];
    Counts& counts = since_changed[call.entry];
    const std::string what = call.call + " " + call.entry;
    const bool looking = call.use == Use::kLook || call.use == Use::kReadLink;
    if (!looking) second_look.clear();
    // Part of following a link: the rule's look at its directory just
    // before it is read, and its reading after the look at it.
    const bool follows_link =
        call.use == Use::kReadLink ||
        (call.entry == "." && at + 1 < calls.size() && calls[at + 1].use == Use::kReadLink);
    if (looking && second_look.erase(call.entry) > 0) continue;
    switch (call.use) {
      case Use::kChange: counts = {}; break;
      case Use::kLock:
        for (const auto& [entry, seen] : since_changed)
          if (seen.looks > 0) second_look.insert(entry);
        break;
      case Use::kOpenDirectory: ++directory_opens; break;
      case Use::kReadLink: break;
      case Use::kLook:
        if (follows_link) break;
        if (++counts.looks > (call.entry == "." ? kFilesWritten + all_copies_over : 1))
          broken.push_back("looked at again: " + what);
        break;
      case Use::kAskAccess:
        if (++counts.asks > (call.entry == "." ? kFilesWritten : 1))
          broken.push_back("asked again: " + what);
        break;
      case Use::kOpenToRead:
        if (++counts.reads > 1) broken.push_back("opened to read again: " + what);
        break;
      case Use::kOpenToWrite:
        if (++counts.writes > 1 + copies_over[call.entry])
          broken.push_back("opened to write again: " + what);
        break;
    }
  }
  if (recorded.listings > static_cast<int>(recorded.missing.size()))
    broken.push_back("the directory listed " + std::to_string(recorded.listings) + " times for " +
                     std::to_string(recorded.missing.size()) + " names not found");
  if (directory_opens - recorded.listings > 1)
    broken.push_back("the directory opened " + std::to_string(directory_opens - recorded.listings) +
                     " times for its syncs");
  return broken;
}

const std::string kControl =
    "A APPLICATION APPUNO\r\nF QDETIN     D:QDETSINP\r\nx comment\r\nF D00101     RVC00101.DAT\r\n";

// How the files are put in place: beside, in place (a directory that takes
// no new entry), or copied over (targets the rename cannot replace).
enum class Path { kBeside, kInPlace, kCopiedOver };

struct Case {
  const char* name;
  bool scratch_there;  // control.tmp left by an earlier run
  bool check;
  Path path = Path::kBeside;
  bool complete_copy_there = false;          // an earlier run's copy over control.fle to finish
  const char* control_name = "control.fle";  // as it lies in the directory
  bool control_a_link = false;               // control.fle a link to it
};

SystemFiles& PrimitivesFor(Path path) {
  static NoNewEntrySystemFiles no_new_entry(TheSystemFiles());
  static NotReplaceableSystemFiles not_replaceable(TheSystemFiles());
  switch (path) {
    case Path::kInPlace: return no_new_entry;
    case Path::kCopiedOver: return not_replaceable;
    case Path::kBeside: break;
  }
  return TheSystemFiles();
}

void PrintTo(const Case& given, std::ostream* out) { *out << given.name; }

class Lookups : public testing::TestWithParam<Case> {};

TEST_P(Lookups, NoNameIsLookedUpTwice) {
  const Case& given = GetParam();
  const program::TempDir directory;
  const program::InDirectory in_directory(directory.path());
  directory.Write(given.control_name, kControl);
  if (given.control_a_link) {
    ASSERT_EQ(symlink(given.control_name, "control.fle"), 0);
  }
  if (given.scratch_there) directory.Write("control.tmp", "OLD SCRATCH\r\n");
  if (given.complete_copy_there) directory.Write(".control.fle.ctlsync-complete", kControl);
  ReplacingFileSystem files(PrimitivesFor(given.path));
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment;
  const Recording recording;
  if (given.check) {
    EXPECT_EQ(CheckControlFile({files, console, environment}), kCheckWouldChange)
        << console.StandardError();
  } else {
    RunServices services({files, console, environment});
    EXPECT_EQ(RunUpdater(services, StartLines::kShown), 0) << console.Output();
  }
  const Recorder& recorded = recording.Recorded();
  EXPECT_EQ(LooksTwice(recorded), std::vector<std::string>{}) << Listed(recorded.calls);
  // The record is of the run's names: the lock was had, and both files were
  // looked up by their names in the run's directory.
  ASSERT_FALSE(recorded.locked.empty()) << Listed(recorded.calls);
  EXPECT_EQ(recorded.locked.front(), given.control_name) << Listed(recorded.calls);
  int scratch_calls = 0;
  for (const NameCall& call : recorded.calls) scratch_calls += call.entry == "control.tmp" ? 1 : 0;
  EXPECT_GT(scratch_calls, 0) << Listed(recorded.calls);
  // The check opens nothing for writing and makes, renames and removes
  // nothing.
  for (const NameCall& call : recorded.calls) {
    if (!given.check) break;
    EXPECT_TRUE(call.use != Use::kOpenToWrite && call.use != Use::kChange)
        << call.call << " " << call.entry;
  }
}

const Case kCases[] = {
    {"a_first_run", false, false},
    {"a_run_after_one_that_left_control_tmp", true, false},
    {"the_check", false, true},
    {"the_check_after_a_run_that_left_control_tmp", true, true},
    {"written_in_place", true, false, Path::kInPlace},
    {"copied_over", true, false, Path::kCopiedOver},
    {"an_earlier_copy_over_finished_first", false, false, Path::kBeside, true},
    {"a_control_file_named_in_capitals", false, false, Path::kBeside, false, "CONTROL.FLE"},
    {"the_check_of_a_control_file_named_in_capitals", false, true, Path::kBeside, false, "CONTROL.FLE"},
    {"a_control_file_reached_by_a_link", false, false, Path::kBeside, false, "real.fle", true},
};

INSTANTIATE_TEST_SUITE_P(Runs, Lookups, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ctlsync::faults
