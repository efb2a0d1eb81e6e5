// The connection's I/O thread: libssh's callbacks, the loop that services
// every channel's reads, writes, bridges and windows, and shutdown.
#include "sshclient/connection_impl.hpp"

namespace tq::sshclient {

// ---- libssh callbacks (io thread, inside packet processing)

namespace {

void MarkDirty(void* ud);
void MarkWaiting(void* ud, int stream);

int OnChannelData(ssh_session, ssh_channel, void*, uint32_t, int is_stderr, void* ud) {
  MarkWaiting(ud, is_stderr != 0 ? 1 : 0);
  return 0;  // leave it in libssh's buffer; the loop reads it
}
void OnChannelEvent(ssh_session, ssh_channel, void* ud) { MarkWaiting(ud, -1); }
void OnChannelClose(ssh_session, ssh_channel, void* ud);
void OnExitStatus(ssh_session, ssh_channel, int status, void* ud);
int OnWontBlock(ssh_session, ssh_channel, uint32_t, void* ud) {
  MarkDirty(ud);
  return 0;
}

}  // namespace

ssh_channel OnAgentChannelOpen(ssh_session session, void* ud) {
  auto* impl = static_cast<Connection::Impl*>(ud);
  bool wanted;
  {
    std::lock_guard lk(impl->mu);
    wanted = static_cast<bool>(impl->agentHandler);
  }
  if (!wanted) return nullptr;  // refused
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) return nullptr;
  auto st = impl->Adopt(ch);
  impl->newAgentChannels.push_back(st);
  impl->dirty = true;
  return ch;
}

namespace {

void MarkDirty(void* ud) { static_cast<ChannelState::Link*>(ud)->impl->dirty = true; }
// Something for the channel's reads: data on one stream, or (-1) an end.
void MarkWaiting(void* ud, int stream) {
  auto* link = static_cast<ChannelState::Link*>(ud);
  link->impl->dirty = true;
  if (stream != 1) link->st->waiting[0] = true;
  if (stream != 0) link->st->waiting[1] = true;
}

void OnChannelClose(ssh_session, ssh_channel, void* ud) {
  auto* link = static_cast<ChannelState::Link*>(ud);
  MarkWaiting(ud, -1);
  {
    std::lock_guard lk(link->st->mu);
    link->st->peerClosed = true;
  }
  link->st->cv.notify_all();
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* ud) {
  auto* link = static_cast<ChannelState::Link*>(ud);
  link->impl->dirty = true;
  {
    std::lock_guard lk(link->st->mu);
    link->st->exitStatus = status;
  }
  link->st->cv.notify_all();
}

}  // namespace

std::shared_ptr<ChannelState> Connection::Impl::Adopt(ssh_channel ch) {
  auto st = std::make_shared<ChannelState>();
  st->ch = ch;
  st->link = {this, st.get()};
  ssh_callbacks_init(&st->cbs);
  st->cbs.userdata = &st->link;
  st->cbs.channel_data_function = OnChannelData;
  st->cbs.channel_eof_function = OnChannelEvent;
  st->cbs.channel_close_function = OnChannelClose;
  st->cbs.channel_exit_status_function = OnExitStatus;
  st->cbs.channel_write_wontblock_function = OnWontBlock;
  ssh_set_channel_callbacks(ch, &st->cbs);
  channels.push_back(st);
  return st;
}

void Connection::Impl::FinishChannel(ChannelState& st, const std::string& why) {
  if (st.ch != nullptr && !st.freed) {
    ssh_remove_channel_callbacks(st.ch, &st.cbs);
    if (alive && ssh_channel_is_open(st.ch)) ssh_channel_close(st.ch);
    ssh_channel_free(st.ch);
    st.freed = true;
    st.ch = nullptr;
  }
  if (st.fd >= 0) {
    ::close(st.fd);
    st.fd = -1;
  }
  {
    std::lock_guard lk(st.mu);
    st.closed = true;
    st.streamEnd[0] = st.streamEnd[1] = true;
    if (!why.empty() && st.error.empty()) st.error = why;
  }
  st.NotifyAll();
  if (st.onDone) {
    Defer(std::move(st.onDone));
    st.onDone = nullptr;
  }
}

// Widens the window of an open channel whose stream `stream` libssh has
// just found empty, once the reader has consumed kWindowStep bytes since the
// last time (and once with the channel's first data). libssh 0.10 has no call to set a
// window; a read asking for more than is buffered plus the window grants the
// difference, and with a zero time-out it does not wait. A channel still
// being opened must not be widened: its WINDOW_ADJUST would name a remote
// channel the server has not told yet, and the channel would stall. Returns
// the bytes copied into widenBuf (or 0).
int Connection::Impl::Widen(ChannelState& st, int stream) {
  if (st.widened && st.sinceWiden < std::min(kWindowStep, st.window / 2)) return 0;
  if (!ssh_channel_is_open(st.ch) || ssh_channel_is_eof(st.ch)) return 0;
  if (widenCap < st.window) {
    widenBuf.reset(new uint8_t[st.window]);
    widenCap = st.window;
  }
  st.widened = true;
  st.sinceWiden = 0;
  int n = ssh_channel_read_timeout(st.ch, widenBuf.get(), st.window, stream, 0);
  // A close or an end seen on the way is found by the next plain read.
  return n > 0 ? n : 0;
}

void Connection::Impl::ServiceOutbound(ChannelState& st, bool& notify, bool& progress) {
  for (;;) {
    if (st.sendingOff == st.sending.size()) {
      std::lock_guard lk(st.mu);
      if (st.out.empty()) break;
      st.sending.clear();
      st.sending.swap(st.out);
      st.sendingOff = 0;
    }
    size_t len = st.sending.size() - st.sendingOff;
    int n = ssh_channel_write(st.ch, st.sending.data() + st.sendingOff, static_cast<uint32_t>(std::min<size_t>(len, 1 << 20)));
    if (n > 0) {
      st.sendingOff += static_cast<size_t>(n);
      std::lock_guard lk(st.mu);
      st.outDone += static_cast<uint64_t>(n);
      notify = true;
      progress = true;
      continue;
    }
    if (n < 0) {
      std::lock_guard lk(st.mu);
      if (st.error.empty()) st.error = SessionError(this->s);
      st.closed = true;
      st.NotifyAll();  // the readers see the end too
    }
    break;
  }
  bool sendEOF;
  {
    std::lock_guard lk(st.mu);
    sendEOF = st.eofRequested && !st.eofSent && !st.closed && st.out.empty() && st.sendingOff == st.sending.size();
  }
  if (sendEOF && ssh_channel_send_eof(st.ch) != SSH_AGAIN) {
    std::lock_guard lk(st.mu);
    st.eofSent = true;
    notify = true;
    progress = true;
  }
}

void Connection::Impl::ServiceChannel(ChannelState& st, bool& progress) {
  if (st.ch == nullptr) return;
  bool notify = false;
  {
    std::unique_lock lk(st.mu);
    if (st.closeRequested) {
      lk.unlock();
      // What was queued goes out as far as the peer's window takes it now.
      if (!st.bridged && ssh_channel_is_open(st.ch)) ServiceOutbound(st, notify, progress);
      FinishChannel(st, "");
      progress = true;
      return;
    }
  }
  if (st.bridged) {
    ServiceBridge(st, progress);
    return;
  }
  // Inbound, while there is room: libssh copies straight into the stream's
  // ring. Each stream's reader is woken only for its own stream (a stream's
  // data must not wake the other's reader).
  bool readNotify[2] = {false, false};
  st.freshThisPass[0] = st.freshThisPass[1] = false;
  auto took = [&](int s, size_t n) {
    st.sinceWiden += n;
    st.freshThisPass[s] = true;
    tookThisPass = true;
    progress = true;
  };
  // Once libssh's buffer of the stream is empty: the window is widened when
  // due, and what libssh reads on the way goes to the ring.
  auto widen = [&](int s) {
    int w = Widen(st, s);
    if (w <= 0) return false;
    st.waiting[s] = true;
    {
      std::lock_guard lk(st.mu);
      st.in[s].Append(widenBuf.get(), static_cast<size_t>(w));
    }
    took(s, static_cast<size_t>(w));
    return true;
  };
  for (int s = 0; s < 2; s++) {
    for (;;) {
      std::span<uint8_t> run;
      {
        std::lock_guard lk(st.mu);
        if (st.streamEnd[s]) break;
        size_t avail = st.Avail(s);
        size_t room = avail >= kChannelBufferCap ? 0 : kChannelBufferCap - avail;
        if (room > 0 && st.waiting[s]) run = st.in[s].FreeRun(std::min(room, kReadChunk));
        if (run.size() > room) run = run.first(room);
        if (room == 0 || (st.waiting[s] && run.empty())) {
          st.paused[s] = true;
          break;
        }
      }
      st.paused[s] = false;
      if (!st.waiting[s]) break;
      // Cleared first: a callback during the read sets it again.
      st.waiting[s] = false;
      // The run is ours until committed: the reader only takes committed bytes.
      int n = ssh_channel_read_nonblocking(st.ch, run.data(), static_cast<uint32_t>(run.size()), s);
      if (n > 0) {
        // A short read emptied libssh's buffer: reading again would only
        // cost it a socket poll. An end it holds is looked at next.
        bool drained = static_cast<size_t>(n) < run.size();
        if (!drained || ssh_channel_is_eof(st.ch) || !ssh_channel_is_open(st.ch)) st.waiting[s] = true;
        {
          std::lock_guard lk(st.mu);
          st.in[s].Commit(static_cast<size_t>(n));
        }
        took(s, static_cast<size_t>(n));
        if (drained) widen(s);
        continue;
      }
      if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(st.ch))) {
        st.waiting[s] = true;  // an end stays visible (a bridge set up later reads it)
        std::lock_guard lk(st.mu);
        st.streamEnd[s] = true;
        readNotify[s] = true;
        notify = true;
        progress = true;
      } else if (n < 0) {
        st.waiting[0] = st.waiting[1] = true;
        std::lock_guard lk(st.mu);
        st.streamEnd[0] = st.streamEnd[1] = true;
        if (st.error.empty()) st.error = SessionError(this->s);
        readNotify[0] = readNotify[1] = true;
        notify = true;
      } else if (widen(s)) {
        continue;
      }
      break;
    }
  }
  // Outbound.
  ServiceOutbound(st, notify, progress);
  // The exit status and the peer's close arrive through their callbacks.
  if (notify) st.cv.notify_all();
  // A reader asking for a batch is woken once it is there; a stream that
  // got nothing this pass is handed out by FlushIdle after every channel.
  {
    std::lock_guard lk(st.mu);
    for (int s = 0; s < 2; s++) {
      if (!st.freshThisPass[s]) continue;
      if (st.flushed[s]) st.heldSince[s] = passAt;
      st.flushed[s] = false;
      if (st.Avail(s) >= std::min(st.batch[s], kChannelBufferCap)) readNotify[s] = true;
    }
  }
  for (int s = 0; s < 2; s++)
    if (readNotify[s]) st.readCv[s].notify_all();
}

// A stream whose last bytes came before this pass has paused: what there is
// goes to its reader, once the whole connection brought nothing this pass
// or the bytes have waited kBatchHold. While other channels flow, the next
// pass may well bring it more; handing out each small piece at once cost a
// wake-up of every channel's reader every other pass. The loop makes another
// pass after one that took bytes, so nothing is held across a sleep.
void Connection::Impl::FlushIdle(ChannelState& st) {
  if (st.ch == nullptr || st.bridged) return;
  bool readNotify[2] = {false, false};
  {
    std::lock_guard lk(st.mu);
    for (int s = 0; s < 2; s++) {
      if (st.freshThisPass[s] || st.flushed[s]) continue;
      if (tookThisPass && passAt - st.heldSince[s] < kBatchHold) continue;
      st.flushed[s] = true;
      readNotify[s] = st.Avail(s) > 0;
    }
  }
  for (int s = 0; s < 2; s++)
    if (readNotify[s]) st.readCv[s].notify_all();
}

void Connection::Impl::ServiceBridge(ChannelState& st, bool& progress) {
  // channel -> fd
  uint8_t buf[kReadChunk];
  for (;;) {
    if (st.toFdOff < st.toFd.size()) {
      ssize_t w = ::send(st.fd, st.toFd.data() + st.toFdOff, st.toFd.size() - st.toFdOff, MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) w = ::write(st.fd, st.toFd.data() + st.toFdOff, st.toFd.size() - st.toFdOff);
      if (w > 0) {
        st.toFdOff += static_cast<size_t>(w);
        progress = true;
        if (st.toFdOff == st.toFd.size()) {
          st.toFd.clear();
          st.toFdOff = 0;
        }
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        FinishChannel(st, std::string("relay write failed: ") + std::strerror(errno));
        progress = true;
        return;
      }
      if (st.toFdOff < st.toFd.size()) break;
    }
    if (st.toFd.size() >= kBridgeCap) break;
    if (!st.waiting[0] && !st.waiting[1]) break;
    st.waiting[0] = false;
    int n = ssh_channel_read_nonblocking(st.ch, buf, sizeof buf, 0);
    if (n > 0) {
      st.waiting[0] = true;
      st.toFd.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      st.sinceWiden += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    // Discard extended data.
    if (st.waiting[1]) {
      st.waiting[1] = false;
      for (int e; (e = ssh_channel_read_nonblocking(st.ch, buf, sizeof buf, 1)) > 0;) st.sinceWiden += static_cast<size_t>(e);
    }
    if (n == 0) {
      if (int w = Widen(st, 0); w > 0) {
        st.waiting[0] = true;
        st.toFd.append(reinterpret_cast<char*>(widenBuf.get()), static_cast<size_t>(w));
        st.sinceWiden += static_cast<size_t>(w);
        progress = true;
        continue;
      }
    }
    // An end stays to be looked at until the fd has been shut after it.
    if (n == SSH_EOF || ssh_channel_is_eof(st.ch)) st.waiting[0] = true;
    if ((n == SSH_EOF || ssh_channel_is_eof(st.ch)) && st.toFd.empty() && !st.fdShut) {
      ::shutdown(st.fd, SHUT_WR);
      st.fdShut = true;
      progress = true;
    } else if (n < 0 && n != SSH_EOF) {
      FinishChannel(st, SessionError(s));
      progress = true;
      return;
    }
    break;
  }
  // fd -> channel
  while (!st.fdEOF && ssh_channel_window_size(st.ch) > 0) {
    size_t want = std::min<size_t>(sizeof buf, ssh_channel_window_size(st.ch));
    ssize_t r = ::read(st.fd, buf, want);
    if (r > 0) {
      size_t off = 0;
      while (off < static_cast<size_t>(r)) {
        int n = ssh_channel_write(st.ch, buf + off, static_cast<uint32_t>(static_cast<size_t>(r) - off));
        if (n <= 0) {
          // The window was checked above, so a short write means the channel broke.
          FinishChannel(st, n < 0 ? SessionError(s) : std::string("relay write to channel failed"));
          progress = true;
          return;
        }
        off += static_cast<size_t>(n);
      }
      progress = true;
      continue;
    }
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      st.fdEOF = true;
      ssh_channel_send_eof(st.ch);
      progress = true;
    }
    break;
  }
  // libssh reports a channel as closed once the peer sent EOF, so the end is
  // judged from the peer's close (callback) and from both directions' EOF.
  // Drained: nothing waits for the fd, neither here nor in libssh's buffer.
  bool drained = st.toFdOff >= st.toFd.size() && ssh_channel_poll(st.ch, 0) <= 0;
  bool done = st.fdEOF && st.fdShut;
  {
    std::lock_guard lk(st.mu);
    if (st.closeRequested || (st.peerClosed && drained)) done = true;
  }
  if (done) {
    FinishChannel(st, "");
    progress = true;
  }
}

void Connection::Impl::RunOps(bool& progress) {
  // The global-request slot: one keepalive or forward request at a time,
  // because libssh keeps a single reply state for all of them. The first
  // global op in the list holds it; a holder that timed out leaves the slot
  // stale until its late reply (or the end) has been read.
  if (global == GlobalSlot::Stale) {
    int rc = ssh_channel_cancel_forward(s, "", 0);  // only reads the pending reply
    if (rc != SSH_AGAIN) global = GlobalSlot::Idle;
  }
  bool globalTaken = global == GlobalSlot::Stale;
  auto now = Clock::now();
  for (size_t i = 0; i < ops.size();) {
    Op& op = ops[i];
    bool mayStep = !op.global || !globalTaken;
    if (op.global && mayStep) globalTaken = true;
    bool finished = false;
    if (mayStep) {
      if (op.global) op.started = true;
      finished = op.step();
    }
    if (finished) {
      progress = true;
      ops.erase(ops.begin() + static_cast<long>(i));
      continue;
    }
    if (now >= op.deadline) {
      if (op.global && op.started) global = GlobalSlot::Stale;
      auto expire = std::move(op.expire);
      ops.erase(ops.begin() + static_cast<long>(i));
      if (expire) expire();
      progress = true;
      continue;
    }
    i++;
  }
}

void Connection::Impl::Pass(bool& progress) {
  // Queued work from other threads.
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(mu);
    work.swap(queue);
  }
  for (auto& fn : work) {
    fn();
    progress = true;
  }
  // libssh takes the socket 4 KiB per poll round: a few rounds per pass
  // move a burst of packets without a turn of the whole loop for each.
  // With the socket read ahead, rounds go on while bytes are held and the
  // socket itself is asked once a pass.
  int sock = ssh_get_fd(s);
  for (int round = 0; round < kMaxPollRounds; round++) {
    bool more = round == 0 || (readAhead ? readahead::Held(sock) > 0 : round < kPollRounds);
    if (!more || ssh_event_dopoll(ev, 0) != SSH_OK) break;
  }
  tookThisPass = false;
  passAt = Clock::now();
  for (size_t i = 0; i < channels.size(); i++) {
    auto st = channels[i];
    ServiceChannel(*st, progress);
  }
  for (auto& st : channels) FlushIdle(*st);
  std::erase_if(channels, [](const std::shared_ptr<ChannelState>& c) { return c->ch == nullptr; });
  // Forwarded connections from the server.
  bool wantForwarded;
  {
    std::lock_guard lk(mu);
    wantForwarded = static_cast<bool>(forwardedHandler);
  }
  if (wantForwarded) {
    for (;;) {
      int port = 0;
      ssh_channel ch = ssh_channel_open_forward_port(s, 0, &port, nullptr, nullptr);
      if (ch == nullptr) break;
      auto st = Adopt(ch);
      progress = true;
      auto conn = self.lock();
      if (!conn) break;
      std::unique_ptr<Channel> handle(new Channel(conn, st));
      auto shared = std::make_shared<std::unique_ptr<Channel>>(std::move(handle));
      Defer([this, shared, port] {
        std::function<void(std::unique_ptr<Channel>, ForwardedChannelInfo)> h;
        {
          std::lock_guard lk(mu);
          h = forwardedHandler;
        }
        if (h) h(std::move(*shared), ForwardedChannelInfo{port});
      });
    }
  }
  if (!newAgentChannels.empty()) {
    auto conn = self.lock();
    for (auto& st : newAgentChannels) {
      if (!conn) break;
      auto shared = std::make_shared<std::unique_ptr<Channel>>(new Channel(conn, st));
      Defer([this, shared] {
        std::function<void(std::unique_ptr<Channel>)> h;
        {
          std::lock_guard lk(mu);
          h = agentHandler;
        }
        if (h) h(std::move(*shared));
      });
    }
    newAgentChannels.clear();
    progress = true;
  }
  RunOps(progress);
  for (size_t i = 0; i < pollers.size();) {
    if (!pollers[i](s)) {
      pollers.erase(pollers.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
}

void Connection::Impl::Loop() {
  ioId = std::this_thread::get_id();
  std::string reason;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopRequested) break;
    }
    dirty = false;
    bool progress = false;
    Pass(progress);
    if (!ssh_is_connected(s)) {
      reason = SessionError(s);
      break;
    }
    if (progress || dirty || readahead::Held(ssh_get_fd(s)) > 0) continue;
    // Wait for the socket, a wake-up, a bridged fd or the next deadline.
    std::vector<pollfd> fds;
    fds.push_back({wakeFd, POLLIN, 0});
    short sshEvents = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) sshEvents |= POLLOUT;
    fds.push_back({ssh_get_fd(s), sshEvents, 0});
    for (auto& st : channels) {
      if (!st->bridged || st->fd < 0) continue;
      short e = 0;
      if (!st->fdEOF && st->ch != nullptr && ssh_channel_window_size(st->ch) > 0) e |= POLLIN;
      if (st->toFdOff < st->toFd.size()) e |= POLLOUT;
      if (e != 0) fds.push_back({st->fd, e, 0});
    }
    int timeout = 1000;
    if (!pollers.empty()) timeout = 50;
    if (!ops.empty() || global == GlobalSlot::Stale) {
      timeout = 10;
      auto now = Clock::now();
      for (auto& op : ops) {
        auto ms = std::chrono::duration_cast<Duration>(op.deadline - now).count();
        if (ms < timeout) timeout = static_cast<int>(std::max<int64_t>(ms, 0));
      }
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      ssize_t n = ::read(wakeFd, &v, sizeof v);
      (void)n;
    }
  }
  Shutdown(reason);
}

void Connection::Impl::Shutdown(const std::string& reason) {
  alive = false;
  for (auto& st : channels) FinishChannel(*st, reason.empty() ? "connection closed" : reason);
  channels.clear();
  for (auto& op : ops) {
    if (op.abort) op.abort();
  }
  ops.clear();
  pollers.clear();
  // Work queued after the end gets its abort through the closed state.
  std::deque<std::function<void()>> work;
  std::function<void(const std::string&)> closed;
  // Taken out under the lock, destroyed outside it (they may hold owners).
  std::function<void(std::unique_ptr<Channel>, ForwardedChannelInfo)> forwarded;
  std::function<void(std::unique_ptr<Channel>)> agent;
  {
    std::lock_guard lk(mu);
    work.swap(queue);
    stopped = true;
    closed = std::exchange(closedHandler, nullptr);
    forwarded = std::exchange(forwardedHandler, nullptr);
    agent = std::exchange(agentHandler, nullptr);
  }
  for (auto& fn : work) fn();  // each sees alive == false and fails
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_event_remove_session(ev, s);
  ssh_event_free(ev);
  ev = nullptr;
  ssh_free(s);
  s = nullptr;
  transport.CloseIfStillOurs();
  if (closed) Defer([closed = std::move(closed), reason] { closed(reason); });
  forwarded = nullptr;
  agent = nullptr;
  {
    std::lock_guard lk(cbMu);
    cbStop = true;
  }
  cbCv.notify_all();
  stoppedCv.notify_all();
}

void Connection::Impl::CallbackLoop() {
  cbId = std::this_thread::get_id();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(cbMu);
      cbCv.wait(lk, [&] { return !cbQueue.empty() || cbStop; });
      if (cbQueue.empty()) {
        cbExited = true;
        return;
      }
      fn = std::move(cbQueue.front());
      cbQueue.pop_front();
    }
    RunGuarded(fn);
    fn = nullptr;  // released here, on this thread, outside every lock
  }
}

}  // namespace tq::sshclient
