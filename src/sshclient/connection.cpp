// A connection's operations for its callers: start and close, channel
// opens, remote forwards and keepalives, each run on the I/O thread.
#include "sshclient/connection_impl.hpp"

namespace tq::sshclient {

// ---- Connection

Connection::Connection() : impl_(std::make_shared<Impl>()) {}

// Owns the session from entry: each failure return frees it before closing the transport
// descriptor if libssh has not already closed it. The session is fully set up before the two
// threads start, because after that only the I/O thread may touch it.
Result<std::shared_ptr<Connection>> Connection::Start(ssh_session session, int transportFd) {
  HandedSocket transport(transportFd);
  if (session == nullptr || !ssh_is_connected(session)) {
    if (session != nullptr) ssh_free(session);
    transport.CloseIfStillOurs();
    return Fail("not connected");
  }
  net::IgnoreSIGPIPE();  // bridges write to pipes and sockets
  std::shared_ptr<Connection> c(new Connection());
  Impl& m = *c->impl_;
  m.s = session;
  m.transport = transport;
  // A weak reference, since the threads hold the state and a strong one would stop the
  // Connection's destructor from ever running.
  m.self = c;
  m.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wakeFd < 0) {
    ssh_disconnect(session);
    ssh_free(session);
    transport.CloseIfStillOurs();
    return Failf("failed to create wake-up descriptor: %s", std::strerror(errno));
  }
  // The retried steps below depend on this: libssh answers SSH_AGAIN instead of blocking the I/O
  // thread.
  ssh_set_blocking(session, 0);
  m.readAhead = readahead::Register(ssh_get_fd(session));
  m.ev = ssh_event_new();
  if (m.ev == nullptr || ssh_event_add_session(m.ev, session) != SSH_OK) {
    if (m.ev != nullptr) ssh_event_free(m.ev);
    m.ev = nullptr;
    ssh_disconnect(session);
    ssh_free(session);
    m.s = nullptr;
    m.transport.CloseIfStillOurs();
    return Fail("failed to set up the connection's event loop");
  }
  // libssh keeps a pointer to this struct, not a copy, so it lives in the state that outlasts the
  // threads.
  ssh_callbacks_init(&m.sessionCbs);
  m.sessionCbs.userdata = &m;
  m.sessionCbs.channel_open_request_auth_agent_function = OnAgentChannelOpen;
  ssh_set_callbacks(session, &m.sessionCbs);
  // The threads hold the Impl and not the Connection, so dropping the last Connection pointer
  // still runs Close while they are working.
  std::shared_ptr<Impl> keep = c->impl_;
  m.cb = std::thread([keep] { keep->CallbackLoop(); });
  m.io = std::thread([keep] { keep->Loop(); });
  return c;
}

Connection::~Connection() { Close(); }

bool Connection::OnIOThread() const { return std::this_thread::get_id() == impl_->ioId.load(); }
bool Connection::IsAlive() const { return impl_->alive; }
void Connection::Wake() { impl_->WakeUp(); }
void Connection::Defer(std::function<void()> fn) { impl_->Defer(std::move(fn)); }

void Connection::CloseAsync() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under the lock and before the wake-up, so a loop woken by it finds the stop already
    // requested.
    impl_->stopRequested = true;
  }
  impl_->WakeUp();
}

void Connection::Close() {
  CloseAsync();
  Impl& m = *impl_;
  // The connection's own threads never join: each holds the state and ends
  // by itself once the stop is seen (the I/O thread runs the shutdown, the
  // callback thread drains its queue and returns).
  auto me = std::this_thread::get_id();
  if (me == m.ioId.load() || me == m.cbId.load()) return;
  // A second concurrent Close waits here until the first has joined, then finds nothing joinable
  // and returns.
  std::lock_guard jl(m.joinMu);
  if (m.io.joinable()) m.io.join();
  if (m.cb.joinable()) m.cb.join();
}

void Connection::SetClosedHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;  // handler destroyed after the unlock
  // The swap leaves the replaced handler in the parameter, which outlives the lock guard. Its
  // captures may release the last reference to a Connection, whose destructor locks mu again.
  std::swap(impl_->closedHandler, handler);
}

void Connection::SetForwardedChannelHandler(std::function<void(std::unique_ptr<Channel>, ForwardedChannelInfo)> handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;
  std::swap(impl_->forwardedHandler, handler);
}

void Connection::SetAgentChannelHandler(std::function<void(std::unique_ptr<Channel>)> handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;
  std::swap(impl_->agentHandler, handler);
}

// Does not wait or report: fn is dropped silently if the connection is no longer alive when its
// turn comes.
void Connection::Post(std::function<void(ssh_session)> fn) {
  Impl* m = impl_.get();
  // A raw pointer is enough because the queue belongs to *m; a shared_ptr here would make the
  // state own itself while the work is queued.
  m->Enqueue([m, fn = std::move(fn)] {
    if (m->alive) fn(m->s);
  });
}

void Connection::AddPoller(std::function<bool(ssh_session)> poll) {
  Impl* m = impl_.get();
  // Registered through the queue so that only the I/O thread changes the poller list.
  m->Enqueue([m, poll = std::move(poll)]() mutable {
    if (m->alive) m->pollers.push_back(std::move(poll));
  });
}


// The step always yields a value, so fn runs at most once and is not retried on SSH_AGAIN. It
// should own what it uses, as it may still be queued after a timed-out wait.
Status Connection::Run(std::function<Status(ssh_session)> fn, Duration timeout) {
  Impl* m = impl_.get();
  return Await<void>(
      m, OnIOThread(), [m, fn = std::move(fn)]() -> std::optional<Status> { return fn(m->s); }, timeout,
      "connection work timed out");
}

Result<std::unique_ptr<Channel>> Connection::OpenChannel(std::function<int(ssh_channel)> open, Duration timeout) {
  Impl* m = impl_.get();
  // Carries the channel from one attempt to the next and on to the cleanup below; its content is
  // touched only by queued work.
  auto holder = std::make_shared<std::shared_ptr<ChannelState>>();
  auto r = Await<std::shared_ptr<ChannelState>>(
      m, OnIOThread(),
      [m, holder, open = std::move(open)]() -> std::optional<Result<std::shared_ptr<ChannelState>>> {
        // Only the first attempt creates the channel. If open answers SSH_AGAIN and then SSH_OK,
        // both calls get the same ssh_channel, which libssh needs to continue the pending open.
        if (!*holder) {
          ssh_channel ch = ssh_channel_new(m->s);
          if (ch == nullptr) return Fail(SessionError(m->s));
          *holder = m->Adopt(ch);
        }
        auto& st = **holder;
        int rc = open(st.ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          // Copied before the channel is finished, so the channel and the caller report the same
          // reason.
          std::string e = SessionError(m->s);
          m->FinishChannel(st, e);
          return Fail(e);
        }
        return *holder;
      },
      timeout, "channel open timed out");
  if (!r) {
    // A timed-out open leaves the half-open channel behind: drop it.
    Post([m, holder](ssh_session) {
      // Posted after any failure, not just a timeout. The holder is empty if no attempt ran or no
      // channel could be allocated.
      if (*holder && (*holder)->ch != nullptr) m->FinishChannel(**holder, "channel open timed out");
    });
    return std::unexpected(r.error());
  }
  // The Channel shares ownership of the Connection, so an open handle keeps it alive after the
  // caller drops its own pointer.
  return std::unique_ptr<Channel>(new Channel(shared_from_this(), *r));
}

Result<std::unique_ptr<Channel>> Connection::OpenSession(Duration timeout) {
  return OpenChannel([](ssh_channel ch) { return ssh_channel_open_session(ch); }, timeout);
}

Result<std::unique_ptr<Channel>> Connection::OpenDirectTCPIP(const std::string& host, int port,
                                                             const std::string& originHost, int originPort,
                                                             Duration timeout) {
  // Captured by value, because the step can outlive the caller's wait and the strings it passed.
  return OpenChannel(
      [host, port, originHost, originPort](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, originHost.c_str(), originPort);
      },
      timeout);
}

// Takes the global-request slot, as libssh tracks one pending global reply per session. A timeout
// does not undo the request, so the server may still start listening.
Result<int> Connection::ListenForward(const std::string& address, int port, Duration timeout) {
  Impl* m = impl_.get();
  return Await<int>(
      m, OnIOThread(),
      [m, address, port]() -> std::optional<Result<int>> {
        int bound = 0;
        int rc = ssh_channel_listen_forward(m->s, address.empty() ? nullptr : address.c_str(), port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Fail(Sprintf("ssh: tcpip-forward request denied by peer"));
        // With port 0 the server picks: if it reports 40022, that is returned. A request for 8080
        // returns 8080 without looking at bound.
        return port == 0 ? bound : port;
      },
      timeout, "tcpip-forward request timed out", true);
}

// The port must be the one actually bound, so after a ListenForward with port 0 pass the port it
// returned.
Status Connection::CancelForward(const std::string& address, int port, Duration timeout) {
  Impl* m = impl_.get();
  return Await<void>(
      m, OnIOThread(),
      [m, address, port]() -> std::optional<Status> {
        int rc = ssh_channel_cancel_forward(m->s, address.empty() ? nullptr : address.c_str(), port);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Fail("ssh: cancel-tcpip-forward request denied by peer");
        return Ok();
      },
      timeout, "cancel-tcpip-forward request timed out", true);
}

// The first turn sends the request and later turns poll for its reply. Waiting for the
// global-request slot counts against the timeout but not in the returned round trip.
Result<Duration> Connection::Keepalive(Duration timeout) {
  Impl* m = impl_.get();
  auto started = std::make_shared<std::optional<Clock::time_point>>();
  return Await<Duration>(
      m, OnIOThread(),
      [m, started]() -> std::optional<Result<Duration>> {
        if (!*started) {
          // Sends the request; libssh then holds its reply state as pending,
          // and the next global call only reads that reply.
          *started = Clock::now();
          ssh_send_keepalive(m->s);
          // The send's own result is not used; a lost connection shows up here.
          if (!ssh_is_connected(m->s)) return Fail(SessionError(m->s));
          return std::nullopt;
        }
        int rc = ssh_channel_cancel_forward(m->s, "", 0);
        if (rc == SSH_AGAIN) return std::nullopt;
        // An error on a live connection is the server refusing the request, which proves it
        // answered, so it falls through to success.
        if (rc == SSH_ERROR && !ssh_is_connected(m->s)) return Fail(SessionError(m->s));
        return std::chrono::duration_cast<Duration>(Clock::now() - **started);
      },
      timeout, Sprintf("no keepalive reply within %s", DurationText(timeout)), true);
}

}  // namespace tq::sshclient
