/*
 * Wraps POSIX file calls so that failures come back as Status or Result values carrying the path
 * and the errno text. WriteFileAtomic writes under a name from AtomicTempName, and
 * RemoveAtomicLeftovers finds such names again through IsAtomicTempName, so the maker and the
 * matcher of that name must change together. Both public readers share readFile and differ in the
 * open flags they pass. The path helpers work on the text alone, and no state is kept between
 * calls.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"

namespace tq {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg;
  // Lowered so the text reads on after a colon; the cast matters because tolower is undefined for
  // negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An absolute b replaces a outright: "x" and "/y" give "/y". Nothing is normalised, so ".." stays
// in the result.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Trailing slashes are dropped first, so "a/b/" gives "b", while a path of slashes alone gives
// "/".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return std::string(p);
  if (p.size() == 1) return "/";
  return std::string(p.substr(pos + 1));
}

// Cuts at the last slash without trimming: "a/b/" gives "a/b", where BaseName gives "b".
std::string DirName(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(p.substr(0, pos));
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
// Must stay even: AtomicTempName asks for half as many random bytes, and each byte becomes two
// digits.
constexpr size_t kTempDigits = 12;

Error symlinkError(const std::string& path) {
  return Error::Kind(kErrSymlink, Sprintf("%s is a symbolic link, which is never followed", path));
}

}  // namespace

// The name lies in the target's own folder because rename cannot cross file systems.
std::string AtomicTempName(const std::string& path) {
  return JoinPath(DirName(path), "." + BaseName(path) + std::string(kTempInfix) + HexEncode(RandomBytes(kTempDigits / 2)));
}

bool IsAtomicTempName(std::string_view name) {
  // The shortest match has 19 characters, as in ".a.tmp-0123456789ab"; checking the length first
  // keeps the substr calls in range.
  if (name.size() < 1 + 1 + kTempInfix.size() + kTempDigits || name.front() != '.') return false;
  std::string_view digits = name.substr(name.size() - kTempDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return name.substr(0, name.size() - kTempDigits).ends_with(kTempInfix);
}

Result<std::vector<std::string>> RemoveAtomicLeftovers(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A folder that does not exist has no leftovers, so the list is empty rather than an error.
    if (errno == ENOENT) return removed;
    return Failf("open %s: %s", dir, ErrnoText(errno));
  }
  Status status = Ok();
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsAtomicTempName(name)) continue;
    std::string path = JoinPath(dir, name);
    struct stat st {};
    // A folder of that name is nobody's leftover; a link is removed, never followed.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(std::move(path));
    } else if (errno != ENOENT && status) {
      // Just the first failure is kept and the loop goes on, so one stubborn file does not stop
      // the rest from being removed.
      status = Failf("remove %s: %s", path, ErrnoText(errno));
    }
  }
  ::closedir(d);
  if (!status) return Fail(status.error());
  return removed;
}

Status RefuseSymlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail(symlinkError(path));
  return Ok();
}

// The rename swaps the directory entry, so an existing file's mode is not carried over, and a
// symbolic link at path is itself replaced, not its target.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  std::string tmp = AtomicTempName(path);
  // O_EXCL makes a name clash fail instead of writing into another writer's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Errors name the path the caller asked for; the temporary name means nothing to a user.
  if (fd < 0) return Failf("create %s: %s", path, ErrnoText(errno));
  // The umask must not loosen or tighten what the caller asked for.
  ::fchmod(fd, mode);
  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Failf("%s %s: %s", what, path, ErrnoText(err));
  };
  size_t off = 0;
  // write may take fewer bytes than offered, so each round continues from off.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += size_t(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("close %s: %s", path, ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename %s: %s", path, ErrnoText(err));
  }
  // Syncing the folder makes the rename itself durable. Its result is ignored because the new file
  // is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

namespace {

Result<std::string> readFile(const std::string& path, uint64_t maxBytes, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    int err = errno;
    // Without O_NOFOLLOW, ELOOP means too many links along the path and is reported as an ordinary
    // open error.
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return Fail(symlinkError(path));
    Error e = Errorf("open %s: %s", path, ErrnoText(err));
    if (err == ENOENT) e.SetKind("not-exist");
    return Fail(std::move(e));
  }
  struct stat st {};
  // An early refusal before any reading. The loop checks again, since a file can grow, and pipes
  // or /proc entries do not report a useful size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    return Failf("%s: file too large", path);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("read %s: %s", path, ErrnoText(err));
    }
    if (n == 0) break;
    // Tested before appending, so out never exceeds maxBytes; a file of exactly maxBytes is
    // accepted.
    if (out.size() + size_t(n) > maxBytes) {
      ::close(fd);
      return Failf("%s: file too large", path);
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, uint64_t maxBytes) { return readFile(path, maxBytes, 0); }

// O_NOFOLLOW covers the last path component only; links among the parent folders are still
// followed.
Result<std::string> ReadFileNoFollow(const std::string& path, uint64_t maxBytes) {
  return readFile(path, maxBytes, O_NOFOLLOW);
}

// Follows links, so a dangling link counts as missing; a folder counts as existing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Failf("mkdir %s: not a directory", path);
  }
  // For "a/b/c" the recursion goes to "a/b", then "a", whose parent "." ends it.
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is tolerated because another process may create the folder first, or because "a/b/" was
  // already made as its own parent "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Failf("mkdir %s: %s", path, ErrnoText(errno));
  return Ok();
}

Status MkdirPrivate(const std::string& path) {
  if (auto s = MkdirAll(path, 0700); !s) return s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat %s: %s", path, ErrnoText(errno));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Failf("chmod %s: %s", path, ErrnoText(errno));
  return Ok();
}

Status TightenFile(const std::string& path) {
  struct stat st {};
  // lstat keeps a symbolic link from being resolved; as it is not a regular file, it is left alone
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Failf("stat %s: %s", path, ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return Ok();
  // Keeps the owner's bits as they are: 0644 becomes 0600 and 0755 becomes 0700.
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return Failf("chmod %s: %s", path, ErrnoText(errno));
  return Ok();
}

}  // namespace tq
