#pragma once
// Loopback port helpers shared by every test peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "support/deadline.hpp"

namespace tq::testsupport {

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls until something accepts TCP connections on 127.0.0.1:port or the
// deadline passes.
inline bool WaitForPort(int port, std::chrono::milliseconds within = kDeadline) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// A server given a port from FreePort may lose it to another test before it
// binds; a port that answers is then someone else's. Only the server's own
// word counts: polls until its log holds `needle` (true), it has exited
// (false: pick another port and start again) or the deadline passes.
inline bool WaitForOwnListener(const std::string& logPath, const std::string& needle,
                               const std::function<bool()>& running,
                               std::chrono::milliseconds within = kDeadline) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(logPath);
    std::stringstream text;
    text << f.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
    if (!running()) return false;
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// Starting attempts for a server on a FreePort port.
inline constexpr int kPortAttempts = 8;

}  // namespace tq::testsupport
