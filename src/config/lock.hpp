#pragma once
// One data folder, one program. The program that owns a data folder holds an
// exclusive lock on the lock file in it for its whole life; a second program
// on the same folder finds the lock taken and touches nothing else there.
//
// Contract:
// - LockDataDir creates the data folder itself (0700, with its parents) and
//   the lock file (0600) and nothing else, so it can run before anything
//   in the folder is opened.
// - The lock is a flock() on a descriptor opened with O_CLOEXEC: it belongs
//   to this process alone (no child inherits it past exec), and the kernel
//   drops it on any exit, kill -9 included, so a lock file left behind never
//   keeps the folder taken.
// - The owner writes its process ID into the lock file. A program that finds
//   the folder taken fails with kErrDataDirInUse, naming the folder and the
//   owner's process ID (read for a bounded while when the owner has locked
//   but not yet written it).
// - A lock file that is a symbolic link is refused, never followed.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tq::config {

inline constexpr const char* kLockFileName = "quorl.lock";
inline constexpr const char* kErrDataDirInUse = "config.data_dir_in_use";

class DataDirLock {
 public:
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string&, std::chrono::milliseconds);
  DataDirLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// How long a program that finds the folder taken waits for the owner's
// process ID to appear in the lock file before it reports it as unknown.
inline constexpr std::chrono::milliseconds kOwnerPidWait{5000};

Result<std::unique_ptr<DataDirLock>> LockDataDir(const std::string& dataDir,
                                                 std::chrono::milliseconds ownerPidWait = kOwnerPidWait);

// The process ID found in a lock file's text, or 0.
pid_t ParseLockOwner(std::string_view text);

}  // namespace tq::config
