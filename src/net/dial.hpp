#pragma once
// TCP dialling and bounded socket waits shared by every client. Each wait
// ends at its deadline or as soon as its stop token is asked to stop,
// whichever comes first; a default token never stops.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/fd.hpp"

namespace tq::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The error kind and text of a wait that its stop token ended.
inline constexpr std::string_view kCancelledKind = "net.cancelled";
inline constexpr std::string_view kCancelledText = "operation was canceled";
Error CancelledError();
bool IsCancelled(const Error& e);

enum class WaitResult { Ready, Timeout, Stopped };

// Waits until `fd` has one of `events` (poll flags; an error or hang-up
// counts as ready), the deadline passes or `stop` is asked to stop.
Result<WaitResult> WaitFd(int fd, short events, Deadline deadline, std::stop_token stop = {});

// Resolves host and connects to each address in turn within the deadline.
// The socket is blocking, close-on-exec, with TCP_NODELAY. Errors read like
// Go's: "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:22: i/o timeout", "dial tcp: lookup h: no such host",
// "dial tcp 127.0.0.1:22: operation was canceled" (of kind kCancelledKind).
Result<Fd> DialTCP(std::string_view host, int64_t port, Deadline deadline, std::stop_token stop = {});
// The same for "host:port".
Result<Fd> DialTCP(std::string_view address, Deadline deadline, std::stop_token stop = {});

// Writes every byte or reads exactly n bytes of a (blocking or not) socket,
// bounded like WaitFd. Errors: "i/o timeout", "unexpected EOF", the system's
// text, or the cancelled error.
Status WriteAll(int fd, std::string_view data, Deadline deadline, std::stop_token stop = {});
Result<std::string> ReadExact(int fd, size_t n, Deadline deadline, std::stop_token stop = {});
// Reads what is there, at least one byte, without taking more than `max`.
Result<std::string> ReadSome(int fd, size_t max, Deadline deadline, std::stop_token stop = {});

// While alive, a stop request shuts the socket down both ways, so a library
// blocked on it (libssh, OpenSSL) wakes with an error. Destroy it before the
// descriptor is closed.
class ShutdownOnStop {
 public:
  ShutdownOnStop(std::stop_token stop, int fd);
  ~ShutdownOnStop();
  ShutdownOnStop(const ShutdownOnStop&) = delete;
  ShutdownOnStop& operator=(const ShutdownOnStop&) = delete;
  // True when the stop request has shut the socket.
  bool Fired() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tq::net
