// Line-oriented text files under file numbers 1-255: read one line at a time
// from the start, or written one line at a time from empty, in 512-byte
// blocks, all closed together by close all.
//
// Reading: CR ends a line and a LF right after it is consumed; a LF is part
// of the line and carries a CR right after it into the line too; NUL is
// dropped; 1Ah ends the data. Writing: the parts, then CR LF, nothing else.
//
// A run is the unit of work on a control file: its first open waits until
// no other run holds that file, by whatever name, and holds it until close
// all at the end of the run, so that overlapping runs on one control file
// take turns; so does every open for writing of a file that exists, so that
// a file written in place is never written by two runs at once. Two names
// of one file are one file: it is not opened for writing while it is open.
// The files of one run and its hold on the control file are a TextFiles,
// which the run owns; the operations below act on it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "services/failure.h"
#include "services/line_reader.h"
#include "services/line_writer.h"
#include "services/platform.h"
#include "services/run_end.h"

namespace ctlsync {

inline constexpr int kMaxFileNumber = 255;

class TextFiles;

// Opens an existing file so that its lines can be read from the start.
void OpenForReading(TextFiles& files, std::string_view name, int number,
                    const Location& location = Location::current());

// Opens a file to be written from empty, creating it when it does not exist.
// The file on disk keeps its old contents until close all puts the new ones
// in place (or, where it must be written in place, until the first block).
// `role` says whether other names of it are to see the new bytes.
void OpenForWriting(TextFiles& files, std::string_view name, int number, FileRole role = FileRole::kShared,
                    const Location& location = Location::current());

// Whether the data of a file open for reading is used up.
inline bool AtEnd(TextFiles& files, int number, const Location& location = Location::current());

// The next line, without its terminator. The view is good until the next
// read from the file or its close: it shows the line where it lies in the
// file's block, or in the file's own copy when the line does not lie within
// one block. Raises 62 "Input past end of file" at the end, 5 "Illegal
// function call" for a line of more than 32,766 bytes.
inline std::string_view ReadLine(TextFiles& files, int number,
                                 const Location& location = Location::current());

// The parts one after the other, then CR LF. After "Disk full" the file is
// closed, as far as the disk took it, and its number is free.
inline void WriteLine(TextFiles& files, int number, std::initializer_list<std::string_view> parts,
                      const Location& location = Location::current());

// The same three on the file a pass reads and the file it writes, as
// RunPass hands them to the pass: found once, not by number at every line.
inline bool AtEnd(LineReader& file, const Location& location = Location::current());
inline std::string_view ReadLine(LineReader& file, const Location& location = Location::current());
inline void WriteLine(LineWriter& file, std::initializer_list<std::string_view> parts,
                      const Location& location = Location::current());
// A line as ReadLine gave it, or a part of one, written as WriteLine writes
// a line of that one part: the copy takes it in whole chunks.
inline void WriteReadLine(LineWriter& file, std::string_view line, const Location& location = Location::current());

// The reading and writing of a pass, called where it stands with the file
// it reads and the file it writes: unlike a std::function, taking it
// allocates nothing, so a run out of memory meets that only where the pass
// itself allocates. It only refers to the pass, for the length of the call
// it is passed to. It may be run twice (see RunPass), so it must do nothing
// but read its lines and write them, and give the same lines each time.
class PassLines {
 public:
  template <typename Lines>
  PassLines(const Lines& lines)  // not explicit: a lambda passes as it is
      : lines_(&lines), run_([](const void* that, LineReader& in, LineWriter& out) {
          (*static_cast<const Lines*>(that))(in, out);
        }) {}

  void operator()(LineReader& in, LineWriter& out) const { run_(lines_, in, out); }

 private:
  const void* lines_;
  void (*run_)(const void*, LineReader&, LineWriter&);
};

// Runs `pass`, the reading and writing of a pass over the files it has
// just opened, from file `read_number` to file `write_number`: the one way
// a file written in place is written. Where the file it writes goes
// straight into its target, `pass` runs twice: first over a file that only
// counts the bytes, reading the file being read through a handle of its
// own, then for real, with room for the counted bytes made sure of before
// the target's old bytes give way. A full disk or a file-size limit then
// stops the run while the target is whole. A file written in place by any
// other way (WriteLine by number, say) is refused at its first write-out
// with "Path/File access error", before anything changes.
void RunPass(TextFiles& files, int read_number, int write_number, PassLines pass,
             const Location& location = Location::current());

// Writes out what waits and closes every open file.
void CloseAll(TextFiles& files, const Location& location = Location::current());

// The text files of one run, on `file_system`: the files open under their
// numbers and the run's hold on its control file. As an end-of-run action it
// is close all at the end of the run, after which the run no longer holds
// its control file. Destroying it abandons whatever is still open.
class TextFiles final : public EndOfRunAction {
 public:
  // `notices`, when given, gets the line that says a run waits for another
  // and the one that says it finished an earlier run's overwrite.
  explicit TextFiles(FileSystem& file_system, Console* notices = nullptr);
  ~TextFiles();
  TextFiles(const TextFiles&) = delete;
  TextFiles& operator=(const TextFiles&) = delete;

  void EndRun(RunEnding ending, const Location& location, Console& console) override;

  // A number's file: free, being read or being written (or free again once
  // closed after "Disk full").
  struct OpenFile {
    std::string name;  // as the run names it, for the detail of a failure
    std::string path;
    std::unique_ptr<LineReader> reader;
    std::unique_ptr<LineWriter> writer;
  };

  // How many numbers hold an open file.
  int OpenCount() const;

 private:
  friend void OpenForReading(TextFiles&, std::string_view, int, const Location&);
  friend void OpenForWriting(TextFiles&, std::string_view, int, FileRole, const Location&);
  friend bool AtEnd(TextFiles&, int, const Location&);
  friend std::string_view ReadLine(TextFiles&, int, const Location&);
  friend void WriteLine(TextFiles&, int, std::initializer_list<std::string_view>, const Location&);
  friend void RunPass(TextFiles&, int, int, PassLines, const Location&);
  friend void CloseAll(TextFiles&, const Location&);

  // The reader or writer under `number`; otherwise raises 52 "Bad file name
  // or number" for a number that holds no file, `wrong_mode` for one that
  // holds a file of the other mode.
  LineReader& ReaderUnder(int number, int wrong_mode, Location location) {
    if (const OpenFile* file = FileUnder(number); file != nullptr && file->reader) return *file->reader;
    RaiseNotOpen(number, wrong_mode, location);
  }
  LineWriter& WriterUnder(int number, Location location) {
    if (const OpenFile* file = FileUnder(number); file != nullptr && file->writer && !file->writer->Closed())
      return *file->writer;
    RaiseNotOpen(number, kBadFileMode, location);
  }
  // The file under `number` while it is open or since it was closed; nullptr
  // for a number never used.
  OpenFile* FileUnder(int number) {
    for (NumberedFile& numbered : open_files_)
      if (numbered.number == number) return &numbered.file;
    return nullptr;
  }
  [[noreturn]] void RaiseNotOpen(int number, int wrong_mode, Location location);

  OpenFile& FreeNumber(int number, const Location& location);
  void ResolveName(std::string_view name, std::string& path, const Location& location);
  void HoldFile(const std::string& path, std::string_view name, const Location& location);
  // HoldFile's work; HoldFile gives its failure the detail "cannot lock".
  void TakeLock(const std::string& path, std::string_view name, const Location& location);
  void Notice(std::string_view name, std::string_view what);
  bool SameFile(const std::string& first, const std::string& second, const Location& location);

 public:
  // What the calls on one open file note for the run: the detail of a call
  // that failed, and whether the control file's lines end in LF alone.
  struct Notes {
    FailureDetail failed_call;
    bool control_file_has_lf = false;
    bool control_file_has_cr_lf = false;
  };

 private:
  // The files of the run's locks, held from the open that took each to the
  // end of the run's close all, through whatever name it was reached by: the
  // first open's (the control file) and every existing file opened for
  // writing. Overlapping runs on one control file take turns, and a run
  // never reads or writes what another is half-way through writing.
  struct HeldFile {
    std::string path;  // the path it was locked by
    std::unique_ptr<FileLock> lock;
  };
  struct RunLocks {
    bool first_taken = false;  // the first open's: held, or the platform had no way to hold it
    std::vector<HeldFile> held;
  };

  FileSystem& file_system_;
  Console* notices_;
  Notes notes_;
  std::string control_file_name_;  // as the run names it
  RunLocks run_locks_;  // let go after the files, which they outlive
  // The numbers a run has used, in their order: only those, since a run
  // uses two of the 255.
  struct NumberedFile {
    int number;
    OpenFile file;
  };
  std::vector<NumberedFile> open_files_;
};

inline bool AtEnd(LineReader& file, const Location& location) { return file.AtEnd(location); }

inline std::string_view ReadLine(LineReader& file, const Location& location) { return file.ReadLine(location); }

inline void WriteLine(LineWriter& file, std::initializer_list<std::string_view> parts, const Location& location) {
  if (!file.PutWithinRoom(parts, location)) file.PutByBlocks(parts, location);
}

inline void WriteReadLine(LineWriter& file, std::string_view line, const Location& location) {
  if (!file.PutReadLineWithinRoom(line, location)) file.PutByBlocks({line}, location);
}

inline bool AtEnd(TextFiles& files, int number, const Location& location) {
  return AtEnd(files.ReaderUnder(number, kBadFileMode, location), location);
}

inline std::string_view ReadLine(TextFiles& files, int number, const Location& location) {
  return ReadLine(files.ReaderUnder(number, kInputPastEndOfFile, location), location);
}

inline void WriteLine(TextFiles& files, int number, std::initializer_list<std::string_view> parts,
                      const Location& location) {
  WriteLine(files.WriterUnder(number, location), parts, location);
}

}  // namespace ctlsync
