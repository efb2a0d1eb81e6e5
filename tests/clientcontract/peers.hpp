#pragma once
// Peers that hold a connect at one of its waits: a listener whose backlog is
// full (the dial hangs in SYN-SENT) and a server that accepts and then says
// nothing (a handshake, a proxy answer or a registration never comes).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq::contract {

inline int ListenLoopback(int backlog, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Connections to 127.0.0.1:port as the kernel lists them: state and socket
// inode of each.
struct TcpEntry {
  unsigned state = 0;
  unsigned long inode = 0;
};
inline std::vector<TcpEntry> ConnectionsTo(int port) {
  std::vector<TcpEntry> out;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(f, line)) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    char local[64], remote[64];
    TcpEntry e;
    if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &e.state, &e.inode) != 4)
      continue;
    if (std::string(remote).ends_with(want)) out.push_back(e);
  }
  return out;
}

class Blackhole {
 public:
  Blackhole() {
    fd_ = ListenLoopback(0, port_);
    for (int i = 0; i < 4; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(port_));
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(c);
      struct stat st {};
      if (::fstat(c, &st) == 0) fillInodes_.push_back(static_cast<unsigned long>(st.st_ino));
    }
  }
  ~Blackhole() {
    for (int c : fill_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Dials that hang now, the backlog's own connects left out (they may give
  // up meanwhile); a new dial shows as one more.
  int Hanging() const {
    int n = 0;
    for (const TcpEntry& e : ConnectionsTo(port_))
      if (e.state == 2 && std::find(fillInodes_.begin(), fillInodes_.end(), e.inode) == fillInodes_.end()) n++;
    return n;
  }
  // Every connection to the port, for a failure message.
  std::string Describe() const {
    std::string out = "port " + std::to_string(port_) + ":";
    for (const TcpEntry& e : ConnectionsTo(port_)) {
      const bool fill = std::find(fillInodes_.begin(), fillInodes_.end(), e.inode) != fillInodes_.end();
      out += " state " + std::to_string(e.state) + (fill ? " (backlog)" : "");
    }
    return out;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fill_;
  std::vector<unsigned long> fillInodes_;
};

// Accepts and never writes; counts connections and how many of them the
// client has ended (their descriptors are closed then, so nothing of ours
// stays open on a closed client's account).
class Silent {
 public:
  Silent() {
    fd_ = ListenLoopback(64, port_);
    t_ = std::thread([this] { Serve(); });
  }
  ~Silent() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    t_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }
  int Ended() const { return ended_; }

 private:
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          accepted_++;
        }
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;  // what the client says is read and dropped
        ::close(fds[i].fd);
        std::erase(conns_, fds[i].fd);
        ended_++;
      }
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, ended_{0};
  std::vector<int> conns_;
  std::thread t_;
};

// A gate a prompt waits at until the test opens it.
class Gate {
 public:
  void Enter() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  bool Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

}  // namespace tq::contract
