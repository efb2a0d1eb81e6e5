#pragma once
// The byte stream an IRC connection runs over: a connected socket (direct, or
// handed over by a tunnel's dialer) with TLS on top when asked for.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"
#include "net/fd.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tq::ircclient {

using UniqueFd = net::Fd;

using Clock = std::chrono::steady_clock;

// Opens a connected socket to host:port within the time-out. A tunnel
// supplies its own; the direct one is DialTCP.
using Dialer = std::function<Result<UniqueFd>(const std::string& host, int port, std::chrono::milliseconds timeout)>;

using net::DialTCP;
using net::JoinHostPort;

struct TLSOptions {
  std::string ServerName;  // sent as SNI (unless an IP address) and checked against the certificate
  std::string CAFile;      // trusted roots; empty for the system's
};

enum class IOStatus { Done, WantRead, WantWrite, Eof, Failed };

struct IOResult {
  IOStatus Status = IOStatus::Done;
  size_t Bytes = 0;
  Error Err;
};

// Non-blocking reads and writes on one socket. Used by one thread at a time.
class Stream {
 public:
  ~Stream();
  static std::unique_ptr<Stream> Plain(UniqueFd fd);
  // TLS 1.2 or newer with the peer's certificate and host name checked. The
  // handshake must finish by the deadline.
  static Result<std::unique_ptr<Stream>> TLS(UniqueFd fd, const TLSOptions& opts, Clock::time_point deadline,
                                             std::stop_token stop = {});

  int Fd() const { return fd_.Get(); }
  bool IsTLS() const { return ssl_ != nullptr; }
  IOResult Read(char* buf, size_t n);
  IOResult Write(const char* buf, size_t n);
  void Shutdown();

 private:
  Stream() = default;
  UniqueFd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace tq::ircclient
