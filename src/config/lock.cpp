#include "config/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.hpp"
#include "core/format.hpp"

namespace tq::config {
namespace {

// The owner's ID as it stands in the lock file now; 0 while it is being
// written, or when it names a process that is gone (a file left by a killed
// owner whose successor has not yet written its own).
pid_t currentOwner(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  pid_t pid = ParseLockOwner(std::string_view(buf, size_t(n)));
  if (pid <= 0) return 0;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

// True when the descriptor is still the file at the path: a lock file that
// was removed or replaced meanwhile locks nothing anybody else will see.
bool stillInPlace(int fd, const std::string& path) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

}  // namespace

pid_t ParseLockOwner(std::string_view text) {
  int64_t pid = 0;
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && pid < (int64_t{1} << 31)) {
    pid = pid * 10 + (text[i] - '0');
    ++i;
  }
  // Only a whole line counts: a half-written ID is no ID.
  if (i == 0 || i >= text.size() || text[i] != '\n' || pid >= (int64_t{1} << 31)) return 0;
  return pid_t(pid);
}

DataDirLock::~DataDirLock() {
  // The ID goes first, so nobody reads this process as the owner once the
  // kernel has dropped the lock; the file itself stays (removing it would
  // race with a program that has just opened it).
  [[maybe_unused]] int rc = ::ftruncate(fd_, 0);
  ::close(fd_);
}

Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& dataDir, std::chrono::milliseconds ownerPidWait) {
  if (auto st = MkdirPrivate(dataDir); !st) return Fail(st.error());
  const std::string path = JoinPath(dataDir, kLockFileName);
  const auto giveUp = std::chrono::steady_clock::now() + ownerPidWait;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
      int err = errno;
      if (err == ELOOP) return Fail(RefuseSymlink(path).error());
      return Failf("open %s: %s", path, ErrnoText(err));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!stillInPlace(fd, path)) {
        ::close(fd);
        continue;
      }
      // Written over the old text and then cut to length, so the file never
      // reads empty while this process owns it.
      std::string line = Sprintf("%d\n", int64_t(::getpid()));
      if (::pwrite(fd, line.data(), line.size(), 0) != ssize_t(line.size()) || ::ftruncate(fd, off_t(line.size())) != 0) {
        int err = errno;
        ::close(fd);
        return Failf("write %s: %s", path, ErrnoText(err));
      }
      ::fchmod(fd, 0600);
      return std::unique_ptr<DataDirLock>(new DataDirLock(fd, path));
    }
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return Failf("lock %s: %s", path, ErrnoText(err));
    }
    pid_t owner = currentOwner(fd);
    ::close(fd);
    if (owner > 0 || std::chrono::steady_clock::now() >= giveUp) {
      std::string who = owner > 0 ? Sprintf("process %d", int64_t(owner)) : std::string("a process whose ID could not be read");
      return Fail(Error::Kind(
          kErrDataDirInUse, Sprintf("the data folder %s is in use by another Tessivane Quorl (%s)", dataDir, who)));
    }
    // The owner has locked but not yet written its ID, or has just ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tq::config
