// One channel of a connection: requests, reads and writes, the socket
// bridge and the exit status, each handed to the I/O thread.
#include <algorithm>

#include "sshclient/connection_impl.hpp"

namespace tq::sshclient {

// ---- Channel

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

// Close does not wait for the I/O thread. The state is shared, so tasks already queued with it
// stay valid after this object is gone.
Channel::~Channel() { Close(); }

// Only the first call has an effect. After Bridge the channel is marked as handed off and this
// does nothing, so destroying the Channel object leaves a running bridge alone. NotifyAll releases
// blocked readers and writers, whose wait conditions test closeRequested.
void Channel::Close() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->closeRequested || st_->handedOff) return;
    st_->closeRequested = true;
  }
  st_->NotifyAll();
  conn_->Wake();
}

namespace {

// Shared path of the Request methods: the libssh call runs as a step given to Await, and its
// return code becomes a Status. SSH_AGAIN yields nullopt, meaning no answer yet, so `call` must
// tolerate being repeated with the same arguments. That is why the callers capture their strings
// by value.
Status ChannelRequest(Connection::Impl* m, bool onIO, std::shared_ptr<ChannelState> st,
                      std::function<int(ssh_channel)> call, std::string refused, Duration timeout,
                      std::string what) {
  auto r = Await<void>(
      m, onIO,
      [m, st, call = std::move(call), refused]() -> std::optional<Status> {
        if (st->ch == nullptr) return Fail("channel closed");
        int rc = call(st->ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc == SSH_OK) return Ok();
        // Tells a lost session from a server that refused: the first reports the session's own
        // error, the second the caller's text.
        if (!ssh_is_connected(m->s)) return Fail(SessionError(m->s));
        return Fail(refused);
      },
      timeout, what + " request timed out");
  return r;
}

}  // namespace

Status Channel::RequestEnv(const std::string& name, const std::string& value, Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_,
      [name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
      "ssh: env request refused", timeout, "env");
}

Status Channel::RequestPTY(const std::string& term, int cols, int rows, Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_,
      [term, cols, rows](ssh_channel ch) { return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows); },
      "ssh: pty-req failed", timeout, "pty-req");
}

Status Channel::RequestShell(Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); },
      "ssh: could not start shell", timeout, "shell");
}

Status Channel::RequestExec(const std::string& command, Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_,
      [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
      Sprintf("ssh: command %s failed", command), timeout, "exec");
}

Status Channel::RequestSubsystem(const std::string& name, Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_,
      [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
      "ssh: subsystem request failed", timeout, "subsystem");
}

Status Channel::RequestAgentForwarding(Duration timeout) {
  return ChannelRequest(
      conn_->impl_.get(), conn_->OnIOThread(), st_, [](ssh_channel ch) { return ssh_channel_request_auth_agent(ch); },
      "forwarding request denied", timeout, "auth-agent-req");
}

// Waits for a task that only the I/O thread can run, so calling it on that thread would block
// forever; hence the first check. There is no retry step as in ChannelRequest: any result but
// SSH_ERROR counts as done, and the protocol sends no reply to a window change.
Status Channel::WindowChange(int cols, int rows) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  if (!conn_->IsAlive()) return Fail("connection closed");
  auto st = st_;
  auto* m = conn_->impl_.get();
  auto p = std::make_shared<Pending<void>>();
  m->Enqueue([m, st, p, cols, rows] {
    // Checked again here because the connection can drop between the caller's test and the moment
    // this task runs.
    if (!m->alive || st->ch == nullptr) {
      p->Set(Fail("channel closed"));
      return;
    }
    int rc = ssh_channel_change_pty_size(st->ch, cols, rows);
    if (rc == SSH_ERROR) {
      p->Set(Fail(SessionError(m->s)));
      return;
    }
    p->Set(Ok());
  });
  return p->Wait();
}

// Queues the change and returns without waiting, so a dead connection is silently ignored. The
// clamp comes before the narrowing to 32 bits, so a huge request becomes kMaxReceiveWindow instead
// of wrapping round.
void Channel::SetReceiveWindow(size_t bytes) {
  if (conn_->OnIOThread() || !conn_->IsAlive()) return;
  uint32_t w = static_cast<uint32_t>(std::clamp<size_t>(bytes, kReceiveWindow, kMaxReceiveWindow));
  auto* m = conn_->impl_.get();
  m->Enqueue([m, st = st_, w] {
    if (!m->alive || st->ch == nullptr) return;
    // A wider window is granted at the next widening, not a step later.
    if (w > st->window) st->widened = false;
    st->window = w;
    m->dirty = true;
  });
}

namespace {

// Waits for bytes (or the end) on stream `s`, then has `take` copy them out
// under the lock; wakes the I/O thread when the ring had stopped it.
template <class Take>
auto ReadLocked(Connection& conn, ChannelState& st, int s, std::optional<Duration> timeout, size_t batch, Take take)
    -> Result<decltype(take(size_t{0}))> {
  std::unique_lock lk(st.mu);
  st.batch[s] = std::clamp<size_t>(batch, 1, kChannelBufferCap);
  auto ready = [&] {
    size_t a = st.Avail(s);
    // With a batch of 4096 and 100 bytes buffered, the reader sleeps on until more arrive, the
    // stream is flushed or ended, or the channel closes. The end conditions also hold with nothing
    // buffered, and `take` then runs with zero bytes.
    return a >= st.batch[s] || (a > 0 && st.flushed[s]) || st.streamEnd[s] || st.closed || st.closeRequested;
  };
  if (timeout) {
    // A timeout takes nothing, so bytes short of the batch stay in the ring for the next read.
    if (!st.readCv[s].wait_for(lk, *timeout, ready)) return Fail("read timed out");
  } else {
    st.readCv[s].wait(lk, ready);
  }
  size_t avail = st.Avail(s);
  bool wasFull = avail >= kChannelBufferCap;
  auto got = take(avail);
  lk.unlock();
  if (wasFull) conn.Wake();
  return got;
}

}  // namespace

// For a non-empty `out`, success with 0 bytes means the stream ended or the channel is closing.
// Bytes still buffered at that point are handed out first.
Result<size_t> Channel::Read(std::span<uint8_t> out, Stream stream, std::optional<Duration> timeout, size_t batch) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  int s = static_cast<int>(stream);
  return ReadLocked(*conn_, *st_, s, timeout, batch, [&](size_t) { return st_->in[s].Take(out); });
}

Result<std::vector<uint8_t>> Channel::ReadChunk(size_t max, Stream stream, std::optional<Duration> timeout,
                                                size_t batch) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  int s = static_cast<int>(stream);
  return ReadLocked(*conn_, *st_, s, timeout, batch, [&](size_t avail) {
    // Takes no more than is buffered: with 300 bytes available and a max of 200, the chunk holds
    // 200 and the next call finds 100.
    std::vector<uint8_t> chunk(std::min(avail, max));
    st_->in[s].Take(chunk);
    return chunk;
  });
}

// Success means that all bytes were queued, not that the peer has them. On an error, earlier
// pieces of `data` may already be in the queue.
Status Channel::Write(std::span<const uint8_t> data) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  // Held for the whole call, even while waiting for room, so the bytes of two writers never mix.
  // The state lock is released between pieces, which lets the I/O thread drain the queue.
  std::lock_guard wl(st_->writeMu);
  size_t off = 0;
  while (off < data.size()) {
    bool wake;
    {
      std::unique_lock lk(st_->mu);
      // Queued bytes run ahead of the I/O thread up to the cap, so a writer
      // and the encryption overlap instead of taking turns.
      st_->cv.wait(lk, [&] { return st_->Unsent() < kWriteQueueCap || st_->closed || st_->closeRequested; });
      if (st_->closed || st_->closeRequested) return Fail(st_->error.empty() ? "channel closed" : st_->error);
      if (st_->eofRequested) return Fail("channel write after EOF");
      // The wait guarantees room, so n is at least 1 and the loop advances. With 10 bytes of room
      // and 100 left, 10 are queued now and 90 wait for the next turn.
      size_t n = std::min<size_t>(data.size() - off, kWriteQueueCap - st_->Unsent());
      // The I/O thread is told only when the queue was empty; otherwise it
      // is already busy with it or waiting on the peer's window.
      wake = st_->Unsent() == 0;
      st_->out.append(reinterpret_cast<const char*>(data.data() + off), n);
      st_->outQueued += n;
      off += n;
    }
    if (wake) conn_->Wake();
  }
  return Ok();
}

// Sets a flag and returns at once; repeating it is harmless. Write tests the flag before each
// piece, so a Write still under way fails with its remainder unqueued.
Status Channel::SendEOF() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return Fail("channel closed");
    st_->eofRequested = true;
  }
  conn_->Wake();
  return Ok();
}

Status Channel::Bridge(int fd, std::function<void()> onDone) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  // The I/O thread will serve this descriptor, and a blocking call on it would stall every channel
  // of the connection. The flag belongs to the open file, so duplicates of the descriptor become
  // non-blocking too.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto* m = conn_->impl_.get();
  auto st = st_;
  {
    // Set before the task is queued, so that a Close from now on cannot end the channel under the
    // bridge.
    std::lock_guard lk(st->mu);
    st->handedOff = true;
  }
  auto p = std::make_shared<Pending<void>>();
  // The task takes over the descriptor: it either stores it in the state or closes it. onDone is
  // passed on in both cases, so the caller hears of the end even if the bridge never started.
  m->Enqueue([m, st, p, fd, onDone = std::move(onDone)]() mutable {
    if (!m->alive || st->ch == nullptr) {
      ::close(fd);
      if (onDone) m->Defer(std::move(onDone));
      p->Set(Fail("channel closed"));
      return;
    }
    st->bridged = true;
    st->fd = fd;
    st->onDone = std::move(onDone);
    // Whatever was already read for the caller goes to the fd first.
    {
      std::lock_guard lk(st->mu);
      auto& in = st->in[0];
      // Appends behind anything toFd already holds, keeping the byte order. With 20 bytes there
      // and 500 in the ring, toFd grows to 520 and the copy starts at offset 20.
      size_t off = st->toFd.size();
      st->toFd.resize(off + in.len);
      in.Take(std::span<uint8_t>(reinterpret_cast<uint8_t*>(st->toFd.data()) + off, in.len));
    }
    // Set after the move, so once Bridge returns successfully the ring's earlier bytes are already
    // in toFd.
    p->Set(Ok());
  });
  return p->Wait();
}

// Both streams must have ended and been read empty. A closed channel counts as ended even if
// unread bytes remain.
bool Channel::AtEnd() const {
  std::lock_guard lk(st_->mu);
  return (st_->streamEnd[0] && st_->streamEnd[1] && st_->Avail(0) == 0 && st_->Avail(1) == 0) || st_->closed;
}

std::optional<int> Channel::ExitStatus() const {
  std::lock_guard lk(st_->mu);
  return st_->exitStatus;
}

// An empty result can mean a timeout or a channel that closed without a status; WaitClosed with a
// zero timeout tells them apart. A Close from this side does not end the wait until the channel is
// marked closed.
std::optional<int> Channel::WaitExitStatus(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->exitStatus.has_value() || st_->peerClosed || st_->closed; });
  return st_->exitStatus;
}

// Returns true at once if the channel has already closed, and false only when the timeout passes
// first.
bool Channel::WaitClosed(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->peerClosed || st_->closed; });
}

}  // namespace tq::sshclient
