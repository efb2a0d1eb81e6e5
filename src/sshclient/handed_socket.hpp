#pragma once
// The socket a libssh session was given with SSH_OPTIONS_FD, closed once.
// libssh closes it itself on some paths (the server's disconnect message, a
// failed write, ssh_free of a session that is no longer connected) and leaves
// it open on others (ssh_disconnect keeps a socket given by option), and a
// number it closed may by then name another thread's file or socket. So the
// socket is known by its inode, taken while it is surely ours, and closed
// only while its number still names that inode.
#include <sys/stat.h>
#include <unistd.h>

namespace tq::sshclient {

class HandedSocket {
 public:
  HandedSocket() = default;
  // fd must be the open socket, not yet closed by anyone.
  explicit HandedSocket(int fd) {
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      fd_ = fd;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  // After the session is freed.
  void CloseIfStillOurs() {
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  dev_t dev_{};
  ino_t ino_{};
};

}  // namespace tq::sshclient
