#include "localshell/localshell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "terminalenv/terminalenv.hpp"

namespace tq::localshell {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string passwdField(bool shell) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) return {};
  const char* v = shell ? out->pw_shell : out->pw_dir;
  return v != nullptr ? std::string(v) : std::string();
}

// The search the shell of a bare name goes through, done before fork so the
// child only calls execve.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return Failf("exec: %q: executable file not found in $PATH", name);
}

void signalFd(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

// What one started shell holds. The master side closes when the last holder
// lets go: the client while the shell runs, its two threads, and any Write in
// flight, so no descriptor is closed under a thread that still uses it.
struct Client::Running {
  Fd master;
  Fd wake;  // Close: the reader stops at once
  Fd gone;  // the shell was reaped: the reader drains and stops
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
};

std::string DefaultShell() {
  if (const char* s = ::getenv("SHELL"); s != nullptr && *s != '\0') return s;
  if (auto s = passwdField(true); !s.empty()) return s;
  return "/bin/sh";
}

std::string HomeDir() {
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return passwdField(false);
}

bool isNormalPTYClosure(int err) { return err == 0 || err == EIO || err == EBADF; }

bool bytesContainCommandBoundary(std::span<const uint8_t> data) {
  for (uint8_t b : data)
    if (b == 13 || b == 10 || b == 4) return true;
  return false;
}

std::shared_ptr<Client> NewClient(std::string shell, uint16_t cols, uint16_t rows, std::string startDir,
                                  DataFunc onData, ErrorFunc onError, CloseFunc onClose) {
  std::shared_ptr<Client> c(new Client());
  c->shell_ = shell.empty() ? DefaultShell() : std::move(shell);
  c->startDir_ = startDir.empty() ? HomeDir() : std::move(startDir);
  c->cols_ = cols == 0 ? 80 : cols;
  c->rows_ = rows == 0 ? 24 : rows;
  c->onData_ = std::move(onData);
  c->onError_ = std::move(onError);
  c->onClose_ = std::move(onClose);
  return c;
}

Client::~Client() = default;

Status Client::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("shell already closed");
  if (run_) return Fail("shell already running");
  auto fail = [&](const std::string& why) { return Failf("failed to start shell %q: %w", shell_, Error(why)); };

  auto path = lookPath(shell_);
  if (!path) return fail(path.error().Text());

  // Everything the child needs, built before fork.
  const std::vector<std::string> env = terminalenv::LocalShellEnv(terminalenv::ProcessEnv());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string argv0 = shell_;
  char* argv[] = {argv0.data(), nullptr};
  const std::string dir = startDir_;
  const std::string& exe = *path;

  auto run = std::make_shared<Running>();
  run->master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (run->master.fd < 0) return fail("posix_openpt: " + ErrnoText(errno));
  if (::grantpt(run->master.fd) != 0 || ::unlockpt(run->master.fd) != 0) return fail("unlockpt: " + ErrnoText(errno));
  char name[PATH_MAX];
  if (::ptsname_r(run->master.fd, name, sizeof name) != 0) return fail("ptsname: " + ErrnoText(errno));
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.fd < 0) return fail("open " + std::string(name) + ": " + ErrnoText(errno));
  winsize ws{};
  ws.ws_row = rows_;
  ws.ws_col = cols_;
  ::ioctl(run->master.fd, TIOCSWINSZ, &ws);
  run->wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  run->gone.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (run->wake.fd < 0 || run->gone.fd < 0) return fail("eventfd: " + ErrnoText(errno));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe: " + ErrnoText(errno));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  // No handler of ours may run in the child between fork and exec.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    int step = 0;  // 0 terminal, 1 chdir, 2 exec
    if (::setsid() < 0 || ::ioctl(slave.fd, TIOCSCTTY, 0) < 0 || ::dup2(slave.fd, 0) < 0 ||
        ::dup2(slave.fd, 1) < 0 || ::dup2(slave.fd, 2) < 0) {
      step = 0;
    } else if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      step = 1;
    } else {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(exe.c_str(), argv, envp.data());
      step = 2;
    }
    int report[2] = {step, errno};
    ssize_t ignored = ::write(errWrite.fd, report, sizeof report);
    (void)ignored;
    ::_exit(127);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail("fork: " + ErrnoText(forkErr));
  ::close(slave.fd);
  slave.fd = -1;
  ::close(errWrite.fd);
  errWrite.fd = -1;

  int report[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(errRead.fd, report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (report[0]) {
      case 1: return fail("chdir " + dir + ": " + ErrnoText(report[1]));
      case 2: return fail("exec " + exe + ": " + ErrnoText(report[1]));
      default: return fail("controlling terminal: " + ErrnoText(report[1]));
    }
  }

  run->pid = pid;
  pid_ = pid;
  run_ = run;
  started_ = true;
  threadsRunning_ = 2;
  auto self = shared_from_this();
  try {
    std::thread([self, run] { self->exitWatcher(run); }).detach();
  } catch (const std::exception& e) {
    // Without its watcher nobody would reap the shell: end it here.
    ::killpg(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run_.reset();
    started_ = false;
    threadsRunning_ = 0;
    pid_ = -1;
    return fail(std::string("thread: ") + e.what());
  }
  try {
    std::thread([self, run] { self->readLoop(run); }).detach();
  } catch (const std::exception&) {
    // The watcher still reaps the shell once it is told to end.
    --threadsRunning_;
    closed_ = true;
    run_.reset();
    ::killpg(pid, SIGKILL);
    {
      std::lock_guard l(run->mu);
      run->readerDone = true;
    }
    return fail("thread: cannot start the reader");
  }
  return Ok();
}

void Client::readLoop(std::shared_ptr<Running> run) {
  DataFunc onData;
  ErrorFunc onError;
  {
    std::lock_guard lock(mu_);
    onData = onData_;
    onError = onError_;
  }
  std::vector<uint8_t> buf(kReadBufferSize);
  int err = 0;
  bool draining = false;
  for (;;) {
    pollfd fds[3] = {{run->master.fd, POLLIN, 0}, {run->wake.fd, POLLIN, 0}, {run->gone.fd, POLLIN, 0}};
    int r = ::poll(fds, draining ? 2 : 3, draining ? 50 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;  // the shell is gone and its terminal is quiet
    if (fds[1].revents != 0) break;
    if (!draining && fds[2].revents != 0) draining = true;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(run->master.fd, buf.data(), buf.size());
    if (n > 0) {
      // A pty hands out a few KiB per read; take what is already waiting
      // too, so a busy shell costs one block per buffer, not per read.
      size_t filled = size_t(n);
      int avail = 0;
      while (filled < buf.size() && ::ioctl(run->master.fd, FIONREAD, &avail) == 0 && avail > 0) {
        ssize_t more = ::read(run->master.fd, buf.data() + filled, std::min(buf.size() - filled, size_t(avail)));
        if (more <= 0) break;
        filled += size_t(more);
      }
      keepSize(*run);
      if (onData) {
        try {
          onData(std::span<const uint8_t>(buf.data(), filled));
        } catch (...) {
        }
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR || errno == EAGAIN) continue;
    err = errno;
    break;
  }
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (!closed && !isNormalPTYClosure(err) && onError) {
    try {
      onError(Errorf("read /dev/ptmx: %s", ErrnoText(err)));
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(run->mu);
    run->readerDone = true;
  }
  run->cv.notify_all();
  onData = nullptr;
  onError = nullptr;
  run.reset();
  std::lock_guard lock(mu_);
  --threadsRunning_;
  ended_.notify_all();
}

void Client::keepSize(const Running& run) {
  winsize want{};
  std::pair<uint16_t, uint16_t> undone;
  {
    std::lock_guard lock(mu_);
    if (!undoneSize_) return;
    undone = *undoneSize_;
    want.ws_col = cols_;
    want.ws_row = rows_;
  }
  winsize now{};
  if (::ioctl(run.master.fd, TIOCGWINSZ, &now) != 0) return;
  const std::pair<uint16_t, uint16_t> seen{now.ws_col, now.ws_row};
  if (seen == std::pair<uint16_t, uint16_t>{want.ws_col, want.ws_row}) return;
  std::lock_guard lock(mu_);
  if (undoneSize_ != undone) return;  // a newer resize (or a command) decided
  if (seen != undone) {
    // The user's own size: the watch is over, so it stays.
    undoneSize_.reset();
    return;
  }
  // A write-back. The watch goes on until the next command: bash reads and
  // writes the size again at its prompt, and this setting can land between
  // the two. Under the lock, so a resize cannot come between.
  want.ws_col = cols_;
  want.ws_row = rows_;
  ::ioctl(run.master.fd, TIOCSWINSZ, &want);
}

void Client::exitWatcher(std::shared_ptr<Running> run) {
  // Wait without reaping first, so Close can still signal the group safely.
  siginfo_t si{};
  while (::waitid(P_PID, id_t(run->pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    int status = 0;
    while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    exitStatus_ = status;
  }
  signalFd(run->gone.fd);
  {
    // Let the reader hand out the shell's last output before the end is told.
    std::unique_lock lock(run->mu);
    run->cv.wait_for(lock, std::chrono::seconds(5), [&] { return run->readerDone; });
  }
  bool wasClosed;
  CloseFunc onClose;
  {
    std::lock_guard lock(mu_);
    wasClosed = closed_;
    closed_ = true;
    if (run_ == run) run_.reset();
    onClose = onClose_;
  }
  run.reset();
  if (!wasClosed && onClose) {
    try {
      onClose();
    } catch (...) {
    }
  }
  onClose = nullptr;
  DataFunc d;
  ErrorFunc e;
  CloseFunc c;
  {
    std::lock_guard lock(mu_);
    if (--threadsRunning_ == 0) {
      // Nothing calls the handlers any more: let go of what they hold.
      d = std::move(onData_);
      e = std::move(onError_);
      c = std::move(onClose_);
    }
    ended_.notify_all();
  }
}

Status Client::Write(std::span<const uint8_t> data) {
  if (bytesContainCommandBoundary(data)) {
    captureWorkingDirectory();
    // The user's next command: a size it sets is the user's own.
    std::lock_guard lock(mu_);
    undoneSize_.reset();
  }
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (!run) return Fail("shell not running");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(run->master.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write /dev/ptmx: %s", ErrnoText(errno));
    }
    off += size_t(n);
  }
  return Ok();
}

Status Client::Resize(uint16_t cols, uint16_t rows) {
  std::shared_ptr<Running> run;
  winsize ws{};
  {
    std::lock_guard lock(mu_);
    const std::pair<uint16_t, uint16_t> before{cols_, rows_};
    if (cols != 0) cols_ = cols;
    if (rows != 0) rows_ = rows;
    run = run_;
    ws.ws_col = cols_;
    ws.ws_row = rows_;
    if (!run) return Ok();
    // Set while holding the lock: a block read between the new view size and
    // the terminal's would see the old size and end the watch as a write-back.
    if (::ioctl(run->master.fd, TIOCSWINSZ, &ws) != 0) return Failf("ioctl TIOCSWINSZ: %s", ErrnoText(errno));
    if (before != std::pair<uint16_t, uint16_t>{cols_, rows_}) undoneSize_ = before;
  }
  return Ok();
}

void Client::Close() {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    run = std::move(run_);
    if (run && !reaped_) {
      // The shell's group and whatever job holds the terminal's foreground.
      const pid_t fg = ::tcgetpgrp(run->master.fd);
      if (fg > 0 && fg != run->pid) ::killpg(fg, SIGKILL);
      if (::killpg(run->pid, SIGKILL) != 0) ::kill(run->pid, SIGKILL);
    }
  }
  if (run) signalFd(run->wake.fd);
}

void Client::captureWorkingDirectory() {
  std::lock_guard lock(mu_);
  if (!run_ || reaped_) return;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/cwd", int(pid_));
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n > 0) startDir_.assign(buf, size_t(n));
}

std::string Client::WorkingDirectory() const {
  std::lock_guard lock(mu_);
  return startDir_;
}

std::optional<int> Client::ExitStatus() const {
  std::lock_guard lock(mu_);
  return exitStatus_;
}

bool Client::WaitEnded(std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, within, [&] { return threadsRunning_ == 0; });
}

std::pair<uint16_t, uint16_t> Client::Size() const {
  std::lock_guard lock(mu_);
  return {cols_, rows_};
}

}  // namespace tq::localshell
