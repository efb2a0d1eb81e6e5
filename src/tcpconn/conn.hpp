#pragma once
// A blocking TCP connection with Go-like error texts, shared by the clients
// that carry one plain stream (Telnet, raw TCP, the VNC relay's server side).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/fd.hpp"

namespace tq::tcpconn {

class Conn {
 public:
  // Takes ownership of a connected stream socket.
  explicit Conn(net::Fd fd);
  explicit Conn(int fd) : Conn(net::Fd(fd)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to buf.size() bytes. End of stream is the error "EOF"; a read on
  // a connection that Close closed is "... use of closed network connection".
  Result<size_t> Read(std::span<uint8_t> buf);
  // Writes all bytes in one call; concurrent writers never interleave. A
  // peer that went away is an error (never SIGPIPE).
  Status Write(std::span<const uint8_t> data);
  // Ends the connection both ways and wakes a blocked reader. The descriptor
  // itself stays allocated until the object dies, so a reader that still
  // holds the object can never read from a reused descriptor number.
  Status Close();
  bool Closed() const { return closed_.load(); }
  // Hands the descriptor over (for callers that drive it themselves); the
  // object no longer closes it.
  int Release();
  int Fd() const { return fd_.Get(); }
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  std::string OpError(const char* op, int err) const;
  Error ClosedError(const char* op) const;

  net::Fd fd_;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  std::string local_, remote_;
};

// Resolves host and connects within timeout, or until `stop` is asked to
// stop. Errors read like "dial tcp 127.0.0.1:1: connect: connection refused"
// or "... i/o timeout" (see net::DialTCP).
Result<std::shared_ptr<Conn>> Dial(std::string_view host, int64_t port, std::chrono::milliseconds timeout,
                                   std::stop_token stop = {});

}  // namespace tq::tcpconn
