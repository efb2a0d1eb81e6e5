#pragma once
// A real VNC server for tests: TigerVNC's Xvnc on a free loopback port, no
// authentication, choosing its own display.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/deadline.hpp"
#include "support/streampeer/child.hpp"
#include "support/streampeer/script_server.hpp"

namespace tq::testsupport {

class XvncServer {
 public:
  static constexpr const char* kXvnc = "/usr/bin/Xvnc";

  static std::string Missing() {
    if (::access(kXvnc, X_OK) != 0) return std::string(kXvnc) + " not installed (tigervnc-standalone-server)";
    return {};
  }

  bool Start() {
    char tmpl[] = "/tmp/tq-xvnc-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    // A free port can be taken by a test running beside us before Xvnc binds
    // it (another Xvnc would greet with RFB too): only the port that our
    // Xvnc's log says it listens on is ours.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port_ = FreePort();
      std::string log = dir_ + "/xvnc" + std::to_string(attempt) + ".log";
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      bool ok = child_.Start({kXvnc, "-displayfd", "3", "-rfbport", std::to_string(port_), "-localhost",
                              "-SecurityTypes", "None", "-nolisten", "tcp", "-nolisten", "unix", "-nolock"},
                             log, fds[1]);
      ::close(fds[1]);
      if (ok) {
        // Xvnc writes its display number once it is up.
        pollfd p{fds[0], POLLIN, 0};
        ok = ::poll(&p, 1, 10000) > 0;
      }
      ::close(fds[0]);
      if (ok &&
          WaitForOwnListener(log, "Listening for VNC connections on local interface(s), port " +
                                      std::to_string(port_) + "\n",
                             [&] { return child_.Running(); }) &&
          WaitForPort(port_, kDeadline) && Greets())
        return true;
      child_.Stop();
    }
    return false;
  }

  int Port() const { return port_; }

  ~XvncServer() {
    child_.Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  bool Greets() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port_));
    char buf[4] = {};
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ok = ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 4 && std::string(buf, 4) == "RFB ";
    }
    ::close(fd);
    return ok;
  }

  PeerProcess child_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace tq::testsupport
