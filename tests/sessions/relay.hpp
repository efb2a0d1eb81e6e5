#pragma once
// A TCP relay on a fixed loopback port in front of a real server: Down()
// drops every carried connection and stops listening (a crashed server),
// Up() listens on the same port again (the server restarted).
//
// Nothing here waits without a bound: Down() and Up() give up after a
// deadline and say what the loop was doing, and every socket has send and
// connect time-outs, so a peer that stops reading cannot hold the loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tq::sessions {

class Relay {
 public:
  explicit Relay(int target) : target_(target) {
    Listen(0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    CloseAll();
  }
  int Port() const { return port_; }
  // Both return once the relay's loop has acted: empty, or what was seen
  // when the deadline passed.
  std::string Down(std::chrono::milliseconds within = std::chrono::seconds(30)) { return Set(true, within); }
  std::string Up(std::chrono::milliseconds within = std::chrono::seconds(30)) { return Set(false, within); }
  // For a watchdog's report.
  std::string State() {
    std::lock_guard lock(mu_);
    return "relay on port " + std::to_string(port_) + (down_ ? " asked down" : " asked up") +
           (listening_ ? ", listening" : ", not listening") + ", " + std::to_string(carried_) +
           " connections carried, loop: " + doing_ + (lastError_.empty() ? "" : ", last error: " + lastError_);
  }

 private:
  std::string Set(bool down, std::chrono::milliseconds within) {
    {
      std::lock_guard lock(mu_);
      down_ = down;
    }
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (listening_ == down) {
      if (std::chrono::steady_clock::now() >= deadline)
        return std::string(down ? "Down" : "Up") + " did not take effect: " + State();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }
  void Doing(const char* what) {
    std::lock_guard lock(mu_);
    doing_ = what;
  }
  void Failed(const char* what) {
    std::string text = std::string(what) + ": " + std::strerror(errno);
    std::lock_guard lock(mu_);
    lastError_ = std::move(text);
  }
  static void Bound(int fd) {
    // Also bounds connect() on Linux.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Always the same port once chosen: a bind that fails (the port taken
  // meanwhile) is tried again by the loop, never replaced by another port.
  void Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Failed("bind");
      ::close(fd);
      return;
    }
    if (::listen(fd, 64) != 0) {
      Failed("listen");
      ::close(fd);
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    lfd_ = fd;
    port_ = ntohs(a.sin_port);
    listening_ = true;
  }
  void CloseAll() {
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
    {
      std::lock_guard lock(mu_);
      carried_ = 0;
    }
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
    listening_ = false;
  }
  void Loop() {
    while (!stop_) {
      bool down;
      {
        std::lock_guard lock(mu_);
        down = down_;
      }
      if (down && lfd_ >= 0) CloseAll();
      if (!down && lfd_ < 0) {
        Listen(port_);
        if (lfd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::vector<pollfd> fds;
      if (lfd_ >= 0) fds.push_back({lfd_, POLLIN, 0});
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      Doing("poll");
      ::poll(fds.data(), fds.size(), 20);
      size_t i = 0;
      if (lfd_ >= 0) {
        if (fds[i++].revents & POLLIN) {
          Doing("accept and connect to the server");
          int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c >= 0) {
            // Blocking with a send time-out from here on.
            ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
            Bound(c);
          }
          int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          Bound(u);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(uint16_t(target_));
          if (c >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs_.push_back({c, u});
            std::lock_guard lock(mu_);
            ++carried_;
          } else {
            if (c >= 0) Failed("connect to the server");
            if (c >= 0) ::close(c);
            ::close(u);
          }
          continue;
        }
      }
      Doing("relay bytes");
      for (size_t k = 0; k < pairs_.size(); ++k) {
        auto [a, b] = pairs_[k];
        bool dead = false;
        for (auto [from, to, ev] : {std::tuple{a, b, fds[i].revents}, std::tuple{b, a, fds[i + 1].revents}}) {
          if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = ::read(from, buf, sizeof buf);
          // A short or timed-out send drops the pair, as a crashed peer would.
          if (n <= 0 || ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) dead = true;
        }
        i += 2;
        if (dead) {
          {
            std::lock_guard lock(mu_);
            --carried_;
          }
          ::close(a);
          ::close(b);
          pairs_[k] = {-1, -1};
        }
      }
      std::erase_if(pairs_, [](auto& p) { return p.first < 0; });
    }
  }

  int target_;
  int lfd_ = -1;
  std::atomic<int> port_{0};
  std::mutex mu_;
  bool down_ = false;
  size_t carried_ = 0;
  std::string doing_ = "starting";
  std::string lastError_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace tq::sessions
