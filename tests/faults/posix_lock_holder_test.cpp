// The holder of a lock, as a run names it before it waits, while other
// processes take and let go of locks all the time (a machine where many
// runs and other programs lock files). /proc/locks comes a page at a time,
// and a lock let go between two pages moves the lines after it: one
// reading alone now and then passes over the holder's line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/system_files.h"
#include "tests/temp_dir.h"

namespace ctlsync::faults {
namespace {

// Takes and lets go of whole-file locks on `count` files of its own in
// `directory`, over and over, until `stop`.
void ChurnLocks(const program::TempDir& directory, int worker, int count,
                const std::atomic<bool>& stop) {
  std::vector<int> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = "churn-" + std::to_string(worker) + "-" + std::to_string(i);
    directory.Write(name, "");
    files.push_back(open(directory.Path(name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  while (!stop.load()) {
    for (const int file : files) flock(file, LOCK_EX);
    for (const int file : files) flock(file, LOCK_UN);
  }
  for (const int file : files) close(file);
}

TEST(LockHolder, IsNamedWhileOtherLocksComeAndGo) {
  program::TempDir directory;
  directory.Write("control.fle", "A RECORD\r\n");
  const std::string path = directory.Path("control.fle");
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool locked = held >= 0 && flock(held, LOCK_EX) == 0;
  std::atomic<bool> stop = !locked;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker)
    workers.emplace_back(ChurnLocks, std::cref(directory), worker, 40, std::cref(stop));
  int unnamed = 0;
  int not_refused = 0;
  constexpr int kTries = 3000;
  for (int i = 0; locked && i < kTries; ++i) {
    std::unique_ptr<FileLock> lock;
    LockHolder holder;
    if (TheSystemFiles().LockFile(path, LockWait::kNot, lock, holder) != kHeldElsewhere)
      ++not_refused;
    else if (holder.process != getpid())
      ++unnamed;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
  if (held >= 0) close(held);
  ASSERT_TRUE(locked);
  EXPECT_EQ(not_refused, 0) << "a lock held elsewhere was not refused";
  EXPECT_EQ(unnamed, 0) << "the holder went unnamed in " << unnamed << " of " << kTries << " tries";
}

}  // namespace
}  // namespace ctlsync::faults
