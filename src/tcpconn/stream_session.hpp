#pragma once
// What the raw TCP and Telnet clients share: one TCP connection at a time,
// dialled by Open (which Close can stop), a reader thread per connection
// that hands each block to the protocol's byte filter, and Close. The life
// cycle is the one of net/lifecycle.hpp: Close from any thread at any time,
// a new Open after a close, a handler may drop the last reference.
//
// Threads: the reader of each connection holds the session (shared_ptr), so
// a connected session lives until it is closed or the peer hangs up; owners
// always Close. OnBytes runs on the reader thread only, one block at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "net/lifecycle.hpp"
#include "tcpconn/conn.hpp"

namespace tq::tcpconn {

inline constexpr size_t kStreamReadBuffer = 4096;

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  using ErrorFunc = std::function<void(const Error&)>;
  using CloseFunc = std::function<void()>;

  virtual ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  bool IsConnected();
  // Ends the connection (or stops an Open in progress). onClose runs once
  // per connection, for whichever of this and the reader's end comes first.
  Status Close();

 protected:
  StreamSession() = default;

  // Dials host:port within timeout and starts the reader. A dial failure is
  // wrapped as Sprintf(failFormat, address, cause) ("... %s ... %w").
  Status Open(std::string_view host, int64_t port, std::chrono::milliseconds timeout, const char* failFormat);
  void SetHandlers(ErrorFunc onError, CloseFunc onClose);
  // The live connection, or "not connected".
  Result<std::shared_ptr<Conn>> LiveConn();
  // Reports an error through onError (on the calling thread).
  void ReportError(const Error& e);

  // The byte filter: every block the reader got, in order.
  virtual void OnBytes(std::span<const uint8_t> block) = 0;
  // Runs before the reader of a new connection starts (reset the parser).
  virtual void OnOpen() {}

 private:
  void ReadLoop(std::shared_ptr<Conn> conn, uint64_t generation);
  Status CloseLive(uint64_t generation, bool onlyIfLive);

  std::mutex mu_;
  net::Lifecycle life_;
  std::shared_ptr<Conn> conn_;
  ErrorFunc onError_;
  CloseFunc onClose_;
  std::thread reader_;
};

}  // namespace tq::tcpconn
