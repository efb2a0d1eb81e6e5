// SSH key files in ~/.ssh. A key is addressed by a bare name that is checked
// before any path is built, so nothing here reaches outside that folder.
//
// ssh-keygen runs on a pseudo-terminal of its own and gets the passphrase as
// the answer to its prompts there, never on its command line (which every
// local user can read through /proc).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "config/config.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "service/dispatch.hpp"
#include "service/keys.hpp"
#include "service/private_key.hpp"

// Lists, creates, reads and deletes SSH key pairs, running ssh-keygen for creation. The operations
// that take a key name pass it through CheckKeyName first and use the paths it returns; the two
// listings scan the folder with ReadDirSorted instead. Creation checks its arguments, finds the
// program, then hands over to RunKeygenOnPty, which forks a child and loops over its terminal, its
// error pipe and its exit until it ends or the limit passes. The shared state is the observer and
// the time limit set by SetKeygenObserver, kept under mu_ and copied out before the child starts.
extern char** environ;

namespace tq::service {

namespace {

// Inclusive: a file of 65536 bytes is read, one of 65537 is refused.
constexpr uint64_t kMaxPublicKeyBytes = 65536;
// Used unless SetKeygenObserver has stored a limit above zero.
constexpr auto kKeygenLimit = std::chrono::seconds(30);
// ssh-keygen reads a passphrase into a buffer of this many bytes and cuts
// longer ones without a word; refuse those instead.
constexpr size_t kMaxPassphraseBytes = 1023;

// Made only by CheckKeyName, so holding one means the name has passed its character check.
struct KeyPaths {
  std::string name;  // trimmed
  std::string dir;
  std::string privatePath;
  std::string publicPath;
};

// Gives the path only and creates nothing; GenerateSSHKey makes the folder when it needs it.
tq::Result<std::string> KeyFolder() {
  auto home = config::homeDir();
  if (!home) return tq::Failf("unable to determine home directory: %w", home.error());
  return tq::JoinPath(*home, ".ssh");
}

// Accepts only ASCII letters, digits, '-' and '_' after trimming. Dots and slashes are refused, so
// neither "../x" nor "a/b" can become a path. The file need not exist.
tq::Result<KeyPaths> CheckKeyName(const std::string& raw) {
  std::string name(tq::TrimSpace(raw));
  if (name.empty()) return tq::Fail("key name is required");
  for (unsigned char c : name) {
    // The range test comes first so that a locale in which isalnum accepts bytes above 0x7F cannot
    // widen the set.
    if (!(c < 0x80 && std::isalnum(c)) && c != '-' && c != '_') {
      return tq::Fail("key name contains invalid characters (use alphanumeric, hyphens, underscores)");
    }
  }
  auto dir = KeyFolder();
  if (!dir) return tq::Fail(dir.error());
  KeyPaths p{name, *dir, tq::JoinPath(*dir, name), ""};
  p.publicPath = p.privatePath + ".pub";
  return p;
}

// Reads a public key file: a regular file of at most 64 KiB.
tq::Result<std::string> ReadPublicKeyFile(const std::string& path) {
  // stat follows symbolic links, so the checks below apply to the link's target. They run before
  // the file is opened, because opening something like a FIFO could block.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tq::Failf("stat %s: %s", path, tq::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return tq::Fail("public key path is a directory");
  if (static_cast<uint64_t>(st.st_size) > kMaxPublicKeyBytes) {
    return tq::Failf("public key file is too large: %d bytes exceeds %d bytes", static_cast<int64_t>(st.st_size),
                     kMaxPublicKeyBytes);
  }
  if (!S_ISREG(st.st_mode)) return tq::Failf("open %s: not a regular file", path);
  // The limit is passed again because the file can grow between the stat and the read.
  return tq::ReadFile(path, kMaxPublicKeyBytes);
}

// Judges by the first field of the line alone, so the comment at its end has no influence:
// "ssh-rsa AAAA... ed25519" gives "rsa". Empty text gives "unknown".
std::string KeyTypeOf(std::string_view publicText) {
  auto fields = tq::Fields(tq::TrimSpace(publicText));
  std::string first = fields.empty() ? std::string() : fields.front();
  if (tq::Contains(first, "ed25519")) return "ed25519";
  // Must be tested before "dsa", which "ecdsa" contains: "ecdsa-sha2-nistp256" would otherwise be
  // reported as "dsa".
  if (tq::Contains(first, "ecdsa")) return "ecdsa";
  if (tq::Contains(first, "rsa")) return "rsa";
  if (tq::Contains(first, "dsa")) return "dsa";
  return "unknown";
}

struct DirEntry {
  std::string name;
  bool isDir;
};

// The folder's entries sorted by name; ENOENT is reported as none (nullopt).
tq::Result<std::optional<std::vector<DirEntry>>> ReadDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    int err = errno;
    // A missing folder is not an error: both listings turn nullopt into an empty list, while other
    // failures to open are passed on.
    if (err == ENOENT) return std::optional<std::vector<DirEntry>>();
    return tq::Failf("open %s: %s", dir, tq::ErrnoText(err));
  }
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems don't fill in d_type. lstat keeps the answer the same as d_type's: a link
    // to a directory counts as a link, not as a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(tq::JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return std::optional<std::vector<DirEntry>>(std::move(out));
}

// The search path's ssh-keygen, found before any fork.
std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset and an empty PATH both fall back to the fixed list.
  std::string search = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : tq::Split(search, ":")) {
    // An empty element means the current directory, as is usual for PATH: ":/usr/bin" tries
    // "./ssh-keygen" first.
    std::string candidate = tq::JoinPath(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) {
      // Directories also pass the X_OK test, so the candidate must be a regular file as well. The
      // full path is needed because execve does no search of its own.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
  }
  return std::nullopt;
}

// Writes everything or returns false; on false, part of the data may already have gone out.
bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The terminal's master side is non-blocking, so a full buffer shows up as EAGAIN. Wait up
      // to 100 ms for room, then try the rest again.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Prompts are read from the terminal and errors from a separate pipe, so stderrText holds no
// prompt text. A non-empty startError means no child was made; a program that could not be
// executed shows up as a failed exit instead.
KeygenOutcome RunKeygenOnPty(const std::string& program, const std::vector<std::string>& args,
                             const std::string& passphrase, std::chrono::milliseconds limit,
                             const std::function<void(pid_t)>& started) {
  KeygenOutcome out;
  // Everything the child needs is built before fork.
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  // The pointers refer into argStore, so argStore must be complete before this loop and stay
  // unchanged until the child has called execve. The same holds for envp and envStore.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Keep ssh-keygen on the terminal: no helper program may ask instead.
    if (tq::HasPrefix(kv, "SSH_ASKPASS") || tq::HasPrefix(kv, "DISPLAY=")) continue;
    envStore.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2];
  // Close-on-exec keeps both ends out of programs that other threads may start meanwhile. The
  // child's dup2 onto descriptor 2 yields a copy without that flag, so its standard error survives
  // execve.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    out.startError = tq::Sprintf("pipe: %s", tq::ErrnoText(errno));
    return out;
  }
  // A quiet line discipline: no signal, flow-control, erase or kill
  // characters, and no CR translation, so every byte of the passphrase
  // arrives as typed.
  termios tio{};
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF);
  // Line mode alone: echo stays off, so the passphrase doesn't come back in the text scanned for
  // prompts, and the newline still ends the answer.
  tio.c_lflag = ICANON;
  tio.c_oflag = OPOST | ONLCR;
  for (auto& cc : tio.c_cc) cc = _POSIX_VDISABLE;
  winsize ws{24, 80, 0, 0};

  int master = -1;
  // The child gets the new terminal as its controlling terminal, which is where ssh-keygen asks
  // for a passphrase.
  pid_t pid = ::forkpty(&master, nullptr, &tio, &ws);
  if (pid < 0) {
    out.startError = tq::Sprintf("forkpty: %s", tq::ErrnoText(errno));
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return out;
  }
  // Only the forking thread exists in the child. A lock held by another thread at that moment,
  // such as the allocator's, would never be released, so nothing here may allocate.
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::dup2(errPipe[1], 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only when it fails. The text then reaches the parent through the error pipe,
    // and exit status 127 leaves exitedOK false.
    static const char kMsg[] = "failed to start ssh-keygen\n";
    (void)!::write(2, kMsg, sizeof kMsg - 1);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, ::fcntl(errPipe[0], F_GETFL) | O_NONBLOCK);
  // Called in the parent before the deadline is taken, so time spent in the callback doesn't count
  // against the limit.
  if (started) started(pid);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string tty;     // what the terminal showed, for the prompts
  size_t scanned = 0;  // prompts before this offset are answered
  int answers = 0;
  bool masterOpen = true, errOpen = true, exited = false;
  int status = 0;
  char buf[4096];
  // An empty passphrase becomes a bare newline, which ssh-keygen takes as a key without one.
  std::string answer = passphrase + "\n";

  // Once the program has ended, its standard error gets a short while to
  // drain; something it left behind holding the pipe does not keep us.
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  while (true) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      }
    }
    // Both conditions are needed: the program may close its standard error before it ends, and
    // text may still be in the pipe after it has ended.
    if (exited && !errOpen) break;
    auto now = std::chrono::steady_clock::now();
    if (drainUntil && now >= *drainUntil) break;
    if (!exited && now >= deadline) {
      out.timedOut = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    int mIdx = -1, eIdx = -1;
    if (masterOpen) {
      mIdx = n;
      fds[n++] = {master, POLLIN, 0};
    }
    if (errOpen) {
      eIdx = n;
      fds[n++] = {errPipe[0], POLLIN, 0};
    }
    // A child's exit doesn't reliably wake poll, so the wait is capped at 50 ms to get back to
    // waitpid. Adding 1 makes up for the cut-off fraction: 12.7 ms left waits 13 ms, and 0.4 ms
    // left waits 1 ms rather than spinning with 0.
    int waitMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 0, 50));
    // With both descriptors closed there is nothing to poll, so it sleeps for the same time until
    // the exit is seen.
    int pr = n > 0 ? ::poll(fds, static_cast<nfds_t>(n), waitMs) : (::usleep(waitMs * 1000), 0);
    if (pr < 0 && errno != EINTR) break;
    if (mIdx >= 0 && (fds[mIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(master, buf, sizeof buf);
      if (got > 0) {
        // Text past the cap is still read but dropped, so the child never blocks on a full
        // terminal. The size is tested before appending, so the text can end somewhat above 65536.
        if (tty.size() < 65536) tty.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        masterOpen = false;  // EIO once the child's side is gone
      }
    }
    if (eIdx >= 0 && (fds[eIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(errPipe[0], buf, sizeof buf);
      if (got > 0) {
        if (out.stderrText.size() < 65536) out.stderrText.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        errOpen = false;
      }
    }
    // Each passphrase prompt ("Enter passphrase ...: ", "Enter same
    // passphrase again: ") is answered once it has been shown in full; the
    // generator turns echo off before it shows one.
    while (answers < 2 && masterOpen) {
      // For "Enter passphrase (empty for no passphrase): " at the start of the text, the word is
      // found at 6 and ": " at 42, so scanning resumes at 44. That also steps over the second
      // "passphrase" at 31, which would otherwise count as another prompt.
      size_t at = tty.find("passphrase", scanned);
      if (at == std::string::npos) break;
      size_t colon = tty.find(": ", at);
      // The prompt has arrived only in part; scanned is left alone so the next round looks again
      // from the same place.
      if (colon == std::string::npos) break;
      scanned = colon + 2;
      if (!WriteAllFd(master, answer)) break;
      ++answers;
    }
  }
  // Reached after a timeout or a failed poll.
  if (!exited) {
    // The child leads its own session (forkpty): end the whole group, so
    // nothing it started outlives it.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the child so no zombie remains, trying again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(master);
  ::close(errPipe[0]);
  // The copy of the passphrase made here; the early returns above happen before it exists.
  tq::Wipe(answer);
  // timedOut is tested too, because a child can still exit with 0 between the deadline check and
  // the kill.
  out.exitedOK = !out.timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

// Returns full paths of files whose content looks like a private key, whatever their names.
// Without a home directory the list is empty, whereas ListSSHKeyPairs fails.
tq::Result<std::vector<std::string>> Service::ListSSHKeys() {
  auto dir = KeyFolder();
  if (!dir) return std::vector<std::string>{};
  auto entries = ReadDirSorted(*dir);
  if (!entries) return tq::Fail(entries.error());
  std::vector<std::string> keys;
  if (!*entries) return keys;
  static constexpr std::string_view kSkip[] = {"authorized_keys", "authorized_keys2", "config",
                                               "known_hosts",     "known_hosts.old",  "ssh_config",
                                               "ssh_known_hosts", "ssh_known_hosts2"};
  for (const auto& e : **entries) {
    if (e.isDir) continue;
    if (std::find(std::begin(kSkip), std::end(kSkip), e.name) != std::end(kSkip)) continue;
    if (tq::HasSuffix(e.name, ".pub") || tq::HasSuffix(e.name, ".old")) continue;
    std::string full = tq::JoinPath(*dir, e.name);
    if (SniffPrivateKey(full)) keys.push_back(std::move(full));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Works from the public files: "work.pub" is listed as "work" if "work" exists too. A public file
// that can't be read is left out rather than failing the list.
tq::Result<tq::Json> Service::ListSSHKeyPairs() {
  auto dir = KeyFolder();
  if (!dir) return tq::Fail(dir.error());
  auto entries = ReadDirSorted(*dir);
  if (!entries) return tq::Failf("unable to read .ssh directory: %w", entries.error());
  tq::Json list = tq::Json::array();
  if (!*entries) return list;
  std::vector<std::string> seen;
  for (const auto& e : **entries) {
    if (e.isDir || !tq::HasSuffix(e.name, ".pub")) continue;
    std::string name = e.name.substr(0, e.name.size() - 4);
    std::string privatePath = tq::JoinPath(*dir, name);
    struct stat st {};
    if (::stat(privatePath.c_str(), &st) != 0) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    auto text = ReadPublicKeyFile(tq::JoinPath(*dir, e.name));
    if (!text) continue;
    seen.push_back(name);
    std::string pub(tq::TrimSpace(*text));
    list.push_back(tq::Json{{"name", name},
                            {"type", KeyTypeOf(pub)},
                            {"bits", ""},
                            {"publicKey", tq::ToValidUTF8(pub)},
                            {"privateKeyPath", privatePath}});
  }
  return list;
}

// All arguments are checked before the folder is created, so a refused request leaves nothing on
// disk.
tq::Status Service::GenerateSSHKey(const std::string& name, const std::string& keyType, int64_t bits,
                                   const std::string& passphrase) {
  auto paths = CheckKeyName(name);
  if (!paths) return tq::Fail(paths.error());
  std::string type = tq::ToLower(tq::TrimSpace(keyType));
  if (type.empty()) type = "ed25519";
  // The size matters for RSA only; for the other types bits is ignored, even when out of range.
  if (type == "rsa") {
    if (bits == 0) bits = 4096;
    if (bits != 2048 && bits != 3072 && bits != 4096) {
      return tq::Failf("unsupported RSA key size %d (use 2048, 3072, or 4096)", bits);
    }
  } else if (type != "ecdsa" && type != "ed25519") {
    return tq::Failf("unsupported SSH key type %q", type);
  }
  if (passphrase.size() > kMaxPassphraseBytes) {
    return tq::Failf("passphrase is too long (max %d bytes)", kMaxPassphraseBytes);
  }
  // A newline would end the terminal line early and leave the rest as the answer to the second
  // prompt. The explicit length 3 is needed for the NUL to be part of the set.
  if (passphrase.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    return tq::Fail("passphrase cannot contain line breaks or NUL characters");
  }
  if (auto s = tq::MkdirAll(paths->dir, 0700); !s) return tq::Failf("unable to create .ssh directory: %w", s.error());
  struct stat st {};
  // lstat also finds a dangling link. An existing file must be caught here: ssh-keygen would ask
  // whether to overwrite it, a question RunKeygenOnPty doesn't answer, and the run would last
  // until the limit.
  if (::lstat(paths->privatePath.c_str(), &st) == 0) return tq::Failf("key %q already exists", name);

  auto program = FindProgram("ssh-keygen");
  if (!program) return tq::Fail("ssh-keygen failed: ssh-keygen not found on the search path");
  std::vector<std::string> args = {"-t", type, "-f", paths->privatePath, "-C", name + "@tessivane-quorl"};
  if (type == "rsa") {
    args.push_back("-b");
    args.push_back(std::to_string(bits));
  }
  // Copied so that mu_ is not held while ssh-keygen runs, which would block SetKeygenObserver for
  // that long.
  std::function<void(pid_t)> observer;
  {
    std::shared_lock lock(mu_);
    observer = keygenStarted_;
  }
  std::chrono::milliseconds limit = kKeygenLimit;
  {
    std::shared_lock lock(mu_);
    if (keygenLimit_.count() > 0) limit = keygenLimit_;
  }
  KeygenOutcome r = RunKeygenOnPty(*program, args, passphrase, limit, observer);
  if (r.timedOut) return tq::Failf("ssh-keygen timed out after %s", "30s");
  // Must come before the exit check: exitedOK is false here as well, but stderrText is empty and
  // would hide the reason.
  if (!r.startError.empty()) return tq::Failf("ssh-keygen failed: %s", r.startError);
  if (!r.exitedOK) return tq::Failf("ssh-keygen failed: %s", r.stderrText);
  return tq::Ok();
}

// Needs only the ".pub" file; the private key may be missing.
tq::Result<std::string> Service::GetSSHPublicKey(const std::string& name) {
  auto paths = CheckKeyName(name);
  if (!paths) return tq::Fail(paths.error());
  auto text = ReadPublicKeyFile(paths->publicPath);
  if (!text) return tq::Failf("unable to read public key: %w", text.error());
  return tq::ToValidUTF8(tq::TrimSpace(*text));
}

// Tries both files even if the first fails, and joins the failures into one message. A file that
// is already gone counts as deleted, so deleting a key twice succeeds.
tq::Status Service::DeleteSSHKey(const std::string& name) {
  auto paths = CheckKeyName(name);
  if (!paths) return tq::Fail(paths.error());
  std::vector<std::string> notes;
  for (const auto& [label, path] : {std::pair<const char*, const std::string&>{"private key: ", paths->privatePath},
                                     std::pair<const char*, const std::string&>{"public key: ", paths->publicPath}}) {
    if (::unlink(path.c_str()) != 0) {
      int err = errno;
      if (err != ENOENT) notes.push_back(label + tq::Sprintf("remove %s: %s", path, tq::ErrnoText(err)));
    }
  }
  if (!notes.empty()) return tq::Failf("failed to delete: %s", tq::Join(notes, "; "));
  return tq::Ok();
}

// Affects later calls of GenerateSSHKey; one already running keeps its copies. An empty function
// turns the observer off, and a limit of zero or less brings back the default.
void Service::SetKeygenObserver(std::function<void(pid_t)> started, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  keygenStarted_ = std::move(started);
  keygenLimit_ = limit;
}

namespace {

const Operation kKeys[] = {
    TQ_SERVICE_OP(ListSSHKeys),     TQ_SERVICE_OP(ListSSHKeyPairs), TQ_SERVICE_OP(GenerateSSHKey),
    TQ_SERVICE_OP(GetSSHPublicKey), TQ_SERVICE_OP(DeleteSSHKey),
};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const Operation> KeyOperations() { return kKeys; }

}  // namespace tq::service
