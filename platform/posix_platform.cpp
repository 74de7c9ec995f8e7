// The POSIX platform as a whole: what the process sets up at its start, and
// the platform made of the files, the console and the environment.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_platform.h"
#include "services/platform.h"
#include "services/system_files.h"

namespace ctlsync {

namespace posix {

namespace {

// Descriptors 0, 1 and 2 that the process was started without are opened
// on /dev/null, so that no file the run opens takes their place and gets the
// run's output. Where there is no /dev/null, an end of a pipe of its own
// stands in: input at its end, output refused.
void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open, so each open takes exactly this descriptor.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == fd) continue;
    int ends[2];
    if (pipe(ends) != 0) continue;
    const int kept = fd == STDIN_FILENO ? ends[0] : ends[1];
    const int other = fd == STDIN_FILENO ? ends[1] : ends[0];
    if (kept != fd) dup2(kept, fd);  // over the other end, which took fd
    close(kept != fd ? kept : other);
  }
}

// What the process sets up before its platform opens anything.
struct ProcessStart {
  ProcessStart() {
    OpenMissingStandardDescriptors();
    InstallSignalHandlers();
  }
};

// The system's platform, made once, the process start first: the standard
// descriptors are there before the first file is opened, and the signal
// handlers before the first file is written.
struct PosixPlatform {
  ProcessStart start;
  SystemFiles& files = TheFiles();
  ReplacingFileSystem file_system{files};
  Console& console = TheConsole();
  Environment& environment = TheEnvironment();
};

PosixPlatform& ThePosixPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace

}  // namespace posix

Platform SystemPlatform() {
  posix::PosixPlatform& platform = posix::ThePosixPlatform();
  return {platform.file_system, platform.console, platform.environment};
}

SystemFiles& TheSystemFiles() { return posix::ThePosixPlatform().files; }

}  // namespace ctlsync
