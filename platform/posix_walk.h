// Names resolved as the kernel's own rule for shared directories would
// resolve them: one component at a time from the current directory, each
// symbolic link met on the way or at the end followed by hand and only
// where that rule allows it, so that the file primitives open, create and
// rename relative to the directory a file was found in, and no later call
// resolves the path again through a link.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace ctlsync::posix {

// A descriptor owned, closed through the table of system calls; none stands
// for the current directory, which a run never changes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // The descriptor for the *at calls: AT_FDCWD for none.
  int At() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

 private:
  int fd_ = -1;
};

// Where a path leads.
struct Place {
  Descriptor directory;  // opened as a path only (O_PATH), never through a link
  std::string name;      // the entry's name in it
  // The path through the links, from the current directory: relative when
  // the name and the links were; walked again, it leads to the same place.
  std::string path;
  bool exists = false;
  struct stat status {};  // the entry's, when it exists
  // The path's own last component is a link, whether or not the walk could
  // follow it to an end: the entry the path names exists.
  bool last_is_link = false;
};

// Whether the walk follows a link that the last component names, stops at
// it, as lstat does, or does not look at the last entry at all: for a call
// that acts on the entry by its name in its directory (a rename over it, its
// removal, the directory's sync), whatever it is.
enum class LastLink { kFollowed, kKept, kNotLookedAt };

// Walks `path`. A link that the rule for shared directories refuses (in a
// sticky, world-writable directory, one owned by neither this user nor the
// directory's owner) gives EACCES, wherever the walk meets it; the
// fortieth link ELOOP. A last component that does not exist gives 0 with
// `exists` false; a directory on the way that does not, ENOENT. Otherwise
// 0 or the errno of the call that failed. With kNotLookedAt, `exists` is
// false and `status` empty: the last entry was not looked at.
int Walk(const std::string& path, LastLink last, Place& place);

}  // namespace ctlsync::posix
