// The one seam between the services and the operating system. Each operating
// system has one implementation under platform/, and CMake compiles exactly
// one of them. Every call that can fail gives a failure number (0 when it
// succeeded), mapped from the system's own error codes in one function of the
// implementation; nothing above this interface sees those codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync {

inline constexpr int kSucceeded = 0;

class Platform {
 public:
  using Handle = std::uintptr_t;

  virtual ~Platform() = default;

  // Files. A name is found in the current directory as DOS found it: an entry
  // of exactly that name first, otherwise the entry whose name equals it
  // ignoring ASCII letter case (the first in byte order when several do),
  // otherwise the name in lower case for a file to be created. The result is
  // the full path, the file's identity while it is open.
  virtual int ResolveName(std::string_view name, std::string& path) = 0;

  // Opens an existing regular file for reading only, with no lock.
  virtual int OpenForReading(const std::string& path, Handle& handle) = 0;

  // Opens a file for writing without risking it: an existing file is first
  // opened for writing (so its refusals are raised here), then the bytes go to
  // a new file beside it that CommitWriting puts in its place. Where that
  // cannot be done the file is written in place and WritesInPlace says so.
  virtual int OpenForWriting(const std::string& path, Handle& handle) = 0;
  virtual bool WritesInPlace(Handle handle) = 0;

  // Reads up to buffer.size() bytes at the current offset; 0 at the end.
  virtual int Read(Handle handle, std::span<char> buffer, std::size_t& count) = 0;
  // Writes all the bytes; a short write is "Disk full".
  virtual int Write(Handle handle, std::span<const char> bytes) = 0;
  // Cuts the file being written to zero length.
  virtual int Cut(Handle handle) = 0;

  virtual int CloseReading(Handle handle) = 0;
  // The normal close of a file being written: makes it durable and puts it in
  // place. The handle is freed whatever the outcome.
  virtual int CommitWriting(Handle handle) = 0;
  // Closes a file being written without putting it in place: the file on disk
  // is as it was before the open (or, written in place, as far as written).
  virtual void AbandonWriting(Handle handle) = 0;

  // Console. Standard input and output are each the console or redirected.
  virtual bool StandardInputIsConsole() = 0;
  virtual bool StandardOutputIsConsole() = 0;
  // Palette numbers as on the PC text display: foreground 0-31, background 0-15.
  virtual void SetDisplayColours(int foreground, int background) = 0;
  virtual void ClearDisplay() = 0;
  // Characters at the cursor of the display; "\r\n" ends a line.
  virtual void WriteDisplay(std::string_view text) = 0;
  // Bytes to a redirected standard output; a refused write is ignored.
  virtual void WriteStandardOutput(std::string_view bytes) = 0;
  // Pauses, discards every key typed so far, waits for one key press without
  // echo, and leaves the keyboard as it was.
  virtual void WaitForKeyPress(std::chrono::milliseconds pause) = 0;

  // Environment and process.
  virtual std::vector<std::string> EnvironmentEntries() = 0;
  [[noreturn]] virtual void EndProcess(int status) = 0;
};

// The operating system's own platform.
Platform& SystemPlatform();

// The platform the services use: the system's, unless a test build puts a
// wrapper of its own in place before the run starts.
Platform& ActivePlatform();
void UsePlatform(Platform& platform);

}  // namespace ctlsync
