#pragma once
// A peer that says what the fuzz input says: one end of a socketpair whose
// thread sends the input, then ends its sending side (so the code under test
// meets EOF, never a wait for more), and reads and drops whatever the other
// side sends until that side closes or the peer is destroyed. The other end
// goes to the code under test, which owns it. No file and no port is used.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace tq::fuzzing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::span<const uint8_t> script) : script_(script.begin(), script.end()) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(sv[0]);
      ::close(sv[1]);
      return;
    }
    mine_ = sv[0];
    theirs_ = sv[1];
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!::write(stopWrite_, &c, 1);
      thread_.join();
    }
    for (int fd : {mine_, theirs_, stopRead_, stopWrite_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The end for the code under test, once; -1 when the pair could not be made.
  int Take() {
    int fd = theirs_;
    theirs_ = -1;
    return fd;
  }

 private:
  void Run() {
    size_t sent = 0;
    bool open = true;
    if (script_.empty()) ::shutdown(mine_, SHUT_WR);
    char sink[16384];
    for (;;) {
      bool sending = sent < script_.size();
      pollfd p[2] = {{mine_, short(POLLIN | (sending ? POLLOUT : 0)), 0}, {stopRead_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(mine_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
      }
      if (sending && (p[0].revents & POLLOUT)) {
        ssize_t n = ::send(mine_, script_.data() + sent, script_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent = script_.size();
        if (sent == script_.size()) ::shutdown(mine_, SHUT_WR);
      }
      // The other side has closed: nothing more will come or go.
      if (!open) return;
    }
  }

  std::vector<uint8_t> script_;
  int mine_ = -1, theirs_ = -1, stopRead_ = -1, stopWrite_ = -1;
  std::thread thread_;
};

}  // namespace tq::fuzzing
