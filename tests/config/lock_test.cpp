// The data folder's lock against other processes: a folder held elsewhere is
// refused with the owner's process ID, a dead owner's lock is gone, the lock
// never leaks into an exec'd child, and nothing but the lock file is made.
#include "config/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.hpp"
#include "core/files.hpp"
#include "support/formats/helpers.hpp"

// POSIX leaves the declaration of environ to the program; the posix_spawn() call below passes it
// on.
extern char** environ;

namespace tq::config {
namespace {

using tq::testing::ModeOf;
using tq::testing::TempDir;

// A file that cannot be opened yields no characters, so a missing file and an empty one both read
// as "".
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another process that holds the folder's lock, the real way or by a bare
// flock() that has not yet written its ID; it obeys one-byte commands.
class Holder {
 public:
  // kBareFlock leaves the file's old content in place, so the lock is held while the ID in the
  // file is still someone else's.
  enum class How { kLockDataDir, kBareFlock };

  // Forks the holder and returns once its fate is known: the child sends 'l' when it has the lock,
  // or exits and so closes its end of the pipe. The parent must close its own copy of toParent[1],
  // or the read below would never see that end.
  Holder(const std::string& dataDir, How how) {
    int toChild[2], toParent[2];
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      // Declared outside the branch so that the lock lasts through the command loop.
      std::unique_ptr<DataDirLock> lock;
      int fd = -1;
      if (how == How::kLockDataDir) {
        auto l = LockDataDir(dataDir);
        // _exit() skips the exit handlers and buffered output that the child copied from the test
        // process. Each failing step has its own code.
        if (!l) ::_exit(3);
        lock = std::move(*l);
      } else {
        ::mkdir(dataDir.c_str(), 0700);
        // Opened without O_TRUNC, so a dead owner's ID stays in the file. The descriptor is left
        // open because closing it would drop the flock.
        fd = ::open((dataDir + "/" + kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(4);
      }
      char c = 'l';
      if (::write(toParent[1], &c, 1) != 1) ::_exit(5);
      // Ends on 'q', or when read() returns 0 because no process has the write end open any more.
      while (::read(toChild[0], &c, 1) == 1) {
        if (c == 'w') {
          std::string line = std::to_string(::getpid()) + "\n";
          // Writes at offset 0 without truncating, so a longer old ID leaves a tail: "12345\n"
          // overwritten by "678\n" becomes "678\n5\n", whose first line is still right. 'w' needs
          // kBareFlock; in the other mode fd is -1 and the write fails.
          if (::pwrite(fd, line.data(), line.size(), 0) != ssize_t(line.size())) ::_exit(6);
        } else if (c == 'q') {
          break;
        }
        // The echo tells Do() that the command is finished. 'q' leaves the loop before it, so
        // Quit() waits for the process to end instead.
        if (::write(toParent[1], &c, 1) != 1) ::_exit(5);
      }
      // _exit() runs no destructors, so the lock has to be released by hand for a clean exit.
      lock.reset();
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    to_ = toChild[1];
    from_ = toParent[0];
    char c = 0;
    // A child that failed to lock has exited, read() returns 0 and locked_ stays false.
    locked_ = ::read(from_, &c, 1) == 1 && c == 'l';
  }
  ~Holder() {
    // After Quit() or Kill() pid_ is -1, and kill(-1, SIGKILL) would signal every process the test
    // is permitted to signal.
    if (pid_ > 0) Kill();
    ::close(to_);
    ::close(from_);
  }

  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }
  // Sends a command and waits for it to be done.
  bool Do(char c) {
    // False if the child ended instead of answering, as when its 'w' failed.
    char back = 0;
    return ::write(to_, &c, 1) == 1 && ::read(from_, &back, 1) == 1 && back == c;
  }
  // Returns the raw waitpid() status: 0 for a clean _exit(0), while on Linux an exit code of 3
  // would show as 768.
  int Quit() {
    char c = 'q';
    (void)!::write(to_, &c, 1);
    return reap();
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    // Waiting here means the child has ended, and its lock with it, before the caller tries the
    // folder again.
    reap();
  }

 private:
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as collected, so the destructor does not signal an ID the system may have
    // given to a new process.
    pid_ = -1;
    return status;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool locked_ = false;
};

TEST(DataDirLock, MakesOnlyTheFolderAndTheLockFileAndWritesItsPid) {
  TempDir tmp;
  // Two levels are missing, so LockDataDir has to make the parent folder as well.
  const std::string data = tmp / "deep/TessivaneQuorl";
  auto lock = LockDataDir(data);
  ASSERT_TRUE(lock) << lock.error().Text();
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data)) names.insert(e.path().filename().string());
  // Comparing whole sets catches an extra file as well as a missing lock file.
  EXPECT_EQ(names, (std::set<std::string>{kLockFileName}));
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/" + kLockFileName), 0600u);
  EXPECT_EQ(Slurp(data + "/" + kLockFileName), std::to_string(::getpid()) + "\n");
  EXPECT_EQ((*lock)->Path(), data + "/" + kLockFileName);
  // Let go, the file no longer names this process.
  lock->reset();
  EXPECT_EQ(Slurp(data + "/" + kLockFileName), "");
}

TEST(DataDirLock, AFolderHeldByAnotherProcessIsRefusedWithItsPid) {
  TempDir tmp;
  const std::string data = tmp / "TessivaneQuorl";
  // The owner must be a separate process, or the ID in the refusal could not be told from the
  // test's own.
  Holder holder(data, Holder::How::kLockDataDir);
  ASSERT_TRUE(holder.Locked());
  // Taken before the refused attempt, to show that a loser does not overwrite or empty the owner's
  // file.
  const std::string before = Slurp(data + "/" + kLockFileName);
  auto second = LockDataDir(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kErrDataDirInUse));
  EXPECT_EQ(second.error().Text(), "the data folder " + data + " is in use by another Tessivane Quorl (process " +
                                       std::to_string(holder.Pid()) + ")");
  EXPECT_EQ(Slurp(data + "/" + kLockFileName), before);  // the owner's ID stays

  // A clean exit and a kill -9 both leave the folder free at once.
  EXPECT_EQ(holder.Quit(), 0);
  {
    // The inner scope releases this lock at its end; otherwise the next Holder could not take the
    // folder.
    auto third = LockDataDir(data);
    ASSERT_TRUE(third) << third.error().Text();
  }
  Holder killed(data, Holder::How::kLockDataDir);
  ASSERT_TRUE(killed.Locked());
  killed.Kill();
  auto fourth = LockDataDir(data);
  ASSERT_TRUE(fourth) << fourth.error().Text();
  // A killed owner cannot empty its file, so the new owner must replace the stale ID completely;
  // the exact match rules out leftover bytes.
  EXPECT_EQ(Slurp(data + "/" + kLockFileName), std::to_string(::getpid()) + "\n");
}

TEST(DataDirLock, AnOwnerThatHasNotWrittenItsPidIsNeverReportedAsAnother) {
  TempDir tmp;
  const std::string data = tmp / "TessivaneQuorl";
  // A dead process's ID, as a killed owner leaves it in the file.
  pid_t dead = ::fork();
  // The child exits at once and is then waited for, which gives an ID that was real but no longer
  // belongs to a running process.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  ASSERT_TRUE(MkdirPrivate(data));
  std::ofstream(data + "/" + kLockFileName) << dead << "\n";

  // Now the folder is locked by a live process while the file still names the dead one.
  Holder holder(data, Holder::How::kBareFlock);
  ASSERT_TRUE(holder.Locked());
  // The holder writes its ID only when told to, so a zero wait is enough here.
  auto unknown = LockDataDir(data, std::chrono::milliseconds(0));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kErrDataDirInUse));
  EXPECT_EQ(unknown.error().Text(),
            "the data folder " + data + " is in use by another Tessivane Quorl (a process whose ID could not be read)");

  ASSERT_TRUE(holder.Do('w'));
  // The same call now names the holder, since 'w' was acknowledged before Do() returned.
  auto known = LockDataDir(data, std::chrono::milliseconds(0));
  ASSERT_FALSE(known);
  EXPECT_NE(known.error().Text().find("(process " + std::to_string(holder.Pid()) + ")"), std::string::npos)
      << known.error().Text();
}

TEST(DataDirLock, TheLockDoesNotLeakIntoAProgramStartedMeanwhile) {
  TempDir tmp;
  const std::string data = tmp / "TessivaneQuorl";
  auto lock = LockDataDir(data);
  ASSERT_TRUE(lock) << lock.error().Text();
  // A local shell started while the lock is held outlives the lock's owner.
  pid_t shell = 0;
  const char* argv[] = {"/bin/sleep", "600", nullptr};
  // An flock belongs to the open file, so a copy of the descriptor inherited by sleep would keep
  // it after this process closed its own. 600 seconds outlasts the test.
  ASSERT_EQ(::posix_spawn(&shell, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Released only after the child has started; the other order would prove nothing about
  // inheritance.
  lock->reset();
  Holder next(data, Holder::How::kLockDataDir);
  EXPECT_TRUE(next.Locked()) << "the folder stays locked by the child program";
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
}

TEST(DataDirLock, ALinkedLockFileIsRefused) {
  TempDir tmp;
  const std::string data = tmp / "TessivaneQuorl";
  ASSERT_TRUE(MkdirPrivate(data));
  const std::string target = tmp / "elsewhere";
  // The known content shows at the end that the target was neither truncated nor given a process
  // ID.
  std::ofstream(target) << "keep\n";
  ASSERT_EQ(::symlink(target.c_str(), (data + "/" + kLockFileName).c_str()), 0);
  auto lock = LockDataDir(data);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text(), data + "/" + kLockFileName + " is a symbolic link, which is never followed");
  EXPECT_EQ(Slurp(target), "keep\n");
}

// An ID counts only if a newline ends it, since "1234" may be the start of a longer number. Signs,
// letters and values too large for pid_t give 0, and text after the first line is ignored.
TEST(DataDirLock, OwnerLines) {
  struct Case {
    std::string text;
    pid_t want;
  } cases[] = {{"1234\n", 1234}, {"1234\n\n", 1234}, {"1234", 0},      {"", 0},
               {"\n", 0},        {"12a\n", 0},       {"-5\n", 0},      {"99999999999\n", 0},
               {"7\nextra", 7}};
  for (const auto& c : cases) EXPECT_EQ(ParseLockOwner(c.text), c.want) << c.text;
}

TEST(Leftovers, OnlyTheTemporariesOfAtomicWritersGo) {
  TempDir tmp;
  AppConfig cfg;
  cfg.DataDir = tmp / "TessivaneQuorl";
  cfg.SecretPath = cfg.DataDir + "/vault";
  cfg.DBPath = cfg.DataDir + "/quorl.db";
  cfg.LogPath = cfg.DataDir + "/quorl.log";
  // Makes the folders first; the files below could not be created without them.
  ASSERT_TRUE(cfg.EnsureDirectories());
  const std::string linkTarget = tmp / "target";
  std::ofstream(linkTarget) << "target";
  struct Case {
    std::string path;
    bool removed;
  } cases[] = {
      {cfg.SecretPath + "/.vault.json.tmp-0123456789ab", true},
      {cfg.DataDir + "/.quorl-field.key.tmp-a1b2c3d4e5f6", true},
      {cfg.DataDir + "/.quorl.db.tmp-ffffffffffff", true},
      {cfg.SecretPath + "/vault.json", false},
      {cfg.DataDir + "/quorl.db-journal", false},              // SQLite's own: it may hold a rollback
      {cfg.DataDir + "/.vault.json.tmp-0123456789", false},     // too short
      {cfg.DataDir + "/.vault.json.tmp-0123456789AB", false},   // not ours: upper case
      {cfg.DataDir + "/notes.tmp-0123456789ab", false},         // no leading dot
      {cfg.DataDir + "/recordings/.x.cast.tmp-0123456789ab", false},  // below the folder
  };
  std::filesystem::create_directories(cfg.DataDir + "/recordings");
  for (const auto& c : cases) std::ofstream(c.path) << "x";
  const std::string link = cfg.DataDir + "/.link.tmp-0123456789ab";
  ASSERT_EQ(::symlink(linkTarget.c_str(), link.c_str()), 0);

  auto removed = cfg.RemoveLeftovers();
  ASSERT_TRUE(removed) << removed.error().Text();
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(c.path), c.removed) << c.path;
  // is_symlink() looks at the link itself, where exists() would follow it to the target.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Slurp(linkTarget), "target");  // the link went, not what it pointed at
  // Three marked files and the link: 3 + 1 = 4.
  EXPECT_EQ(removed->size(), 4u);
}

// Ties the writer's naming to the cleaner's pattern. If one changed without the other, temporaries
// would stay behind or go unrecognised.
TEST(Leftovers, TheWritersNamesAreTheOnesRemoved) {
  const std::string name = BaseName(AtomicTempName("/x/vault.json"));
  EXPECT_TRUE(IsAtomicTempName(name)) << name;
  EXPECT_TRUE(name.starts_with(".vault.json.tmp-")) << name;
}

}  // namespace
}  // namespace tq::config
