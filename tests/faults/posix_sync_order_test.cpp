// The order in which a run makes its files durable, seen in the system calls
// themselves: the whole updater in process over the policy and the real
// primitives, with the table of system calls recording which open file each
// write, sync, cut and close was made on, and each rename. A new file is
// synced after its last write and before it is renamed over its target, and
// the directory is synced after the rename; a file written in place is
// synced after its last write and before it is closed. A power cut at any
// moment then finds the old file or the whole new one.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/posix_system_calls.h"
#include "services/system_files.h"
#include "tests/faults/faulty_system_files.h"
#include "tests/support/doubles.h"
#include "tests/temp_dir.h"
#include "updater/updater.h"

namespace ctlsync::faults {
namespace {

// One call on an open file ("write control.fle#2") or a rename ("renameat
// .control.fle.ctlsync-...").
struct Event {
  std::string call;
  std::string file;
};

// What the stand-ins record: each file opened (but for the walk's looks,
// which are opened as paths only) is named by its name and its count of
// opens so far, so that a descriptor used again is told apart.
struct Recorder {
  PosixSystemCalls real;
  std::map<int, std::string> open_files;
  std::map<std::string, int> opens;
  std::vector<Event> events;

  void On(const char* call, int fd) {
    const auto file = open_files.find(fd);
    if (file != open_files.end()) events.push_back({call, file->second});
  }
};

Recorder* recorder = nullptr;

std::string BaseName(const char* path) {
  const std::string text = path;
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

int OpenAt(int directory, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, unsigned));
    va_end(arguments);
  }
  const int fd = recorder->real.openat(directory, path, flags, mode);
  if (fd >= 0 && (flags & O_PATH) == 0) {
    const std::string name = std::string(path) == "." ? "directory" : BaseName(path);
    recorder->open_files[fd] = name + "#" + std::to_string(++recorder->opens[name]);
    recorder->events.push_back({"open", recorder->open_files[fd]});
  }
  return fd;
}

ssize_t Write(int fd, const void* bytes, std::size_t count) {
  recorder->On("write", fd);
  return recorder->real.write(fd, bytes, count);
}

int Fsync(int fd) {
  recorder->On("fsync", fd);
  return recorder->real.fsync(fd);
}

int Ftruncate(int fd, off_t length) {
  recorder->On("ftruncate", fd);
  return recorder->real.ftruncate(fd, length);
}

int Close(int fd) {
  recorder->On("close", fd);
  recorder->open_files.erase(fd);
  return recorder->real.close(fd);
}

int RenameAt(int from_directory, const char* from, int to_directory, const char* to) {
  recorder->events.push_back({"renameat", BaseName(from)});
  return recorder->real.renameat(from_directory, from, to_directory, to);
}

// Puts the recording stand-ins into the table while it lives.
class Recording {
 public:
  Recording() {
    PosixSystemCalls& table = ThePosixSystemCalls();
    recorder_.real = table;
    table.openat = &OpenAt;
    table.write = &Write;
    table.fsync = &Fsync;
    table.ftruncate = &Ftruncate;
    table.close = &Close;
    table.renameat = &RenameAt;
    recorder = &recorder_;
  }
  ~Recording() {
    ThePosixSystemCalls() = recorder_.real;
    recorder = nullptr;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  const std::vector<Event>& Events() const { return recorder_.events; }

 private:
  Recorder recorder_;
};

const std::string kControl = "A APPLICATION APPUNO\r\nF QDETIN     D:QDETSINP\r\nx comment\r\n";

// The whole run over the primitives `system` in a fresh directory holding
// control.fle and control.tmp; the calls it made.
std::vector<Event> RunRecorded(SystemFiles& system) {
  const program::TempDir directory;
  const program::InDirectory in_directory(directory.path());
  directory.Write("control.fle", kControl);
  directory.Write("control.tmp", "OLD SCRATCH\r\n");
  ReplacingFileSystem files(system);
  test_support::CapturedConsole console;
  test_support::ListedEnvironment environment;
  RunServices services({files, console, environment});
  const Recording recording;
  EXPECT_EQ(RunUpdater(services, StartLines::kShown), 0) << console.Output();
  return recording.Events();
}

// The place of the first event `call` on `file` after `after`, or of the
// last one before `before`; -1 when there is none.
int First(const std::vector<Event>& events, const std::string& call, const std::string& file,
          int after = -1) {
  for (int i = after + 1; i < static_cast<int>(events.size()); ++i)
    if (events[i].call == call && events[i].file == file) return i;
  return -1;
}

int Last(const std::vector<Event>& events, const std::string& call, const std::string& file,
         int before = std::numeric_limits<int>::max()) {
  int found = -1;
  for (int i = 0; i < static_cast<int>(events.size()) && i < before; ++i)
    if (events[i].call == call && events[i].file == file) found = i;
  return found;
}

std::string Listed(const std::vector<Event>& events) {
  std::string text;
  for (const Event& event : events) text += event.call + " " + event.file + "\n";
  return text;
}

TEST(SyncOrder, ANewFileIsSyncedAfterItsLastWriteBeforeItsRenameAndTheDirectoryAfter) {
  const std::vector<Event> events = RunRecorded(TheSystemFiles());
  int renames = 0;
  for (int rename = 0; rename < static_cast<int>(events.size()); ++rename) {
    if (events[rename].call != "renameat") continue;
    ++renames;
    const std::string file = events[rename].file + "#1";  // the new file, opened once, by its creation
    SCOPED_TRACE("the rename of " + file);
    const int open = First(events, "open", file);
    ASSERT_GE(open, 0) << Listed(events);
    const int last_write = Last(events, "write", file, rename);
    ASSERT_GT(last_write, open) << Listed(events);
    const int sync = First(events, "fsync", file, last_write);
    EXPECT_GE(sync, 0) << "not synced after its last write\n" << Listed(events);
    EXPECT_LT(sync, rename) << "synced after its rename\n" << Listed(events);
    // The directory holding both names, synced once the rename is made.
    int directory_sync = -1;
    for (int i = rename + 1; i < static_cast<int>(events.size()) && directory_sync < 0; ++i)
      if (events[i].call == "fsync" && events[i].file.starts_with("directory#")) directory_sync = i;
    EXPECT_GE(directory_sync, 0) << "the directory not synced after the rename\n" << Listed(events);
  }
  EXPECT_EQ(renames, 2) << "control.tmp and control.fle, each renamed once\n" << Listed(events);
}

TEST(SyncOrder, AFileWrittenInPlaceIsSyncedAfterItsLastWriteBeforeItsClose) {
  NoNewEntrySystemFiles no_new_entry(TheSystemFiles());
  const std::vector<Event> events = RunRecorded(no_new_entry);
  int written = 0;
  for (const std::string name : {"control.tmp", "control.fle"}) {
    for (int open_count = 1;; ++open_count) {
      const std::string file = name + "#" + std::to_string(open_count);
      if (First(events, "open", file) < 0) break;
      const int last_write = Last(events, "write", file);
      if (last_write < 0) continue;  // opened for reading, or to be looked at
      ++written;
      SCOPED_TRACE("in place: " + file);
      const int sync = First(events, "fsync", file, last_write);
      EXPECT_GE(sync, 0) << "not synced after its last write\n" << Listed(events);
      const int close = First(events, "close", file, last_write);
      EXPECT_LT(sync, close) << "closed before it was synced\n" << Listed(events);
    }
  }
  EXPECT_EQ(written, 2) << "control.tmp and control.fle, each written once\n" << Listed(events);
  for (const Event& event : events) EXPECT_NE(event.call, "renameat") << Listed(events);
}

// Copied over a target the rename cannot replace: the finished new file is
// synced, renamed to its complete copy's name and the directory synced
// before the target's first byte changes, so that a power cut during the
// copy leaves the whole new file for the next run to finish with.
TEST(SyncOrder, ACompleteCopyIsSyncedAndNamedDurablyBeforeTheCopyOverBegins) {
  NotReplaceableSystemFiles not_replaceable(TheSystemFiles());
  const std::vector<Event> events = RunRecorded(not_replaceable);
  int copies = 0;
  for (int rename = 0; rename < static_cast<int>(events.size()); ++rename) {
    if (events[rename].call != "renameat") continue;
    ++copies;
    const std::string file = events[rename].file + "#1";  // the new file, opened once, by its creation
    SCOPED_TRACE("the complete copy " + file);
    const int last_write = Last(events, "write", file, rename);
    ASSERT_GE(last_write, 0) << Listed(events);
    const int sync = First(events, "fsync", file, last_write);
    EXPECT_GE(sync, 0) << "not synced after its last write\n" << Listed(events);
    EXPECT_LT(sync, rename) << "synced after its rename\n" << Listed(events);
    int directory_sync = -1;
    int target_write = -1;  // the first write after the rename: the copy over the target
    for (int i = rename + 1; i < static_cast<int>(events.size()); ++i) {
      if (directory_sync < 0 && events[i].call == "fsync" && events[i].file.starts_with("directory#"))
        directory_sync = i;
      if (target_write < 0 && events[i].call == "write") target_write = i;
    }
    ASSERT_GE(target_write, 0) << "nothing copied over the target\n" << Listed(events);
    EXPECT_GE(directory_sync, 0) << "the directory not synced after the rename\n" << Listed(events);
    EXPECT_LT(directory_sync, target_write) << "the copy over began before the directory was synced\n"
                                            << Listed(events);
  }
  EXPECT_EQ(copies, 2) << "control.tmp and control.fle, each made a complete copy once\n"
                       << Listed(events);
}

}  // namespace
}  // namespace ctlsync::faults
