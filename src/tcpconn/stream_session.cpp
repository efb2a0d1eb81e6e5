/*
 * Runs one connection at a time through dialling, reading and closing. Open begins an attempt in
 * life_, dials without holding mu_, then commits the attempt and starts a reader thread. Each
 * reader carries its attempt's generation, which tells it whether it still serves the live
 * connection. Error and close handlers are copied under mu_ and called after it is released, so
 * they may call back into the session.
 */
#include "tcpconn/stream_session.hpp"

#include <vector>

#include "core/format.hpp"
#include "core/thread.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"
#include "net/signals.hpp"

namespace tq::tcpconn {

StreamSession::~StreamSession() {
  std::shared_ptr<Conn> conn;
  std::stop_source attempt{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    attempt = life_.Close().attempt;
  }
  if (attempt.stop_possible()) attempt.request_stop();
  if (conn) (void)conn->Close();
  // The reader holds the session: it is either the last owner, at its very
  // end, or it has finished.
  JoinOrDetach(reader_);
}

void StreamSession::SetHandlers(ErrorFunc onError, CloseFunc onClose) {
  std::lock_guard lock(mu_);
  onError_ = std::move(onError);
  onClose_ = std::move(onClose);
}

bool StreamSession::IsConnected() {
  std::lock_guard lock(mu_);
  return life_.Connected();
}

Status StreamSession::Open(std::string_view host, int64_t port, std::chrono::milliseconds timeout,
                           const char* failFormat) {
  net::IgnoreSIGPIPE();
  net::Lifecycle::Attempt attempt;
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    auto a = life_.Begin();
    if (!a) return std::unexpected(a.error());
    attempt = std::move(*a);
    // The old thread is moved out here and joined after the lock is dropped, because that reader
    // needs mu_ to finish.
    previous = std::move(reader_);
  }
  // The reader of the previous connection ends promptly: its connection is
  // shut. When Open runs on that reader (a handler reconnecting), it goes on.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself.
      previous.detach();
    } else {
      previous.join();
    }
  }
  const std::string address = net::JoinHostPort(host, port);
  auto conn = Dial(host, port, timeout, attempt.stop);
  std::lock_guard lock(mu_);
  if (!conn) {
    life_.Abandon(attempt);
    return Failf(failFormat, address, conn.error());
  }
  // The dial may succeed although the attempt was cancelled meanwhile; the fresh connection is
  // then shut and never becomes conn_.
  if (!life_.Commit(attempt)) {
    (void)(*conn)->Close();
    return Failf(failFormat, address, net::CancelledError());
  }
  conn_ = *conn;
  // OnOpen runs with mu_ held, so an override must not call IsConnected, LiveConn or anything else
  // that locks it.
  OnOpen();
  // The captured shared_ptr keeps the session alive while the reader runs. The new reader first
  // waits for mu_, so it reads nothing before Open has returned from this block.
  reader_ = std::thread([self = shared_from_this(), c = *conn, g = attempt.generation] { self->ReadLoop(c, g); });
  return Ok();
}

Result<std::shared_ptr<Conn>> StreamSession::LiveConn() {
  std::lock_guard lock(mu_);
  if (!life_.Connected() || !conn_) return Fail("not connected");
  return conn_;
}

void StreamSession::ReportError(const Error& e) {
  ErrorFunc onError;
  {
    std::lock_guard lock(mu_);
    onError = onError_;
  }
  if (onError) net::CallGuarded("error handler", [&] { onError(e); }, [](const Error&) {});
}

Status StreamSession::Close() { return CloseLive(0, false); }

Status StreamSession::CloseLive(uint64_t generation, bool onlyIfLive) {
  std::shared_ptr<Conn> conn;
  CloseFunc onClose;
  std::stop_source attempt{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    // A reader passes its own generation here, so one left over from an earlier connection cannot
    // close its successor.
    if (onlyIfLive && !life_.IsLive(generation)) return Ok();
    auto closing = life_.Close();
    attempt = closing.attempt;
    // Only the call that finds the session connected takes the connection and onClose, which keeps
    // the handler to one run per connection.
    if (closing.wasConnected) {
      conn = std::move(conn_);
      onClose = onClose_;
    }
  }
  if (attempt.stop_possible()) attempt.request_stop();
  Status st = conn ? conn->Close() : Ok();
  if (onClose) net::CallGuarded("close handler", onClose, [this](const Error& e) { ReportError(e); });
  return st;
}

void StreamSession::ReadLoop(std::shared_ptr<Conn> conn, uint64_t generation) {
  std::vector<uint8_t> buf(kStreamReadBuffer);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!life_.IsLive(generation)) return;
    }
    auto n = conn->Read(buf);
    if (!n) {
      // Also a read that our own Close ended is reported, unless a newer
      // connection has started meanwhile.
      bool report;
      {
        std::lock_guard lock(mu_);
        report = life_.Generation() == generation;
      }
      if (report) ReportError(Errorf("read error: %w", n.error()));
      (void)CloseLive(generation, true);
      return;
    }
    if (*n == 0) continue;
    net::CallGuarded("data handler", [&] { OnBytes(std::span<const uint8_t>(buf.data(), *n)); },
                     [this](const Error& e) { ReportError(e); });
  }
}

}  // namespace tq::tcpconn
