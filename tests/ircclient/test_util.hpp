/*
 * Gives the IRC tests blocking sockets on the loopback address and a thread-shared store of client
 * events. A test either accepts the client's connection from a ScriptServer or dials a server
 * itself; both hand back a LinePeer, which owns the descriptor and splits the byte stream into
 * lines. What the client reports goes the other way, through the callback of Events into a list
 * that the test thread searches. Waits on both sides are bounded by a timeout and answer nullopt
 * when it runs out, so a missing line or event fails a test instead of hanging it.
 */
#pragma once
// Helpers for the IRC tests: a line-oriented peer over a socket (the scripted
// server's side of a connection, or a second user on a real server), and an
// event collector that waits with a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "ircclient/client.hpp"
#include "support/deadline.hpp"

namespace tq::ircclient {
// GoogleTest finds this by argument-dependent lookup when a check on a RoomInfo fails, so it has
// to stay in the namespace of RoomInfo.
inline void PrintTo(const RoomInfo& r, std::ostream* os) { *os << "{" << r.Name << ", " << r.Topic << ", " << r.Users << "}"; }
}  // namespace tq::ircclient

namespace tq::ircclient::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LinePeer {
 public:
  LinePeer() = default;
  explicit LinePeer(int fd) : fd_(fd) {}
  // The source gives up its descriptor; otherwise its destructor would close the socket that now
  // belongs here.
  LinePeer(LinePeer&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  // Swapping closes nothing at once: the old socket moves into the source and is closed when that
  // is destroyed or closed.
  LinePeer& operator=(LinePeer&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(buf_, o.buf_);
    return *this;
  }
  ~LinePeer() { Close(); }

  static std::optional<LinePeer> Dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return LinePeer(fd);
  }

  bool Valid() const { return fd_ >= 0; }
  // Resetting the descriptor makes a second call, or the destructor after it, do nothing. Lines
  // already buffered can still be read.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends only the sending direction, so the other side sees end of stream while its replies can
  // still be read here.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Send(std::string_view line) { SendRaw(std::string(line) + "\r\n"); }

  // The next line without CR LF; nullopt on time-out or end of stream.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      // The buffer comes before the clock and the socket, as one recv may bring several lines.
      // From "PING x\r\nPO" the newline is at 7: "PING x" is returned and "PO" waits for its
      // remainder.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      // poll ignores a negative descriptor, so an unconnected peer waits out the whole timeout
      // here.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads lines until one satisfies pred; nullopt when none does in time.
  std::optional<std::string> WaitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    // One deadline covers all the lines read, so a steady flow of unwanted ones can't extend the
    // wait. Lines that fail pred are consumed and lost to later calls.
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
  }
  std::optional<std::string> WaitPrefix(const std::string& prefix, std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  }
  // Answers PINGs while waiting, as a real user's client would.
  std::optional<std::string> WaitContains(const std::string& part, std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    return WaitLine(
        [&](const std::string& l) {
          // "PING :abc" is answered with "PONG :abc". The line is still searched afterwards, so a
          // PING can itself be the match.
          if (l.rfind("PING ", 0) == 0) Send("PONG " + l.substr(5));
          return l.find(part) != std::string::npos;
        },
        timeout);
  }

  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// One listening socket on 127.0.0.1 that plays a scripted server.
class ScriptServer {
 public:
  ScriptServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, which lets the kernel pick a free port; getsockname below
    // learns which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ScriptServer() { ::close(fd_); }
  int Port() const { return port_; }

  std::optional<LinePeer> Accept(std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    pollfd p{fd_, POLLIN, 0};
    // accept4 would block without limit, so poll first waits for a pending connection.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    return LinePeer(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Events {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    all_.push_back(e);
    cv_.notify_all();
  }
  // The callback holds a bare pointer to this object, which must outlive whatever may still call
  // it.
  std::function<void(const Event&)> Handler() {
    return [this](const Event& e) { Add(e); };
  }
  // The first event from index `from` on that satisfies pred.
  std::optional<Event> WaitFor(const std::function<bool(const Event&)>& pred,
                               std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    // Each wake-up scans the list from its start, so an event that arrived before the call matches
    // at once. pred runs with the mutex held and must not call back into this object.
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : all_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Event> WaitType(const std::string& type, const std::string& target = "",
                                std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
    // An empty target accepts events for any target.
    return WaitFor([&](const Event& e) { return e.Type == type && (target.empty() || e.Target == target); }, timeout);
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Call this before the action under test when an older event could satisfy the next wait.
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> all_;
};

}  // namespace tq::ircclient::testing
