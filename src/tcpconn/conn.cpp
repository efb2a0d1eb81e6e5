/*
 * Carries one TCP stream over a blocking socket whose descriptor the object owns. Close sets
 * closed_ before it shuts the socket down, so a reader woken by the shutdown finds the flag and
 * reports a closed connection instead of end of stream. Writers take turns under writeMu_, which
 * Close does not take, so it need not wait for a blocked write.
 */
#include "tcpconn/conn.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"

namespace tq::tcpconn {

Conn::Conn(net::Fd fd) : fd_(std::move(fd)) {
  local_ = net::LocalAddress(fd_.Get());
  remote_ = net::PeerAddress(fd_.Get());
  if (local_.empty()) local_ = "?";
  if (remote_.empty()) remote_ = "?";
}

std::string Conn::OpError(const char* op, int err) const {
  return Sprintf("%s tcp %s->%s: %s", op, local_, remote_, ErrnoText(err));
}

Error Conn::ClosedError(const char* op) const {
  return Error(Sprintf("%s tcp %s->%s: use of closed network connection", op, local_, remote_));
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return Fail(ClosedError("read"));
    ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) {
      // recv also returns 0 for an empty buffer, which must not be taken for end of stream.
      if (buf.empty()) return size_t(0);
      if (closed_.load()) return Fail(ClosedError("read"));
      return Fail("EOF");
    }
    if (errno == EINTR) continue;
    int err = errno;
    if (closed_.load()) return Fail(ClosedError("read"));
    return Fail(OpError("read", err));
  }
}

Status Conn::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  size_t off = 0;
  while (off < data.size()) {
    if (closed_.load()) return Fail(ClosedError("write"));
    ssize_t n = ::send(fd_.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OpError("write", errno));
    }
    // send may accept only part: if 4 of 10 bytes go out, the next round sends 6 from offset 4.
    off += size_t(n);
  }
  return Ok();
}

Status Conn::Close() {
  // The exchange lets one caller through to the shutdown; later callers get the closed error.
  if (closed_.exchange(true)) return Fail(ClosedError("close"));
  if (fd_ && ::shutdown(fd_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return Fail(OpError("close", errno));
  return Ok();
}

int Conn::Release() {
  closed_.store(true);
  return fd_.Release();
}

Result<std::shared_ptr<Conn>> Dial(std::string_view host, int64_t port, std::chrono::milliseconds timeout,
                                   std::stop_token stop) {
  auto fd = net::DialTCP(host, port, net::Clock::now() + timeout, std::move(stop));
  if (!fd) return std::unexpected(fd.error());
  return std::make_shared<Conn>(std::move(*fd));
}

}  // namespace tq::tcpconn
