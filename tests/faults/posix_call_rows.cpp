// The POSIX file primitives over their system calls made to fail: the
// system's own scenarios, its rows of primitive_calls_test.cpp and the hooks
// of the shared scenarios (primitive_calls.h).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/faults/primitive_calls.h"

namespace ctlsync::faults {

// The permission bits and extended attributes of a file, as "mode 640
// user.kept=yes".
std::string ProtectionOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode & 07777));
  std::string text = std::string("mode ") + mode;
  char names[1024];
  const ssize_t size = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[256];
    const ssize_t length = getxattr(path.c_str(), names + at, value, sizeof value);
    text += ' ';
    text += names + at;
    if (std::string_view(names + at).starts_with("user.") && length >= 0) {
      text += '=';
      text.append(value, static_cast<std::size_t>(length));
    }
  }
  return text;
}

// A model file a new file takes its protection from: mode 640 and a user
// attribute, under the usual mask.
void Protect(const std::string& path) {
  umask(022);
  EXPECT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(setxattr(path.c_str(), "user.kept", "yes", 3, 0), 0) << "no user attributes: " << std::strerror(errno);
}

std::string TargetFound(const program::TempDir& directory, const Held& held) {
  return Listing(directory) + " target " + held.target.path + (held.target.exists ? " exists" : "") +
         (held.target.replaceable ? "" : " not-replaceable") +
         (held.target.several_names ? " several-names" : "");
}

// A reserve keeps the size of the file.
std::string ReservedState(const program::TempDir& directory, const Held&) { return Listing(directory); }

namespace {

using enum CallEffect;

// The bytes of a POSIX access ACL that gives user 65534 read access beside
// the owner, the group and others (the format of system.posix_acl_access).
std::string AccessAclForUser65534() {
  std::string acl;
  const auto add = [&acl](std::uint32_t value, int bytes) {
    // Lowest byte first whatever the byte order of the machine, as the format asks: 65534 in 4
    // bytes becomes FE FF 00 00.
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  add(2, 4);  // version
  // The entries stand in rising order of tag, which the kernel insists on, and a named user (0x02)
  // needs the mask entry (0x10) beside it. With a mask present, the group digit of the file's mode
  // shows the mask, so permissions 6, 4 and 0 for owner, mask and others read as mode 640.
  const struct { std::uint16_t tag, permissions; std::uint32_t id; } entries[] = {
      {0x01, 6, 0xFFFFFFFF}, {0x02, 4, 65534}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& entry : entries) {
    // Field by field rather than as a copy of the struct, so that padding cannot get in. Each
    // entry takes 2 + 2 + 4 = 8 bytes, and the whole ACL 4 + 5 * 8 = 44.
    add(entry.tag, 2);
    add(entry.permissions, 2);
    add(entry.id, 4);
  }
  return acl;
}

void ProtectedModel(const program::TempDir& directory, SystemFiles& system, Held& held) {
  CreateTemporaryBeside(directory, system, held);
  Protect("control.fle");
}

// control.fle with "old", held by its lock: later calls on it go through
// what the lock found and its descriptor.
void HeldFile(const program::TempDir& directory, SystemFiles& system, Held& held) {
  directory.Write("control.fle", "old");
  EXPECT_EQ(system.LockFile("control.fle", LockWait::kNot, held.lock, held.holder), 0);
  EXPECT_NE(held.lock, nullptr);
}

// The same fault at each of `count` occurrences of `call` from `first` on.
std::vector<CallFault> EveryOne(std::string_view call, int first, int count, int error) {
  std::vector<CallFault> faults;
  for (int occurrence = first; occurrence < first + count; ++occurrence) faults.push_back({call, occurrence, error});
  return faults;
}

// What the probe found, as the rows show it.
std::string Probed(const program::TempDir& directory, const Held& held) {
  return Listing(directory) + " target " + held.target.path + (held.target.exists ? " exists" : "") +
         (held.target.replaceable ? "" : " not-replaceable") +
         (held.target.several_names ? " several-names" : "");
}

// The system's own scenarios; those both systems share are in
// primitive_scenarios.cpp.
const Scenario kScenarios[] = {
    {"ProbeTarget", std::nullopt,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held& held) { return system.ProbeTarget("control.fle", held.target); }, Probed},
    {"ProbeTarget of a file not there yet", std::nullopt, [](const program::TempDir&, SystemFiles&, Held&) {},
     [](SystemFiles& system, Held& held) { return system.ProbeTarget("control.tmp", held.target); }, Probed},
    {"ProbeTarget of a file of two names", std::nullopt,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       directory.Write("control.fle", "old");
       EXPECT_EQ(link("control.fle", "other.fle"), 0);
     },
     [](SystemFiles& system, Held& held) { return system.ProbeTarget("control.fle", held.target); }, Probed},
    {"OpenTarget through a link", Primitive::kOpenTarget,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       directory.Write("control.fle", "old");
       EXPECT_EQ(symlink("control.fle", "link.fle"), 0);
     },
     [](SystemFiles& system, Held& held) { return system.OpenTarget("link.fle", held.target, held.file); },
     [](const program::TempDir& directory, const Held& held) {
       return Listing(directory) + " target " + held.target.path + (held.target.exists ? " exists" : "");
     }},
    {"OpenTarget through a link to a directory", Primitive::kOpenTarget,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       EXPECT_EQ(mkdir("sub", 0755), 0);
       directory.Write("sub/control.fle", "old");
       EXPECT_EQ(symlink("sub", "files.lnk"), 0);
     },
     [](SystemFiles& system, Held& held) { return system.OpenTarget("files.lnk/control.fle", held.target, held.file); },
     [](const program::TempDir& directory, const Held& held) {
       return Listing(directory) + " target " + held.target.path + (held.target.exists ? " exists" : "");
     }},
    {"OpenForReading through a link", Primitive::kOpenForReading,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       directory.Write("control.fle", "old");
       EXPECT_EQ(symlink("control.fle", "link.fle"), 0);
     },
     [](SystemFiles& system, Held& held) { return system.OpenForReading("link.fle", held.file); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
    {"OpenTarget of a loop of links", Primitive::kOpenTarget,
     [](const program::TempDir&, SystemFiles&, Held&) { EXPECT_EQ(symlink("loop.fle", "loop.fle"), 0); },
     [](SystemFiles& system, Held& held) { return system.OpenTarget("loop.fle", held.target, held.file); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
    {"TakeProtectionOf a replaced file with an ACL", Primitive::kTakeProtectionOf,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       umask(022);
       CreateTemporaryBeside(directory, system, held);
       const std::string acl = AccessAclForUser65534();
       EXPECT_EQ(setxattr("control.fle", "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
           << "no ACLs: " << std::strerror(errno);
     },
     [](SystemFiles&, Held& held) { return held.file->TakeProtectionOf("control.fle", true); },
     [](const program::TempDir&, const Held& held) { return ProtectionOf(held.path); }},
    {"TakeProtectionOf a model", Primitive::kTakeProtectionOf, ProtectedModel,
     [](SystemFiles&, Held& held) { return held.file->TakeProtectionOf("control.fle", false); },
     [](const program::TempDir&, const Held& held) { return ProtectionOf(held.path); }},
    {"TakeProtectionOf no model", Primitive::kTakeProtectionOf, ProtectedModel,
     [](SystemFiles&, Held& held) { return held.file->TakeProtectionOf("", false); },
     [](const program::TempDir&, const Held& held) { return ProtectionOf(held.path); }},
    {"SyncDirectoryOf", Primitive::kSyncDirectoryOf,
     [](const program::TempDir& directory, SystemFiles&, Held&) { directory.Write("control.fle", "old"); },
     [](SystemFiles& system, Held&) { return system.SyncDirectoryOf("control.fle"); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
    {"OpenForReading of a file held", Primitive::kOpenForReading, HeldFile,
     [](SystemFiles& system, Held& held) { return system.OpenForReading("control.fle", held.file); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
    {"TakeProtectionOf a file held", Primitive::kTakeProtectionOf,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       ProtectedModel(directory, system, held);
       EXPECT_EQ(system.LockFile("control.fle", LockWait::kNot, held.lock, held.holder), 0);
     },
     [](SystemFiles&, Held& held) { return held.file->TakeProtectionOf("control.fle", true); },
     [](const program::TempDir&, const Held& held) { return ProtectionOf(held.path); }},
    {"ProbeTarget of a file held", std::nullopt, HeldFile,
     [](SystemFiles& system, Held& held) { return system.ProbeTarget("control.fle", held.target); }, Probed},
    {"SyncDirectoryOf in a directory", Primitive::kSyncDirectoryOf,
     [](const program::TempDir& directory, SystemFiles&, Held&) {
       EXPECT_EQ(mkdir("sub", 0755), 0);
       directory.Write("sub/control.fle", "old");
     },
     [](SystemFiles& system, Held&) { return system.SyncDirectoryOf("sub/control.fle"); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
    {"Remove in a directory", std::nullopt,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       EXPECT_EQ(mkdir("sub", 0755), 0);
       directory.Write("sub/control.fle", "old");
       EXPECT_EQ(system.CreateBeside("sub/control.fle", held.file, held.path), 0);
       held.file.reset();
     },
     [](SystemFiles& system, Held& held) {
       system.Remove(held.path);
       return 0;
     },
     [](const program::TempDir& directory, const Held& held) {
       return Listing(directory) + (access(held.path.c_str(), F_OK) == 0 ? " temporary left" : "");
     }},
    {"Replace in a directory", Primitive::kReplace,
     [](const program::TempDir& directory, SystemFiles& system, Held& held) {
       EXPECT_EQ(mkdir("sub", 0755), 0);
       directory.Write("sub/control.fle", "old");
       EXPECT_EQ(system.CreateBeside("sub/control.fle", held.file, held.path), 0);
       EXPECT_EQ(held.file->Write(std::string("new")), 0);
       EXPECT_EQ(held.file->Close(), 0);
     },
     [](SystemFiles& system, Held& held) { return system.Replace(held.path, "sub/control.fle"); },
     [](const program::TempDir& directory, const Held&) { return Listing(directory); }},
};

// The expected numbers are written out rather than taken from the core, so
// that a wrong entry in the errno mapping shows up.
const Row kRows[] = {
    // Names: a failing look at the exact name keeps it; a directory that
    // cannot be listed gives the name in lower case.
    {"ResolveName", {}, 0, "resolved CONTROL.FLE"},
    {"ResolveName", {{"fstatat", 1, EIO}}, 0, "resolved Control.Fle"},
    {"ResolveName", {{"fstatat", 1, ENOTDIR}}, 0, "resolved Control.Fle"},
    {"ResolveName", {{"openat", 1, EACCES}}, 0, "resolved control.fle"},
    {"ResolveName", {{"fdopendir", 1, ENOMEM}}, 0, "resolved control.fle"},
    {"ResolveName", {{"readdir", 1, EIO}}, 0, "resolved control.fle"},
    // Opening the file to be read.
    {"OpenForReading", {}, 0, "control.fle=old +file"},
    {"OpenForReading", {{"openat", 1, ENOENT}}, 53, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EACCES}}, 75, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EPERM}}, 75, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EISDIR}}, 75, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EAGAIN}}, 70, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EROFS}}, 70, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ETXTBSY}}, 70, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EBUSY}}, 70, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENOTDIR}}, 76, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENAMETOOLONG}}, 76, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EMFILE}}, 67, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENFILE}}, 67, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENOMEM}}, 7, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EIO}}, 57, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENXIO}}, 68, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENODEV}}, 68, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, ENOMEDIUM}}, 71, "control.fle=old"},
    {"OpenForReading", {{"openat", 1, EMEDIUMTYPE}}, 72, "control.fle=old"},
    {"OpenForReading", {{"fstat", 1, EIO}}, 75, "control.fle=old"},
    // The walk's look at the name before it is opened: its status, one call.
    {"OpenForReading", {{"fstatat", 1, ENOENT}}, 53, "control.fle=old"},
    {"OpenForReading", {{"fstatat", 1, EACCES}}, 75, "control.fle=old"},
    {"OpenForReading", {{"fstatat", 1, ENOTDIR}}, 76, "control.fle=old"},
    {"OpenForReading", {{"fstatat", 1, EIO}}, 57, "control.fle=old"},
    {"OpenForReading", {{"fstatat", 1, ENOMEM}}, 7, "control.fle=old"},
    // A link is followed by hand; a name that turned into one meanwhile is
    // walked again, once.
    {"OpenForReading", {{"openat", 1, ELOOP}}, 0, "control.fle=old +file"},
    {"OpenForReading", {{"openat", 1, ELOOP}, {"openat", 2, ELOOP}}, 75, "control.fle=old"},
    {"OpenForReading through a link", {}, 0, "control.fle=old link.fle-> +file"},
    {"OpenForReading through a link", {{"fstatat", 2, EIO}}, 57, "control.fle=old link.fle->"},
    {"OpenForReading through a link", {{"readlinkat", 1, EIO}}, 57, "control.fle=old link.fle->"},
    {"OpenForReading through a link", {{"fstatat", 3, ENOENT}}, 53, "control.fle=old link.fle->"},
    {"OpenForReading through a link", {{"openat", 1, ENOENT}}, 53, "control.fle=old link.fle->"},
    // A link at the end is read by its name; one that is no longer a link,
    // or no longer there, by then is looked at again.
    {"OpenForReading through a link", {{"readlinkat", 1, EINVAL}}, 0, "control.fle=old link.fle-> +file"},
    {"OpenForReading through a link", {{"readlinkat", 1, ENOENT}}, 0, "control.fle=old link.fle-> +file"},
    // A file held is read through a copy of its lock's descriptor.
    {"OpenForReading of a file held", {}, 0, "control.fle=old +file +lock"},
    {"OpenForReading of a file held", {{"fcntl", 1, EMFILE}}, 67, "control.fle=old +lock"},
    {"OpenForReading of a file held", {{"fcntl", 1, ENOMEM}}, 7, "control.fle=old +lock"},
    // Reading a block.
    {"Read", {}, 0, "read 512"},
    {"Read", {{"pread", 1, EINTR}}, 0, "read 512"},
    {"Read", {{"pread", 1, EIO}}, 57, "read 0"},
    {"Read", {{"pread", 1, EAGAIN}}, 70, "read 0"},
    {"Read", {{"pread", 1, ENXIO}}, 68, "read 0"},
    {"Read", {{"pread", 1, ENOMEDIUM}}, 71, "read 0"},
    // Finding and opening the file to be written.
    {"OpenTarget", {}, 0, "control.fle=old target control.fle exists +file"},
    {"OpenTarget", {{"fstatat", 1, ENOENT}}, 0, "control.fle=old target control.fle"},
    {"OpenTarget", {{"fstatat", 1, EIO}}, 57, "control.fle=old target control.fle"},
    {"OpenTarget", {{"fstatat", 1, EACCES}}, 75, "control.fle=old target control.fle"},
    {"OpenTarget", {{"fstatat", 1, ENOTDIR}}, 76, "control.fle=old target control.fle"},
    {"OpenTarget", {{"fstatat", 1, ENOMEM}}, 7, "control.fle=old target control.fle"},
    {"OpenTarget", {{"fstatat", 1, ENXIO}}, 68, "control.fle=old target control.fle"},
    {"OpenTarget", {{"statx", 1, EIO}}, 0, "control.fle=old target control.fle exists +file"},
    {"OpenTarget", {{"statx", 2, EIO}}, 0, "control.fle=old target control.fle exists +file"},
    {"OpenTarget", {{"openat", 1, EACCES}}, 75, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EPERM}}, 75, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EISDIR}}, 75, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EROFS}}, 70, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ETXTBSY}}, 70, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EBUSY}}, 70, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EAGAIN}}, 70, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENOENT}}, 76, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EMFILE}}, 67, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENFILE}}, 67, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENOSPC}}, 67, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENOMEM}}, 7, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EIO}}, 57, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENXIO}}, 68, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, ENOMEDIUM}}, 71, "control.fle=old target control.fle"},
    {"OpenTarget", {{"openat", 1, EMEDIUMTYPE}}, 72, "control.fle=old target control.fle"},
    // A link put in the target's place since it was followed.
    {"OpenTarget", {{"openat", 1, ELOOP}}, 75, "control.fle=old target control.fle"},
    {"OpenTarget through a link", {}, 0, "control.fle=old link.fle-> target control.fle exists +file"},
    {"OpenTarget through a link", {{"fstatat", 2, EIO}}, 57, "control.fle=old link.fle-> target link.fle"},
    {"OpenTarget through a link", {{"readlinkat", 1, EIO}}, 57, "control.fle=old link.fle-> target link.fle"},
    {"OpenTarget through a link", {{"readlinkat", 1, EACCES}}, 75, "control.fle=old link.fle-> target link.fle"},
    {"OpenTarget through a link", {{"readlinkat", 1, ENOMEM}}, 7, "control.fle=old link.fle-> target link.fle"},
    {"OpenTarget through a link", {{"fstatat", 3, EIO}}, 57, "control.fle=old link.fle-> target link.fle"},
    {"OpenTarget through a link", {{"fstatat", 3, ENOENT}}, 0, "control.fle=old link.fle-> target control.fle"},
    // A link to a directory on the way is followed as one at the end is.
    {"OpenTarget through a link to a directory", {}, 0, "files.lnk-> sub/ target sub/control.fle exists +file"},
    {"OpenTarget through a link to a directory", {{"readlinkat", 1, EIO}}, 57,
     "files.lnk-> sub/ target files.lnk/control.fle"},
    {"OpenTarget through a link to a directory", {{"openat", 2, ENOTDIR}}, 76,
     "files.lnk-> sub/ target files.lnk/control.fle"},
    {"OpenTarget of a loop of links", {}, 75, "loop.fle->"},
    {"OpenTarget of a file of two names", {}, 0,
     "control.fle=old other.fle=old target control.fle exists several-names +file"},
    // The check's probe of the file to be written: the access rules of the
    // directory, then of the file, its flags, and whether the run would
    // replace it; nothing is opened but the walk's looks.
    {"ProbeTarget", {}, 0, "control.fle=old target control.fle exists"},
    {"ProbeTarget", {{"faccessat", 2, EACCES}}, 75, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"faccessat", 2, EPERM}}, 75, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"faccessat", 2, EROFS}}, 70, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"faccessat", 2, ETXTBSY}}, 70, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"faccessat", 2, EIO}}, 57, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"faccessat", 1, EACCES}}, 0, "control.fle=old target control.fle exists not-replaceable"},
    {"ProbeTarget", {{"faccessat", 1, EPERM}}, 0, "control.fle=old target control.fle exists not-replaceable"},
    {"ProbeTarget", {{"faccessat", 1, EIO}}, 57, "control.fle=old target control.fle exists"},
    {"ProbeTarget", {{"statx", 1, EIO}}, 57, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"statx", 2, EIO}}, 57, "control.fle=old target control.fle exists"},
    {"ProbeTarget", {{"statx", 2, ENOMEM}}, 7, "control.fle=old target control.fle exists"},
    {"ProbeTarget", {{"fstatat", 1, EACCES}}, 75, "control.fle=old target control.fle"},
    {"ProbeTarget", {{"fstatat", 1, ENOENT}}, 0, "control.fle=old target control.fle"},
    {"ProbeTarget of a file not there yet", {}, 0, " target control.tmp"},
    {"ProbeTarget of a file not there yet", {{"faccessat", 1, EACCES}}, 75, " target control.tmp"},
    {"ProbeTarget of a file not there yet", {{"faccessat", 1, EROFS}}, 70, " target control.tmp"},
    // A file held: its flags through its lock's descriptor.
    {"ProbeTarget of a file held", {}, 0, "control.fle=old target control.fle exists +lock"},
    {"ProbeTarget of a file held", {{"statx", 1, EIO}}, 57, "control.fle=old target control.fle +lock"},
    {"ProbeTarget of a file held", {{"faccessat", 2, EACCES}}, 75, "control.fle=old target control.fle +lock"},
    {"ProbeTarget of a file of two names", {}, 0,
     "control.fle=old other.fle=old target control.fle exists several-names"},
    // Creating the new file beside the target. A directory that takes no new
    // entry has its files written in place; a name taken is tried again.
    {"CreateBeside", {}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"openat", 1, EEXIST}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", {{"getrandom", 1, EAGAIN}}, 0, ".control.fle.ctlsync-#= control.fle=old +file"},
    {"CreateBeside", EveryOne("openat", 1, 100, EEXIST), 67, "control.fle=old"},
    // The walk to the target's directory.
    {"CreateBeside", {{"fstatat", 1, EIO}}, 57, "control.fle=old"},
    {"CreateBeside", {{"fstatat", 1, EACCES}}, 75, "control.fle=old"},
    {"CreateBeside", {{"fstatat", 1, ENOTDIR}}, 76, "control.fle=old"},
    // Whether its entries can be removed again.
    {"CreateBeside", {{"statx", 1, EIO}}, 57, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EACCES}}, kNoNewEntry, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EPERM}}, kNoNewEntry, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENOSPC}}, 67, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EDQUOT}}, 67, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EMFILE}}, 67, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENFILE}}, 67, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EROFS}}, 70, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, EIO}}, 57, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENOMEM}}, 7, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENAMETOOLONG}}, 76, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENOENT}}, 76, "control.fle=old"},
    {"CreateBeside", {{"openat", 1, ENOMEDIUM}}, 71, "control.fle=old"},
    // Writing: a short write goes on with the rest; a write that takes
    // nothing is a full disk.
    {"Write", {}, 0, "wrote 100"},
    {"Write", {{"write", 1, EINTR}}, 0, "wrote 100"},
    {"Write", {{"write", 1, 0, kWritesHalf}}, 0, "wrote 100"},
    {"Write", {{"write", 1, EINTR}, {"write", 2, 0, kWritesHalf}}, 0, "wrote 100"},
    {"Write", {{"write", 1, 0, kWritesNothing}}, 61, "wrote 0"},
    {"Write", {{"write", 1, 0, kWritesHalf}, {"write", 2, ENOSPC}}, 61, "wrote 50"},
    {"Write", {{"write", 1, 0, kWritesHalf}, {"write", 2, 0, kWritesNothing}}, 61, "wrote 50"},
    {"Write", {{"write", 1, ENOSPC}}, 61, "wrote 0"},
    {"Write", {{"write", 1, EDQUOT}}, 61, "wrote 0"},
    {"Write", {{"write", 1, EFBIG}}, 61, "wrote 0"},
    {"Write", {{"write", 1, EIO}}, 57, "wrote 0"},
    {"Write", {{"write", 1, EAGAIN}}, 70, "wrote 0"},
    {"Write", {{"write", 1, ENOMEDIUM}}, 71, "wrote 0"},
    // Cutting, making durable and closing.
    {"Cut", {}, 0, "control.fle="},
    {"Cut", {{"ftruncate", 1, EIO}}, 57, "control.fle=old"},
    {"Cut", {{"ftruncate", 1, EPERM}}, 75, "control.fle=old"},
    {"Cut", {{"lseek", 1, EIO}}, 57, "control.fle=old"},
    {"Cut behind the new bytes", {}, 0, "control.fle=new"},
    {"Cut behind the new bytes", {{"ftruncate", 1, EIO}}, 57, "control.fle=new content"},
    // The room for the new bytes, made sure of before the old ones give way:
    // a file system that cannot reserve refuses, unless the file holds that
    // many bytes already.
    {"Reserve", {}, 0, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, EINTR}}, 0, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, ENOSPC}}, 61, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, EDQUOT}}, 61, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, EFBIG}}, 61, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, EIO}}, 57, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, EOPNOTSUPP}}, 75, "control.fle=old"},
    {"Reserve", {{"fallocate", 1, ENOSYS}}, 75, "control.fle=old"},
    {"Reserve", {{"fstat", 1, EIO}}, 57, "control.fle=old"},
    {"Reserve no more than the file holds", {{"fallocate", 1, EOPNOTSUPP}}, 0, "control.fle=old"},
    {"Reserve no more than the file holds", {{"fallocate", 1, EOPNOTSUPP}, {"fstat", 1, EIO}}, 57,
     "control.fle=old"},
    {"Sync", {}, 0, "control.fle=old"},
    {"Sync", {{"fsync", 1, EIO}}, 57, "control.fle=old"},
    {"Sync", {{"fsync", 1, ENOSPC}}, 61, "control.fle=old"},
    {"Sync", {{"fsync", 1, EDQUOT}}, 61, "control.fle=old"},
    {"Sync", {{"fsync", 1, EINVAL}}, 0, "control.fle=old"},  // a file system without fsync
    {"Sync", {{"fsync", 1, EROFS}}, 0, "control.fle=old"},
    {"Close", {}, 0, "control.fle=old"},
    {"Close", {{"close", 1, EIO}}, 57, "control.fle=old"},
    {"Close", {{"close", 1, ENOSPC}}, 61, "control.fle=old"},
    {"Close", {{"close", 1, EDQUOT}}, 61, "control.fle=old"},
    {"Close", {{"close", 1, EINTR}}, 0, "control.fle=old"},
    // The protection of the replaced file: owner and group where allowed,
    // the attributes, then the mode; an attribute that may not be set is
    // left out, but not the access ACL.
    {"TakeProtectionOf a replaced file", {}, 0, "mode 640 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"fchown", 1, EPERM}}, 0, "mode 640 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"fchown", 0, EPERM}}, 0, "mode 640 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"fstatat", 1, ENOENT}}, 0, "mode 644"},
    {"TakeProtectionOf a replaced file", {{"fstatat", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fstatat", 1, EACCES}}, 75, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fstatat", 1, EPERM}}, 75, "mode 600"},
    // Its attributes are read through a descriptor of its own, for writing
    // where it may not be read.
    {"TakeProtectionOf a replaced file", {{"openat", 1, EACCES}}, 0, "mode 640 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"openat", 1, EACCES}, {"openat", 2, EACCES}}, 75, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"openat", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fstat", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fchmod", 1, EPERM}}, 75, "mode 600 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"fchmod", 1, EIO}}, 57, "mode 600 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"flistxattr", 1, ENOTSUP}}, 0, "mode 640"},
    {"TakeProtectionOf a replaced file", {{"flistxattr", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"flistxattr", 2, ERANGE}}, 0, "mode 640 user.kept=yes"},
    {"TakeProtectionOf a replaced file", {{"fremovexattr", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fgetxattr", 1, ENODATA}}, 0, "mode 640"},
    {"TakeProtectionOf a replaced file", {{"fgetxattr", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fsetxattr", 1, EPERM}}, 0, "mode 640"},
    {"TakeProtectionOf a replaced file", {{"fsetxattr", 1, ENOTSUP}}, 0, "mode 640"},
    {"TakeProtectionOf a replaced file", {{"fsetxattr", 1, EIO}}, 57, "mode 600"},
    {"TakeProtectionOf a replaced file", {{"fsetxattr", 1, ENOSPC}}, 61, "mode 600"},
    {"TakeProtectionOf a replaced file with an ACL", {}, 0, "mode 640 system.posix_acl_access"},
    {"TakeProtectionOf a replaced file with an ACL", {{"fsetxattr", 1, EPERM}}, 75, "mode 600"},
    {"TakeProtectionOf a replaced file with an ACL", {{"fsetxattr", 1, ENOTSUP}}, 75, "mode 600"},
    // A file held gives its protection through its lock's descriptor.
    {"TakeProtectionOf a file held", {}, 0, "mode 640 user.kept=yes +lock"},
    {"TakeProtectionOf a file held", {{"fstat", 1, EIO}}, 57, "mode 600 +lock"},
    {"TakeProtectionOf a file held", {{"flistxattr", 1, EIO}}, 57, "mode 600 +lock"},
    {"TakeProtectionOf a model", {}, 0, "mode 640"},
    {"TakeProtectionOf a model", {{"fchown", 1, EPERM}}, 0, "mode 640"},
    {"TakeProtectionOf no model", {}, 0, "mode 644"},
    {"TakeProtectionOf no model", {{"fchmod", 1, EIO}}, 57, "mode 600"},
    // The rename over the target. One that cannot replace it is copied over
    // it instead; the new file stays for that.
    {"Replace", {}, 0, "control.fle=new"},
    {"Replace", {{"renameat", 1, EXDEV}}, kNotReplaceable, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EBUSY}}, kNotReplaceable, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EPERM}}, kNotReplaceable, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EACCES}}, kNotReplaceable, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EROFS}}, 70, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EIO}}, 57, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, ENOENT}}, 76, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, ENOSPC}}, 61, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EDQUOT}}, 61, ".control.fle.ctlsync-#=new control.fle=old"},
    {"Replace", {{"renameat", 1, EISDIR}}, 75, ".control.fle.ctlsync-#=new control.fle=old"},
    // The walk to the target's directory; the target itself is not looked at.
    {"Replace in a directory", {}, 0, "sub/"},
    {"Replace in a directory", {{"openat", 1, EIO}}, 57, "sub/"},
    {"Replace in a directory", {{"openat", 1, ENOTDIR}}, 76, "sub/"},
    // The directory made durable: one that cannot be opened is left alone.
    {"SyncDirectoryOf", {}, 0, "control.fle=old"},
    {"SyncDirectoryOf", {{"openat", 1, EACCES}}, 0, "control.fle=old"},
    {"SyncDirectoryOf in a directory", {}, 0, "sub/"},
    {"SyncDirectoryOf in a directory", {{"openat", 1, EIO}}, 0, "sub/"},
    {"SyncDirectoryOf in a directory", {{"openat", 2, EACCES}}, 0, "sub/"},
    {"SyncDirectoryOf", {{"fsync", 1, EIO}}, 57, "control.fle=old"},
    {"SyncDirectoryOf", {{"fsync", 1, ENOSPC}}, 61, "control.fle=old"},
    {"SyncDirectoryOf", {{"fsync", 1, EINVAL}}, 0, "control.fle=old"},
    // The lock of the file itself: where there is none to be had, the run
    // goes on without it; a file that another run put in the name's place
    // while this one waited is looked at again.
    {"LockFile", {}, 0, "control.fle=old +lock"},
    {"LockFile", {{"flock", 1, EINTR}}, 0, "control.fle=old +lock"},
    {"LockFile", {{"fstatat", 2, ENOENT}}, 0, "control.fle=old +lock"},
    {"LockFile", {{"openat", 1, EACCES}}, 0, "control.fle=old"},
    {"LockFile", {{"fstatat", 1, EIO}}, 0, "control.fle=old"},
    {"LockFile", {{"fstat", 1, EIO}}, 0, "control.fle=old"},
    {"LockFile", {{"flock", 1, ENOLCK}}, 0, "control.fle=old"},
    {"LockFile", {{"flock", 1, EOPNOTSUPP}}, 0, "control.fle=old"},
    // Not waited for: a lock another run holds is told, not waited for.
    {"LockFile without waiting", {}, 0, "control.fle=old +lock"},
    {"LockFile without waiting", {{"flock", 1, EWOULDBLOCK}}, kHeldElsewhere, "control.fle=old"},
    {"LockFile without waiting", {{"flock", 1, ENOLCK}}, 0, "control.fle=old"},
    // The finished new file renamed to the name that says it is complete,
    // the directory made durable after it.
    {"MakeComplete", {}, 0, ".control.fle.ctlsync-complete=new control.fle=old"},
    {"MakeComplete", {{"renameat", 1, EACCES}}, 75, ".control.fle.ctlsync-#=new control.fle=old"},
    {"MakeComplete", {{"renameat", 1, ENOSPC}}, 61, ".control.fle.ctlsync-#=new control.fle=old"},
    {"MakeComplete", {{"fsync", 1, EIO}}, 57, ".control.fle.ctlsync-complete=new control.fle=old"},
    // The complete copy beside a file; one that cannot be looked at is none.
    {"FindComplete", {}, 0, "found .control.fle.ctlsync-complete"},
    {"FindComplete", {{"fstatat", 2, EIO}}, 0, "found "},
    {"FindComplete", {{"fstatat", 2, ENOENT}}, 0, "found "},
    // Two names of one file; a name that cannot be looked at is another file.
    {"SameFile", {}, 0, "same"},
    {"SameFile", {{"fstatat", 1, EIO}}, 0, "not the same"},
    {"SameFile", {{"fstatat", 2, EACCES}}, 0, "not the same"},
    // The removal of a temporary file: a refusal leaves it, and nothing fails.
    {"Remove", {}, 0, "control.fle=old"},
    {"Remove", {{"unlinkat", 1, EIO}}, 0, ".control.fle.ctlsync-#= control.fle=old"},
    // The walk to its directory; the file itself is not looked at first.
    {"Remove in a directory", {}, 0, "sub/"},
    {"Remove in a directory", {{"openat", 1, EIO}}, 0, "sub/ temporary left"},
    {"Remove in a directory", {{"unlinkat", 1, EIO}}, 0, "sub/ temporary left"},
};

}  // namespace

// The span refers to an array that lives as long as the program, so callers may keep it, and names
// and texts in it, without a copy.
std::span<const Scenario> SystemScenarios() { return kScenarios; }
// In a fault the number says which call of that name fails; 0 is used where the fault has to last,
// as for EEXIST in CreateBeside, where a single one is overcome by another try. Example: a first
// write that takes half and a second that gives ENOSPC leave 100 / 2 = 50 bytes, so the row
// expects 61 and "wrote 50". The expected number depends on the primitive as well as on the error:
// ENOENT is 53 in OpenForReading but 76 in OpenTarget, and ENOSPC is 67 on opening but 61 on
// writing.
std::span<const Row> SystemRows() { return kRows; }
// A const at namespace scope is local to its file unless it was declared extern before, so this
// one and the next rely on such a declaration to be seen by other files.
const int kAnyError = EIO;
const std::string_view kWriteCall = "write";

}  // namespace ctlsync::faults
