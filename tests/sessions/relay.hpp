#pragma once
// A TCP relay on a fixed loopback port in front of a real server: Down()
// drops every carried connection and stops listening (a crashed server),
// Up() listens on the same port again (the server restarted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  // Both return once the relay's loop has acted.
  void Down() {
    {
      std::lock_guard lock(mu_);
      down_ = true;
    }
    while (listening_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Up() {
    {
      std::lock_guard lock(mu_);
      down_ = false;
    }
    while (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void Listen(int port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listening_ = true;
  }
  void CloseAll() {
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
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
      if (!down && lfd_ < 0) Listen(port_);
      std::vector<pollfd> fds;
      if (lfd_ >= 0) fds.push_back({lfd_, POLLIN, 0});
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      size_t i = 0;
      if (lfd_ >= 0) {
        if (fds[i++].revents & POLLIN) {
          int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
          int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(uint16_t(target_));
          if (c >= 0 && ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs_.push_back({c, u});
          } else {
            if (c >= 0) ::close(c);
            ::close(u);
          }
          continue;
        }
      }
      for (size_t k = 0; k < pairs_.size(); ++k) {
        auto [a, b] = pairs_[k];
        bool dead = false;
        for (auto [from, to, ev] : {std::tuple{a, b, fds[i].revents}, std::tuple{b, a, fds[i + 1].revents}}) {
          if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[65536];
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) dead = true;
        }
        i += 2;
        if (dead) {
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
  int port_ = 0;
  std::mutex mu_;
  bool down_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace tq::sessions
