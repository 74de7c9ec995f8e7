// The Windows file primitives over their system calls made to fail: the
// system's own scenarios, its rows of primitive_calls_test.cpp and the hooks
// of the shared scenarios (primitive_calls.h).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/faults/primitive_calls.h"

namespace ctlsync::faults {

// Whether a file has the system attribute, which a replaced file hands on:
// "attributes system". (The hidden one would not tell: wine shows every
// file whose name begins with a point as hidden.)
std::string ProtectionOf(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "attributes unknown";
  return (attributes & FILE_ATTRIBUTE_SYSTEM) != 0 ? "attributes system" : "attributes";
}

void Protect(const std::string& path) {
  EXPECT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

// What writing "control.fle" replaces, as the primitive found it.
std::string TargetFound(const program::TempDir& directory, const Held& held) {
  std::string text = Listing(directory);
  if (!held.target.path.empty())
    text += held.target.path == "control.fle" ? " target as given" : " target at its final path";
  if (held.target.exists) text += " exists";
  if (!held.target.replaceable) text += " not-replaceable";
  if (held.target.several_names) text += " several-names";
  if (held.target.unexpected_name) text += " unexpected-name";
  return text;
}

// The size of control.fle, and whether its old bytes are still at its start:
// where the system has no call to reserve room, the end of the file moves.
std::string ReservedState(const program::TempDir& directory, const Held&) {
  const std::string bytes = directory.Read("control.fle");
  return std::to_string(bytes.size()) + " bytes" + (bytes.starts_with("old") ? ", old first" : "");
}

namespace {

using enum CallEffect;

// The system's own scenarios; those both systems share are in
// primitive_scenarios.cpp.
const Scenario kScenarios[] = {
    {"OpenTarget of a read-only file", Primitive::kOpenTarget,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       // Written before the attribute is set, since a read-only file can no longer be opened for
       // writing.
       directory.Write("control.fle", "old");
       // The plain name is looked up in the current directory, which therefore has to be the
       // temporary one. The row for this scenario plans no fault: its 75 comes from a real refusal
       // to open the read-only file for writing.
       EXPECT_TRUE(SetFileAttributesA("control.fle", FILE_ATTRIBUTE_READONLY));
     },
     [](SystemFiles& system, Held& held) { return system.OpenTarget("control.fle", held.target, held.file); },
     [](const program::TempDir& directory, const Held&) {
       // Taken before the attribute is changed back, so that the text shows what OpenTarget left
       // and not what the tidying did.
       const std::string found = Listing(directory);
       SetFileAttributesA("control.fle", FILE_ATTRIBUTE_NORMAL);  // so that the directory can go
       return found;
     }},
    {"CreateBeside of a file not there yet", Primitive::kCreateBeside,
     [](const program::TempDir&, SystemFiles&, Held&) {},
     [](SystemFiles& system, Held& held) { return system.CreateBeside("control.tmp", held.file, held.path); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
};

// The expected numbers are written out rather than taken from the core, so
// that a wrong entry in the error mapping shows up.
const Row kRows[] = {
    // Names: the entry as the directory spells it; a name that is not there
    // in lower case; a failed search keeps the name given.
    {"ResolveName", {}, 0, "resolved CONTROL.FLE"},
    {"ResolveName", {{"FindFirstFileW", 1, ERROR_FILE_NOT_FOUND}}, 0, "resolved control.fle"},
    {"ResolveName", {{"FindFirstFileW", 1, ERROR_ACCESS_DENIED}}, 0, "resolved Control.Fle"},
    {"ResolveName", {{"GetFullPathNameW", 1, ERROR_FILENAME_EXCED_RANGE}}, 76, "resolved "},
    {"ResolveName", {{"GetFullPathNameW", 1, ERROR_INVALID_NAME}}, 76, "resolved "},
    {"ResolveName", {{"GetFullPathNameW", 2, ERROR_BAD_PATHNAME}}, 76, "resolved "},
    {"ResolveName", {{"GetFullPathNameW", 1, ERROR_NOT_ENOUGH_MEMORY}}, 7, "resolved "},
    // Opening the file to be read; a device is not a file.
    {"OpenForReading", {}, 0, "control.fle=old +file"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_FILE_NOT_FOUND}}, 53, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_PATH_NOT_FOUND}}, 76, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_INVALID_NAME}}, 76, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}}, 75, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_SHARING_VIOLATION}}, 70, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_LOCK_VIOLATION}}, 70, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_TOO_MANY_OPEN_FILES}}, 67, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_NOT_ENOUGH_MEMORY}}, 7, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_OUTOFMEMORY}}, 7, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_DEV_NOT_EXIST}}, 68, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_BAD_UNIT}}, 68, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_NOT_READY}}, 71, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_NO_MEDIA_IN_DRIVE}}, 71, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_UNRECOGNIZED_MEDIA}}, 72, "control.fle=old"},
    {"OpenForReading", {{"CreateFileW", 1, ERROR_INVALID_PARAMETER}}, 53, "control.fle=old"},
    {"OpenForReading", {{"GetFileType", 1, ERROR_INVALID_HANDLE}}, 75, "control.fle=old"},
    // Reading a block.
    {"Read", {}, 0, "read 512"},
    {"Read", {{"ReadFile", 1, ERROR_CRC}}, 57, "read 0"},
    {"Read", {{"ReadFile", 1, ERROR_READ_FAULT}}, 57, "read 0"},
    {"Read", {{"ReadFile", 1, ERROR_LOCK_VIOLATION}}, 70, "read 0"},
    {"Read", {{"ReadFile", 1, ERROR_NOT_READY}}, 71, "read 0"},
    {"Read", {{"ReadFile", 1, ERROR_DEVICE_NOT_CONNECTED}}, 68, "read 0"},
    // Finding and opening the file to be written. Held open by another
    // program that lets it be written but not replaced, or with access
    // rights that let it be written but not deleted, it is opened to be
    // written in place; a file of two names is told as such.
    {"OpenTarget", {}, 0, "control.fle=old target at its final path exists +file"},
    {"OpenTarget", {{"GetFileAttributesW", 1, ERROR_ACCESS_DENIED}}, 0, "control.fle=old target at its final path exists +file"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_SHARING_VIOLATION}}, 0,
     "control.fle=old target at its final path exists not-replaceable +file"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_SHARING_VIOLATION}, {"CreateFileW", 2, ERROR_SHARING_VIOLATION}}, 70,
     "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_FILE_NOT_FOUND}}, 0, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}}, 0,
     "control.fle=old target at its final path exists not-replaceable +file"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}, {"CreateFileW", 2, ERROR_ACCESS_DENIED}}, 75,
     "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_WRITE_PROTECT}}, 70, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_LOCK_VIOLATION}}, 70, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_PATH_NOT_FOUND}}, 76, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_TOO_MANY_OPEN_FILES}}, 67, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_DISK_FULL}}, 67, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_NOT_ENOUGH_MEMORY}}, 7, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_IO_DEVICE}}, 57, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_DEVICE_NOT_CONNECTED}}, 68, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_NOT_READY}}, 71, "control.fle=old target as given"},
    {"OpenTarget", {{"CreateFileW", 1, ERROR_UNRECOGNIZED_MEDIA}}, 72, "control.fle=old target as given"},
    {"OpenTarget", {{"GetFileType", 1, ERROR_INVALID_HANDLE}}, 75, "control.fle=old"},
    {"OpenTarget", {{"GetFileInformationByHandle", 1, ERROR_INVALID_FUNCTION}}, 0,
     "control.fle=old target at its final path exists +file"},
    {"OpenTarget", {{"GetFinalPathNameByHandleW", 1, ERROR_NOT_ENOUGH_MEMORY}}, 0,
     "control.fle=old target as given exists +file"},
    {"OpenTarget", {{"GetFinalPathNameByHandleW", 2, ERROR_NOT_ENOUGH_MEMORY}}, 0,
     "control.fle=old target as given exists +file"},
    {"OpenTarget of a read-only file", {}, 75, "control.fle=old"},
    {"OpenTarget of a file of two names", {}, 0,
     "control.fle=old other.fle=old target at its final path exists several-names +file"},
    // Creating the new file beside the target. A folder that takes no new
    // file has its files written in place; a name taken is tried again.
    {"CreateBeside", {}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_FILE_EXISTS}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_ALREADY_EXISTS}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"rand_s", 1, EINVAL}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"CreateFileW", 0, ERROR_FILE_EXISTS}}, 67, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}}, kNoNewEntry, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_DISK_FULL}}, 67, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_HANDLE_DISK_FULL}}, 67, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_CANNOT_MAKE}}, 67, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_TOO_MANY_OPEN_FILES}}, 67, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_WRITE_PROTECT}}, 70, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_PATH_NOT_FOUND}}, 76, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_NOT_ENOUGH_MEMORY}}, 7, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"CreateBeside", {{"CreateFileW", 1, ERROR_NOT_READY}}, 71, "control.fle=old"},
    // A folder that lets users make files but not delete them takes no new
    // entry: the new file goes at once, through its handle.
    {"CreateBeside", {{"CreateFileW", 2, ERROR_ACCESS_DENIED}}, kNoNewEntry, "control.fle=old"},
    // There a file not there yet is made in its own place.
    {"CreateBeside of a file not there yet", {}, 0, ".control.tmp.ctlsync-#= +file"},
    {"CreateBeside of a file not there yet", {{"CreateFileW", 2, ERROR_ACCESS_DENIED}}, 0, "control.tmp= +file"},
    {"CreateBeside of a file not there yet",
     {{"CreateFileW", 2, ERROR_ACCESS_DENIED}, {"CreateFileW", 3, ERROR_ACCESS_DENIED}}, kNoNewEntry, ""},
    {"CreateBeside of a file not there yet",
     {{"CreateFileW", 2, ERROR_ACCESS_DENIED}, {"CreateFileW", 3, ERROR_GEN_FAILURE}}, 57, ""},
    {"CreateBeside", {{"CreateFileW", 2, ERROR_SHARING_VIOLATION}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"CreateFileW", 2, ERROR_ACCESS_DENIED}, {"SetFileInformationByHandle", 1, ERROR_ACCESS_DENIED}},
     kNoNewEntry, ".control.fle.ctlsync-#= control.fle=old"},
    // Writing: a short write goes on with the rest; a write that takes
    // nothing is a full disk.
    {"Write", {}, 0, "wrote 100"},
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}}, 0, "wrote 100"},
    {"Write", {{"WriteFile", 1, 0, kWritesNothing}}, 61, "wrote 0"},
    // Once the target's bytes changed, no failure is one whose report says
    // the files are as they were: the disk's failure says what is left.
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}, {"WriteFile", 2, ERROR_DISK_FULL}}, 57, "wrote 50"},
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}, {"WriteFile", 2, 0, kWritesNothing}}, 57, "wrote 50"},
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}, {"WriteFile", 2, ERROR_NETNAME_DELETED}}, 57, "wrote 50"},
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}, {"WriteFile", 2, ERROR_ACCESS_DENIED}}, 57, "wrote 50"},
    {"Write", {{"WriteFile", 1, 0, kWritesHalf}, {"WriteFile", 2, ERROR_WRITE_FAULT}}, 25, "wrote 50"},
    {"Write", {{"WriteFile", 1, ERROR_NETNAME_DELETED}}, 57, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_UNEXP_NET_ERR}}, 57, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_DISK_FULL}}, 61, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_HANDLE_DISK_FULL}}, 61, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_GEN_FAILURE}}, 57, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_WRITE_FAULT}}, 25, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_LOCK_VIOLATION}}, 70, "wrote 0"},
    {"Write", {{"WriteFile", 1, ERROR_NOT_READY}}, 71, "wrote 0"},
    // Cutting, making durable and closing.
    {"Cut", {}, 0, "control.fle="},
    {"Cut", {{"SetEndOfFile", 1, ERROR_DISK_FULL}}, 61, "control.fle=old"},
    {"Cut", {{"SetEndOfFile", 1, ERROR_USER_MAPPED_FILE}}, 75, "control.fle=old"},
    {"Cut", {{"SetEndOfFile", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"Cut behind the new bytes", {}, 0, "control.fle=new"},
    {"Cut behind the new bytes", {{"SetEndOfFile", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=new content"},
    // The room for the new bytes, made sure of before the old ones give way:
    // the allocation size, or where the system has no call for it (wine),
    // the end of the file moved out; no call at all for a file that holds
    // that many bytes already.
    {"Reserve", {{"GetFileSizeEx", 1, ERROR_GEN_FAILURE}}, 57, "3 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_DISK_FULL}}, 61, "3 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_ACCESS_DENIED}}, 75, "3 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_NOT_SUPPORTED}}, 0, "4096 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_INVALID_PARAMETER}}, 0, "4096 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_CALL_NOT_IMPLEMENTED}, {"SetFileInformationByHandle", 2, ERROR_DISK_FULL}},
     61, "3 bytes, old first"},
    {"Reserve", {{"SetFileInformationByHandle", 1, ERROR_INVALID_FUNCTION}, {"SetFileInformationByHandle", 2, ERROR_GEN_FAILURE}},
     57, "3 bytes, old first"},
    {"Reserve no more than the file holds", {}, 0, "3 bytes, old first"},
    {"Sync", {}, 0, "control.fle=old"},
    {"Sync", {{"FlushFileBuffers", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"Sync", {{"FlushFileBuffers", 1, ERROR_DISK_FULL}}, 61, "control.fle=old"},
    {"Close", {}, 0, "control.fle=old"},
    {"Close", {{"CloseHandle", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"Close", {{"CloseHandle", 1, ERROR_DISK_FULL}}, 61, "control.fle=old"},
    // The attributes of the replaced file: one that cannot be read hands on
    // nothing.
    {"TakeProtectionOf a replaced file", {}, 0, "attributes system"},
    {"TakeProtectionOf a replaced file", {{"GetFileAttributesW", 1, ERROR_ACCESS_DENIED}}, 0, "attributes"},
    {"TakeProtectionOf a replaced file", {{"SetFileInformationByHandle", 1, ERROR_ACCESS_DENIED}}, 75, "attributes"},
    {"TakeProtectionOf a replaced file", {{"SetFileInformationByHandle", 1, ERROR_DISK_FULL}}, 61, "attributes"},
    {"TakeProtectionOf a replaced file", {{"SetFileInformationByHandle", 1, ERROR_GEN_FAILURE}}, 57, "attributes"},
    // The replace over the target; where the system's replace is refused,
    // the old file moved to the backup name and the new one to the target's,
    // then the old one removed; a refused move puts the old file back, and
    // where that is refused too, it stays whole under the backup name. One to
    // another drive is copied over the target instead; a target that another
    // program holds open without delete sharing is a sharing refusal.
    {"Replace", {}, 0, "control.fle=new"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED}}, 0, "control.fle=new"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_ACCESS_DENIED}}, 0, "control.fle=new"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED}, {"MoveFileExW", 2, ERROR_NOT_SAME_DEVICE}},
     kNotReplaceable, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED}, {"MoveFileExW", 2, ERROR_ACCESS_DENIED}}, 75,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace",
     {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED},
      {"MoveFileExW", 2, ERROR_ACCESS_DENIED},
      {"CreateFileW", 1, ERROR_SHARING_VIOLATION}},
     70, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_SHARING_VIOLATION}, {"MoveFileExW", 2, ERROR_SHARING_VIOLATION}}, 70,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_WRITE_PROTECT}, {"MoveFileExW", 2, ERROR_WRITE_PROTECT}}, 70,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_PATH_NOT_FOUND}, {"MoveFileExW", 2, ERROR_PATH_NOT_FOUND}}, 76,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_DISK_FULL}, {"MoveFileExW", 2, ERROR_DISK_FULL}}, 61,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_GEN_FAILURE}, {"MoveFileExW", 2, ERROR_GEN_FAILURE}}, 57,
     ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED}, {"MoveFileExW", 1, ERROR_ACCESS_DENIED}}, 0,
     "control.fle=new"},
    {"Replace", {{"ReplaceFileW", 1, ERROR_UNABLE_TO_REMOVE_REPLACED}, {"DeleteFileW", 1, ERROR_ACCESS_DENIED}}, 0,
     ".control.fle.ctlsync-#=old control.fle=new"},
    // The lock of the file, a byte of the file itself: taken at once, or
    // once the run that holds it lets go; a file system without locks, or a
    // file with no identity, goes without it. A file with no ID is known by
    // its final path.
    {"LockFile", {}, 0, "control.fle=old +lock"},
    {"LockFile", {{"LockFileEx", 1, ERROR_LOCK_VIOLATION}}, 0, "control.fle=old +lock"},
    {"LockFile", {{"LockFileEx", 1, ERROR_IO_PENDING}}, 0, "control.fle=old +lock"},
    {"LockFile", {{"LockFileEx", 1, ERROR_LOCK_VIOLATION}, {"LockFileEx", 2, ERROR_NOT_SUPPORTED}}, 0,
     "control.fle=old"},
    {"LockFile", {{"LockFileEx", 1, ERROR_NOT_SUPPORTED}}, 0, "control.fle=old"},
    {"LockFile", {{"LockFileEx", 1, ERROR_INVALID_FUNCTION}}, 0, "control.fle=old"},
    {"LockFile", {{"LockFileEx", 1, ERROR_LOCK_VIOLATION}, {"LockFileEx", 2, ERROR_NETNAME_DELETED}}, 57,
     "control.fle=old"},
    {"LockFile", {{"LockFileEx", 1, ERROR_GEN_FAILURE}}, 57, "control.fle=old"},
    {"LockFile", {{"GetFileInformationByHandleEx", 1, ERROR_INVALID_PARAMETER}}, 0, "control.fle=old +lock"},
    {"LockFile", {{"GetFileInformationByHandle", 1, ERROR_INVALID_FUNCTION}}, 0, "control.fle=old +lock"},
    {"LockFile",
     {{"GetFileInformationByHandle", 1, ERROR_INVALID_FUNCTION}, {"GetFinalPathNameByHandleW", 1, ERROR_INVALID_FUNCTION}},
     0, "control.fle=old"},
    {"LockFile", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}}, 0, "control.fle=old"},
    {"LockFile", {{"GetFileType", 1, ERROR_INVALID_HANDLE}}, 0, "control.fle=old"},
    // A name that held no file for a moment (another run's replace, made of
    // two moves) is looked at again: the file it then holds is locked.
    {"LockFile", {{"CreateFileW", 2, ERROR_FILE_NOT_FOUND}, {"CreateFileW", 3, ERROR_FILE_NOT_FOUND}}, 0,
     "control.fle=old +lock"},
    {"LockFile without waiting", {}, 0, "control.fle=old +lock"},
    {"LockFile without waiting", {{"LockFileEx", 1, ERROR_LOCK_VIOLATION}}, kHeldElsewhere, "control.fle=old"},
    {"LockFile without waiting", {{"LockFileEx", 1, ERROR_NOT_SUPPORTED}}, 0, "control.fle=old"},
    // The finished new file moved to the name that says it is complete.
    {"MakeComplete", {}, 0, ".control.fle.ctlsync-complete=new control.fle=old"},
    {"MakeComplete", {{"MoveFileExW", 1, ERROR_ACCESS_DENIED}}, 75, ".control.fle.ctlsync-#=new control.fle=old"},
    // The complete copy beside a file; one that cannot be looked at is none.
    {"FindComplete", {}, 0, "found .control.fle.ctlsync-complete"},
    {"FindComplete", {{"GetFileAttributesW", 1, ERROR_ACCESS_DENIED}}, 0, "found "},
    // Two names of one file; a name whose identity cannot be had is another
    // file.
    {"SameFile", {}, 0, "same"},
    {"SameFile", {{"CreateFileW", 1, ERROR_ACCESS_DENIED}}, 0, "not the same"},
    {"SameFile", {{"GetFileInformationByHandle", 2, ERROR_INVALID_FUNCTION}}, 0, "not the same"},
    // The removal of a temporary file: a refusal leaves it, and nothing fails.
    {"Remove", {}, 0, "control.fle=old"},
    {"Remove", {{"DeleteFileW", 1, ERROR_ACCESS_DENIED}}, 0, ".control.fle.ctlsync-#= control.fle=old"},
};

}  // namespace

// Gives a view of the array above without copying it. The array lasts as long as the program, so
// the view may be kept.
std::span<const Scenario> SystemScenarios() { return kScenarios; }
// Several rows may name the same scenario with different faults. A row with empty braces plans
// none and shows what the primitive does when the system calls are left alone.
std::span<const Row> SystemRows() { return kRows; }
// In the rows above this error ends in the same number, 57, wherever the primitive fails with it,
// whichever system call met it. That makes it fit for a failure whose kind does not matter.
const int kAnyError = ERROR_GEN_FAILURE;
// Has to be spelled just as WriteFileStandIn asks for it, since faults are looked up by the name
// of the call. It is also the one call here whose fault can have an effect other than failing,
// kWritesHalf or kWritesNothing.
const std::string_view kWriteCall = "WriteFile";

}  // namespace ctlsync::faults
