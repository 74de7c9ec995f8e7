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
// take turns. Two names of one file are one file: it is not opened for
// writing while it is open.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "services/failure.h"
#include "services/run_end.h"

namespace ctlsync {

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kMaxLineLength = 32766;

// Registers close all as an end-of-run action of the run that starts; after
// it, the run no longer holds its control file.
void RegisterCloseAllAtEndOfRun(EndOfRunList& actions);

// Opens an existing file so that its lines can be read from the start.
void OpenForReading(std::string_view name, int number,
                    const Location& location = Location::current());

// Opens a file to be written from empty, creating it when it does not exist.
// The file on disk keeps its old contents until close all puts the new ones
// in place (or, where it must be written in place, until the first block).
void OpenForWriting(std::string_view name, int number,
                    const Location& location = Location::current());

// Whether the data of a file open for reading is used up.
bool AtEnd(int number, const Location& location = Location::current());

// The next line, without its terminator. The view is good until the next
// read from the file or its close: it shows the line where it lies in the
// file's block, or in the file's own copy when the line does not lie within
// one block. Raises 62 "Input past end of file" at the end, 5 "Illegal
// function call" for a line of more than 32,766 bytes.
std::string_view ReadLine(int number, const Location& location = Location::current());

// The parts one after the other, then CR LF.
void WriteLine(int number, std::initializer_list<std::string_view> parts,
               const Location& location = Location::current());

// Writes out what waits and closes every open file.
void CloseAll(const Location& location = Location::current());

}  // namespace ctlsync
