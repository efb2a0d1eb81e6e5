#pragma once
// A loopback TCP peer driven step by step by a test: it accepts one
// connection, sends exact bytes and reads what the client sent, with
// bounded waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/deadline.hpp"
#include "support/net.hpp"

namespace tq::testsupport {

class ScriptServer {
 public:
  ScriptServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  int Port() const { return port_; }

  bool Accept(std::chrono::milliseconds within = kDeadline) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, int(within.count())) <= 0) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  bool Send(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(conn_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // Reads until exactly n bytes have come, the peer closes or time runs out.
  std::string Read(size_t n, std::chrono::milliseconds within = kDeadline) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }

  // Everything that arrives within the quiet period (for "nothing more came").
  std::string Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::string out;
    for (;;) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) break;
      char buf[65536];
      ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }

  // True when the peer has closed its side within the time.
  bool SeesEOF(std::chrono::milliseconds within = kDeadline) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{conn_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, int(std::max<int64_t>(left.count(), 1))) <= 0) return false;
      char buf[4096];
      ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
    return false;
  }

  // Ends the connection both ways; a Send blocked on another thread returns.
  void Shutdown() {
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

  void CloseConn() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

}  // namespace tq::testsupport
