#pragma once
// The byte stream an IRC connection runs over: a connected socket (direct, or
// handed over by a tunnel's dialer) with TLS on top when asked for.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tq::ircclient {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// Opens a connected socket to host:port within the time-out. A tunnel
// supplies its own; the direct one is DialTCP.
using Dialer = std::function<Result<UniqueFd>(const std::string& host, int port, std::chrono::milliseconds timeout)>;

// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(const std::string& host, int port);

// Resolves and connects with a non-blocking connect bounded by the deadline;
// a readable cancelFd (when >= 0) gives up at once.
Result<UniqueFd> DialTCP(const std::string& host, int port, Clock::time_point deadline, int cancelFd = -1);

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
                                             int cancelFd = -1);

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

// Waits until fd is ready for `events` (poll flags), the deadline passes
// (false), or cancelFd becomes readable (false).
bool WaitFd(int fd, short events, Clock::time_point deadline, int cancelFd);

}  // namespace tq::ircclient
