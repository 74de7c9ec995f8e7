#include "platform/posix_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix_system_calls.h"

namespace ctlsync::posix {

namespace {

PosixSystemCalls& Calls() { return ThePosixSystemCalls(); }

// The most links one walk follows, as the kernel's own limit.
constexpr int kMostLinks = 40;

std::string Joined(const std::string& directory, std::string_view name) {
  std::string joined = directory;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Puts the components of `path` on `pending`, the first on top; empty ones
// and "." name the directory they are in and are left out.
void PushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> components;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, slash - at);
    if (!component.empty() && component != ".") components.emplace_back(component);
    at = slash + 1;
  }
  pending.insert(pending.end(), components.rbegin(), components.rend());
}

// The rule for shared directories: in a sticky, world-writable directory
// only a link of this user's own or of the directory's owner is followed.
// The kernel keeps it only when fs.protected_symlinks says so, and never for
// links followed by hand.
bool MayFollow(uid_t link_owner, const struct stat& directory) {
  if (link_owner == geteuid()) return true;
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  return (directory.st_mode & kShared) != kShared || directory.st_uid == link_owner;
}

// The place of a last component not there, or not looked at: its
// directory and name.
int Named(Descriptor directory, const std::string& text, const std::string& component, Place& place) {
  place.directory = std::move(directory);
  place.name = component;
  place.path = Joined(text, component);
  return 0;
}

int OpenRoot(Descriptor& directory) {
  const int fd = Calls().openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  directory = Descriptor(fd);
  return 0;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) Calls().close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) Calls().close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Walk(const std::string& path, LastLink last, Place& place) {
  place = Place{};
  if (path.empty()) return ENOENT;
  Descriptor directory;  // where the next component is looked up
  std::string text;      // the path to it
  if (path.front() == '/') {
    if (const int error = OpenRoot(directory); error != 0) return error;
    text.assign(1, '/');  // not = "/": GCC 12 at -O3 warns of an overlapping copy
  }
  std::vector<std::string> pending;
  PushComponents(path, pending);
  int links = 0;
  bool reached_last = false;  // the path's own last component looked at
  while (!pending.empty()) {
    const std::string component = std::move(pending.back());
    pending.pop_back();
    const bool is_last = pending.empty();
    if (is_last && last == LastLink::kNotLookedAt)
      return Named(std::move(directory), text, component, place);
    // The last entry is looked at by its status alone, one call; a
    // directory on the way is opened as a path, so that the next one is
    // looked up in the very directory looked at.
    struct stat status {};
    Descriptor entry;
    if (is_last) {
      if (Calls().fstatat(directory.At(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return errno;
        return Named(std::move(directory), text, component, place);
      }
      if (!reached_last) place.last_is_link = S_ISLNK(status.st_mode);
      reached_last = true;
    } else {
      const int fd = Calls().openat(directory.At(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return errno;
      entry = Descriptor(fd);
      if (Calls().fstat(fd, &status) != 0) return errno;
    }
    if (S_ISLNK(status.st_mode) && (!is_last || last == LastLink::kFollowed)) {
      if (++links > kMostLinks) return ELOOP;
      struct stat holder {};
      if (Calls().fstatat(directory.At(), "", &holder, AT_EMPTY_PATH) != 0) return errno;
      if (!MayFollow(status.st_uid, holder)) return EACCES;
      char target[PATH_MAX];
      // A link at the end is read by its name: where the rule refuses some
      // links, only the link's owner, the directory's owner or root can
      // have put another entry in its place since it was looked at, and
      // none of them is one the rule guards against. An entry that is no
      // longer a link, or no longer there, is looked at again.
      const ssize_t length =
          is_last ? Calls().readlinkat(directory.At(), component.c_str(), target, sizeof target)
                  : Calls().readlinkat(entry.At(), "", target, sizeof target);
      if (length < 0 && is_last && (errno == EINVAL || errno == ENOENT)) {
        pending.push_back(component);
        continue;
      }
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) == sizeof target) return ENAMETOOLONG;
      const std::string_view points_to(target, static_cast<std::size_t>(length));
      if (points_to.empty()) return ENOENT;
      if (points_to.front() == '/') {
        if (const int error = OpenRoot(directory); error != 0) return error;
        text.assign(1, '/');
      }
      PushComponents(points_to, pending);
      continue;
    }
    if (is_last) {
      place.directory = std::move(directory);
      place.name = component;
      place.path = Joined(text, component);
      place.exists = true;
      place.status = status;
      return 0;
    }
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    directory = std::move(entry);
    text = Joined(text, component);
  }
  // The path names a directory itself ("/", ".", "sub/.."): it is the entry
  // "." of itself.
  if (Calls().fstatat(directory.At(), "", &place.status, AT_EMPTY_PATH) != 0) return errno;
  place.directory = std::move(directory);
  place.name.assign(1, '.');
  place.path = text.empty() ? "." : text;
  place.exists = true;
  return 0;
}

}  // namespace ctlsync::posix
