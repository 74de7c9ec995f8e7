// The seam between the services and the operating system, split by concern:
// the files, the console with its keyboard, and the environment. Each
// operating system implements them once under platform/; a test double
// derives from the forwarding classes and states only what it changes.
//
// Every call that can fail gives a failure number (kSucceeded when it did
// not), mapped from the system's own error codes in one function of the
// implementation; nothing above this interface sees those codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "services/failure.h"

namespace ctlsync {

// A file open for reading. Destroying it closes it.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to buffer.size() bytes at the current offset; 0 at the end.
  virtual int Read(std::span<char> buffer, std::size_t& count) = 0;
  // Closes it now and tells how that went; afterwards it holds nothing.
  virtual int Close() = 0;
};

// A file being written. Its bytes take the place of the target's only when
// Commit succeeds; destroying it uncommitted abandons it: a file written
// beside its target is removed, and the target is as it was before the
// open; a file written in place is closed as far as it was written.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all the bytes; a short write is "Disk full".
  virtual int Write(std::span<const char> bytes) = 0;
  // Makes sure, before the cut, that the disk has room for the `length`
  // bytes to come, so that a full disk stops the write while the target is
  // whole. Only a file that writes in place has anything to make sure of,
  // and it refuses a cut that no reserve went before.
  virtual int Reserve(std::uint64_t length) = 0;
  // Cuts the file to zero length, once, before its first bytes. A file that
  // writes in place keeps the room reserved for them: it is overwritten from
  // its start and cut behind the new bytes when it is closed.
  virtual int Cut() = 0;
  // Whether the bytes go straight into the target, so that a block written
  // out changes it at once.
  virtual bool WritesInPlace() const = 0;
  // Whether the target no longer holds only its old bytes.
  virtual bool Changed() const = 0;
  // Makes the bytes durable and puts them in place. Whatever the outcome,
  // the file holds nothing afterwards.
  virtual int Commit() = 0;
};

// Which file a name gives on its system (device and inode; volume and file
// ID). Ordered, so that the locks of a run are taken in one order.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// Held while a run works with a file; destroying it lets go.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual const FileIdentity& Identity() const = 0;
};

// Whether LockFile waits for a file that another run holds.
enum class LockWait { kNot, kUntilFree };

// LockFile's result, beside the failure numbers, for a file another run
// holds when it was not to wait.
inline constexpr int kHeldElsewhere = -3;

// What LockFile tells of a file another run holds.
struct LockHolder {
  FileIdentity identity;
  long process = 0;  // the holder's process id, where the system tells it; 0 otherwise
};

// How long a file may be that is written in place with no complete copy of
// its new bytes beside it. Where the system ends a process a short, fixed
// time after it asks it to end (the console closed, a log-off, a
// shut-down), an overwrite that takes longer would be cut part way, so a
// longer file is refused before it changes; `reason` says why, for the
// detail. No bound where the system gives no such time.
struct InPlaceBound {
  std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
  std::string_view reason;
};

// What a file written is to the run, which decides how a file of several
// names (hard links) is written. A shared file is the suite's: every name
// of it is meant to see the new bytes, so it is overwritten. The scratch
// file is the run's own: another name of it is not the run's (it may be
// one another user planted to a file of this user's), so it is replaced
// beside, and its other names keep their bytes.
enum class FileRole { kShared, kScratch };

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A name found in the current directory as DOS found it: an entry of
  // exactly that name first, otherwise the entry whose name equals it
  // ignoring ASCII letter case (the first in byte order when several do),
  // otherwise the name in lower case for a file to be created. The result is
  // the file's identity while it is open: a full path, or one relative to
  // the current directory, which a run never changes.
  virtual int ResolveName(std::string_view name, std::string& path) = 0;
  // Opens an existing regular file for reading only, with no lock.
  virtual int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) = 0;
  // Opens a file to be written from empty without risking it: an existing
  // file's refusals (read-only, busy, not a file) are raised here, and its
  // old bytes stay whole until the commit. `model`, when not empty, is the
  // file whose protection a file created anew takes.
  virtual int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                             std::unique_ptr<OutputFile>& file) = 0;
  // The refusal OpenForWriting would meet at an existing file (read-only,
  // busy, not a file), found without making or changing anything. A file
  // that does not exist yet gives kSucceeded: whether the directory would
  // take it is known only by making it. `bound` is the one the run would
  // hold the file to, where it would write it in place (none otherwise).
  virtual int ProbeWriting(const std::string& path, FileRole role, InPlaceBound& bound) = 0;
  // Holds the file `path` names against every other run, by this name or any
  // other (hard links, symbolic links, other mounts or drive letters),
  // verified to be the file the name gives once held. With kUntilFree it
  // waits while another run holds it; with kNot it gives kHeldElsewhere then,
  // and `holder` says which file and, where known, which process. A file that
  // cannot be opened for reading, and one on a file system without locks,
  // gives no lock: kSucceeded with `lock` empty.
  virtual int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
                       LockHolder& holder) = 0;
  // A complete copy of new bytes for the file `path` names, left beside it by
  // a run that was ended while it overwrote the file with them: `copy` names
  // it ("" when there is none). With `finish`, the overwrite is done now and
  // the copy goes; a failure leaves both as they were or the file holding the
  // copy's bytes in part, with the copy still beside it. Only under the
  // file's lock.
  virtual int FinishOverwrite(const std::string& path, bool finish, std::string& copy) = 0;
  // Whether the two paths name one existing file, by whatever names; false
  // when either cannot be looked at.
  virtual bool SameFile(const std::string& first, const std::string& second) = 0;
  // The system's own words for the error behind `failure`, when that is the
  // failure the last failing call gave ("Permission denied"); empty when no
  // system error lay behind it. Asked once: the next asking gives nothing.
  virtual std::string_view TakeFailureReason(int /*failure*/) { return {}; }
};

class Console {
 public:
  virtual ~Console() = default;
  // Standard input and output are each the console or redirected.
  virtual bool StandardInputIsConsole() = 0;
  virtual bool StandardOutputIsConsole() = 0;
  // Palette numbers as on the PC text display: foreground 0-31, background 0-15.
  virtual void SetDisplayColours(int foreground, int background) = 0;
  virtual void ClearDisplay() = 0;
  // Characters at the cursor of the display; "\r\n" ends a line.
  virtual void WriteDisplay(std::string_view text) = 0;
  // Bytes to a redirected standard output; a refused write is ignored.
  virtual void WriteStandardOutput(std::string_view bytes) = 0;
  // Bytes to standard error, console or not; a refused write is ignored.
  virtual void WriteStandardError(std::string_view bytes) = 0;
  // Pauses, discards every key typed so far, waits for one key press without
  // echo, and leaves the keyboard as it was.
  virtual void WaitForKeyPress(std::chrono::milliseconds pause) = 0;
  // Gives the display back the attributes it had before the run set its
  // colours; nothing when the run set none.
  virtual void RestoreDisplay() = 0;
};

class Environment {
 public:
  virtual ~Environment() = default;
  // Hands each "name=value" entry the process was started with, in order,
  // to `visit` until it gives false.
  virtual void VisitEntries(const std::function<bool(std::string_view entry)>& visit) = 0;
};

// What the services stand on for a run.
struct Platform {
  FileSystem& files;
  Console& console;
  Environment& environment;
};

// The operating system's own platform. There is one for the process: the
// signal handlers that clean up after its files serve the whole process.
Platform SystemPlatform();

// A file system that passes every call on to another, so that a double
// derived from it (the check's, the tests') overrides only what it changes.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& next) : next_(next) {}
  int ResolveName(std::string_view name, std::string& path) override {
    return next_.ResolveName(name, path);
  }
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override {
    return next_.OpenForReading(path, file);
  }
  int OpenForWriting(const std::string& path, const std::string& model, FileRole role,
                     std::unique_ptr<OutputFile>& file) override {
    return next_.OpenForWriting(path, model, role, file);
  }
  int ProbeWriting(const std::string& path, FileRole role, InPlaceBound& bound) override {
    return next_.ProbeWriting(path, role, bound);
  }
  int LockFile(const std::string& path, LockWait wait, std::unique_ptr<FileLock>& lock,
               LockHolder& holder) override {
    return next_.LockFile(path, wait, lock, holder);
  }
  int FinishOverwrite(const std::string& path, bool finish, std::string& copy) override {
    return next_.FinishOverwrite(path, finish, copy);
  }
  bool SameFile(const std::string& first, const std::string& second) override {
    return next_.SameFile(first, second);
  }
  std::string_view TakeFailureReason(int failure) override { return next_.TakeFailureReason(failure); }

 protected:
  FileSystem& next_;
};

class ForwardingConsole : public Console {
 public:
  explicit ForwardingConsole(Console& next) : next_(next) {}
  bool StandardInputIsConsole() override { return next_.StandardInputIsConsole(); }
  bool StandardOutputIsConsole() override { return next_.StandardOutputIsConsole(); }
  void SetDisplayColours(int foreground, int background) override {
    next_.SetDisplayColours(foreground, background);
  }
  void ClearDisplay() override { next_.ClearDisplay(); }
  void WriteDisplay(std::string_view text) override { next_.WriteDisplay(text); }
  void WriteStandardOutput(std::string_view bytes) override { next_.WriteStandardOutput(bytes); }
  void WriteStandardError(std::string_view bytes) override { next_.WriteStandardError(bytes); }
  void WaitForKeyPress(std::chrono::milliseconds pause) override { next_.WaitForKeyPress(pause); }
  void RestoreDisplay() override { next_.RestoreDisplay(); }

 protected:
  Console& next_;
};

}  // namespace ctlsync
