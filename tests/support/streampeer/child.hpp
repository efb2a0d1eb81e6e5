#pragma once
// Starting and stopping a test peer process by its own pid (and the process
// group it leads, so per-connection children go with it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tq::testsupport {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv[0] (a full path) with stdout and stderr appended to logPath.
  // extraFd, when >= 0, is passed as descriptor 3.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, int extraFd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(log);
      return false;
    }
    if (pid == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      if (extraFd == 3)
        ::fcntl(3, F_SETFD, 0);
      else if (extraFd >= 0)
        ::dup2(extraFd, 3);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(log);
    pid_ = pid;
    return true;
  }

  pid_t Pid() const { return pid_; }

  // False once the process has exited (it is reaped then).
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // stragglers of the group
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Wait for the exit on a pidfd, bounded; then make sure.
    int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, 5000);
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::kill(-pid_, SIGKILL);  // stragglers of the group
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tq::testsupport
