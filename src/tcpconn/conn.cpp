#include "tcpconn/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/format.hpp"

namespace tq::tcpconn {
namespace {

std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in->sin6_port));
  }
  return "?";
}

}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

Conn::Conn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    local_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss));
  len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    remote_ = SockAddrText(reinterpret_cast<sockaddr*>(&ss));
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Conn::OpError(const char* op, int err) const {
  return Sprintf("%s tcp %s->%s: %s", op, local_, remote_, ErrnoText(err));
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return Failf("read tcp %s->%s: use of closed network connection", local_, remote_);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      if (buf.empty()) return size_t(0);
      if (closed_.load()) return Failf("read tcp %s->%s: use of closed network connection", local_, remote_);
      return Fail("EOF");
    }
    if (errno == EINTR) continue;
    int err = errno;
    if (closed_.load()) return Failf("read tcp %s->%s: use of closed network connection", local_, remote_);
    return Fail(OpError("read", err));
  }
}

Status Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  size_t off = 0;
  while (off < data.size()) {
    if (closed_.load()) return Failf("write tcp %s->%s: use of closed network connection", local_, remote_);
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OpError("write", errno));
    }
    off += size_t(n);
  }
  return Ok();
}

Status Conn::Close() {
  if (closed_.exchange(true)) return Failf("close tcp %s->%s: use of closed network connection", local_, remote_);
  if (fd_ >= 0 && ::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(OpError("close", errno));
  return Ok();
}

int Conn::Release() {
  int fd = fd_;
  fd_ = -1;
  closed_.store(true);
  return fd;
}

Result<std::shared_ptr<Conn>> Dial(std::string_view host, int64_t port, std::chrono::milliseconds timeout) {
  const std::string address = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return Failf("dial tcp %s: invalid port", address);
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string hostText(host);
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : (rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    return Failf("dial tcp: lookup %s: %s", hostText, why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  std::string lastError = Sprintf("dial tcp %s: no addresses", address);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const std::string target = SockAddrText(ai->ai_addr);
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = Sprintf("dial tcp %s: socket: %s", target, ErrnoText(errno));
      continue;
    }
    bool ok = false;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno != EINPROGRESS) {
      lastError = Sprintf("dial tcp %s: connect: %s", target, ErrnoText(errno));
    } else {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          lastError = Sprintf("dial tcp %s: i/o timeout", target);
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) {
          lastError = Sprintf("dial tcp %s: poll: %s", target, ErrnoText(errno));
          break;
        }
        if (pr == 0) continue;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
          lastError = Sprintf("dial tcp %s: connect: %s", target, ErrnoText(soErr));
        } else {
          ok = true;
        }
        break;
      }
    }
    if (!ok) {
      ::close(fd);
      if (std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_shared<Conn>(fd);
  }
  return Fail(lastError);
}

}  // namespace tq::tcpconn
