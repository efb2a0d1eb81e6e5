#include "sshclient/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include "core/format.hpp"
#include "core/thread.hpp"
#include "net/lifecycle.hpp"
#include "net/signals.hpp"
#include "sshclient/liberror.hpp"

namespace tq::sshclient {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kBridgeCap = 256 * 1024;
constexpr int kPollRounds = 16;

std::string SessionError(ssh_session s) { return LibErrorText(s); }

// A one-shot result slot shared by a waiting caller and the I/O thread.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> value;
  void Set(Result<T> v) {
    std::lock_guard lk(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  Result<T> Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return value.has_value(); });
    return std::move(*value);
  }
  // The I/O thread answers by its own deadline; this bound only guards a
  // caller against an answer that never comes.
  Result<T> WaitUntil(Clock::time_point deadline, const std::string& timeoutText) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, deadline, [&] { return value.has_value(); })) return Fail(timeoutText);
    return std::move(*value);
  }
};

}  // namespace

// State of one managed channel. The ssh_channel and the fields marked "io"
// belong to the I/O thread; the others are guarded by mu.
struct ChannelState {
  struct Link {
    Connection::Impl* impl = nullptr;
    ChannelState* st = nullptr;
  } link;                                    // libssh callback userdata
  ssh_channel ch = nullptr;                  // io
  ssh_channel_callbacks_struct cbs{};        // io
  bool freed = false;                        // io
  bool paused[2] = {false, false};           // io: stopped reading, buffer full
  bool bridged = false;                      // io
  int fd = -1;                               // io (bridge)
  std::string toFd;                          // io (bridge)
  size_t toFdOff = 0;                        // io
  bool fdEOF = false;                        // io: fd gave EOF, EOF sent on channel
  bool fdShut = false;                       // io: write side of fd shut
  std::function<void()> onDone;              // io
  // io: libssh may hold something for this stream's reads (set by its data,
  // EOF and close callbacks). A read of an empty stream costs libssh a poll
  // of the socket, so streams with nothing waiting are not read.
  bool waiting[2] = {true, true};
  bool widened = false;                      // io: our window was granted once
  uint64_t sinceWiden = 0;                   // io: bytes taken from libssh since
  std::string sending;                       // io: taken from `out`, being written
  size_t sendingOff = 0;                     // io

  mutable std::mutex mu;
  mutable std::condition_variable cv;         // writers, closes, exit status
  mutable std::condition_variable readCv[2];  // the reader of each stream
  std::string in[2];
  size_t inOff[2] = {0, 0};
  bool streamEnd[2] = {false, false};
  bool closed = false;        // no more I/O: closed by either side or connection gone
  bool peerClosed = false;
  bool closeRequested = false;
  bool handedOff = false;     // bridged: the relay, not the handle, closes it
  std::optional<int> exitStatus;
  std::string error;          // why the channel ended abnormally
  // outbound
  std::mutex writeMu;         // one writer at a time
  std::string out;            // queued, not yet taken by the I/O thread
  uint64_t outQueued = 0;     // bytes ever queued
  uint64_t outDone = 0;       // bytes ever handed to libssh
  bool eofRequested = false;
  bool eofSent = false;

  size_t Avail(int s) const { return in[s].size() - inOff[s]; }
  void NotifyAll() const {
    cv.notify_all();
    readCv[0].notify_all();
    readCv[1].notify_all();
  }
  uint64_t Unsent() const { return outQueued - outDone; }
};

struct Connection::Impl {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int wakeFd = -1;
  int transportFd = -1;
  std::thread io;
  std::thread cb;
  std::atomic<std::thread::id> ioId{};
  std::atomic<std::thread::id> cbId{};
  std::atomic<bool> alive{true};
  std::atomic<bool> dirty{false};  // set by libssh callbacks on the io thread

  std::mutex mu;
  std::mutex joinMu;  // Close may run on several threads at once
  std::condition_variable stoppedCv;
  bool stopRequested = false;
  bool stopped = false;
  std::deque<std::function<void()>> queue;
  std::function<void(std::unique_ptr<Channel>, ForwardedChannelInfo)> forwardedHandler;
  std::function<void(std::unique_ptr<Channel>)> agentHandler;
  std::function<void(const std::string&)> closedHandler;
  std::weak_ptr<Connection> self;

  // callback thread
  std::mutex cbMu;
  std::condition_variable cbCv;
  std::deque<std::function<void()>> cbQueue;
  bool cbStop = false;
  bool cbExited = false;  // the callback thread has returned

  // io thread only
  struct Op {
    std::function<bool()> step;   // true when finished
    Clock::time_point deadline;
    std::function<void()> expire; // called when the deadline passed first
    std::function<void()> abort;  // called when the connection ends first
    bool global = false;          // needs the global-request slot
    bool started = false;
  };
  std::vector<Op> ops;
  std::vector<std::function<bool(ssh_session)>> pollers;
  std::vector<std::shared_ptr<ChannelState>> channels;
  enum class GlobalSlot { Idle, Stale } global = GlobalSlot::Idle;
  ssh_callbacks_struct sessionCbs{};
  std::vector<std::shared_ptr<ChannelState>> newAgentChannels;
  // Destination of the reads that widen a window: libssh may copy up to the
  // asked count, though what is there is a packet or two. Allocated on first
  // use and left untouched beyond what is copied.
  std::unique_ptr<uint8_t[]> widenBuf;

  // The last owner may be one of the two threads (each holds the state), at
  // the very end of its function: it detaches itself, the other has ended.
  ~Impl() {
    JoinOrDetach(io);
    JoinOrDetach(cb);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void WakeUp() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
  }
  // Every queued function checks `alive` before it touches libssh, so once
  // the loop has ended it can run on the caller's thread and just fail.
  void Enqueue(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      if (!stopped) {
        queue.push_back(std::move(fn));
        fn = nullptr;
      }
    }
    if (fn) {
      fn();
      return;
    }
    WakeUp();
  }
  // Work deferred after the callback thread has returned runs on the caller,
  // so a handler promised to run once does run once.
  void Defer(std::function<void()> fn) {
    {
      std::lock_guard lk(cbMu);
      if (!cbExited) {
        cbQueue.push_back(std::move(fn));
        fn = nullptr;
      }
    }
    if (fn) {
      RunGuarded(fn);
      return;
    }
    cbCv.notify_one();
  }
  static void RunGuarded(const std::function<void()>& fn) {
    net::CallGuarded("connection callback", fn, [](const Error& e) {
      std::fprintf(stderr, "sshclient: %s\n", e.Text().c_str());
    });
  }

  void Loop();
  void Pass(bool& progress);
  void ServiceChannel(ChannelState& st, bool& progress);
  void ServiceBridge(ChannelState& st, bool& progress);
  int Widen(ChannelState& st, int stream);
  void ServiceOutbound(ChannelState& st, bool& notify, bool& progress);
  void FinishChannel(ChannelState& st, const std::string& why);
  void RunOps(bool& progress);
  void Shutdown(const std::string& reason);
  std::shared_ptr<ChannelState> Adopt(ssh_channel ch);
  void CallbackLoop();
};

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

}  // namespace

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
  if (st.widened && st.sinceWiden < kWindowStep) return 0;
  if (!ssh_channel_is_open(st.ch) || ssh_channel_is_eof(st.ch)) return 0;
  if (!widenBuf) widenBuf.reset(new uint8_t[kReceiveWindow]);
  st.widened = true;
  st.sinceWiden = 0;
  int n = ssh_channel_read_timeout(st.ch, widenBuf.get(), kReceiveWindow, stream, 0);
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
  // Inbound, while there is room. Each stream's reader is woken only for
  // its own stream (a stream's data must not wake the other's reader).
  uint8_t buf[kReadChunk];
  bool readNotify[2] = {false, false};
  auto append = [&](int s, const uint8_t* p, size_t n) {
    std::lock_guard lk(st.mu);
    if (st.inOff[s] > 0 && st.inOff[s] == st.in[s].size()) {
      st.in[s].clear();
      st.inOff[s] = 0;
    } else if (st.inOff[s] > kChannelBufferCap) {
      st.in[s].erase(0, st.inOff[s]);
      st.inOff[s] = 0;
    }
    st.in[s].append(reinterpret_cast<const char*>(p), n);
    st.sinceWiden += n;
    readNotify[s] = true;
    progress = true;
  };
  for (int s = 0; s < 2; s++) {
    for (;;) {
      size_t room;
      {
        std::lock_guard lk(st.mu);
        if (st.streamEnd[s]) break;
        size_t avail = st.Avail(s);
        room = avail >= kChannelBufferCap ? 0 : kChannelBufferCap - avail;
      }
      if (room == 0) {
        st.paused[s] = true;
        break;
      }
      st.paused[s] = false;
      if (!st.waiting[s]) break;
      // Cleared first: a callback during the read sets it again.
      st.waiting[s] = false;
      int n = ssh_channel_read_nonblocking(st.ch, buf, static_cast<uint32_t>(std::min(room, sizeof buf)), s);
      if (n > 0) {
        st.waiting[s] = true;
        append(s, buf, static_cast<size_t>(n));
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
      } else if (int w = Widen(st, s); w > 0) {
        st.waiting[s] = true;
        append(s, widenBuf.get(), static_cast<size_t>(w));
        continue;
      }
      break;
    }
  }
  // Outbound.
  ServiceOutbound(st, notify, progress);
  // The exit status and the peer's close arrive through their callbacks.
  if (notify) st.cv.notify_all();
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
  for (int round = 0; round < kPollRounds && ssh_event_dopoll(ev, 0) == SSH_OK; round++) {
  }
  for (size_t i = 0; i < channels.size(); i++) {
    auto st = channels[i];
    ServiceChannel(*st, progress);
  }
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
    if (progress || dirty) continue;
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
  if (transportFd >= 0) ::close(transportFd);
  transportFd = -1;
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

// ---- Connection

Connection::Connection() : impl_(std::make_shared<Impl>()) {}

Result<std::shared_ptr<Connection>> Connection::Start(ssh_session session, int transportFd) {
  if (session == nullptr || !ssh_is_connected(session)) {
    if (session != nullptr) ssh_free(session);
    if (transportFd >= 0) ::close(transportFd);
    return Fail("not connected");
  }
  net::IgnoreSIGPIPE();  // bridges write to pipes and sockets
  std::shared_ptr<Connection> c(new Connection());
  Impl& m = *c->impl_;
  m.s = session;
  m.transportFd = transportFd;
  m.self = c;
  m.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wakeFd < 0) {
    ssh_disconnect(session);
    ssh_free(session);
    if (transportFd >= 0) ::close(transportFd);
    return Failf("failed to create wake-up descriptor: %s", std::strerror(errno));
  }
  ssh_set_blocking(session, 0);
  m.ev = ssh_event_new();
  if (m.ev == nullptr || ssh_event_add_session(m.ev, session) != SSH_OK) {
    if (m.ev != nullptr) ssh_event_free(m.ev);
    m.ev = nullptr;
    ssh_disconnect(session);
    ssh_free(session);
    m.s = nullptr;
    if (transportFd >= 0) ::close(transportFd);
    m.transportFd = -1;
    return Fail("failed to set up the connection's event loop");
  }
  ssh_callbacks_init(&m.sessionCbs);
  m.sessionCbs.userdata = &m;
  m.sessionCbs.channel_open_request_auth_agent_function = OnAgentChannelOpen;
  ssh_set_callbacks(session, &m.sessionCbs);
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
  std::lock_guard jl(m.joinMu);
  if (m.io.joinable()) m.io.join();
  if (m.cb.joinable()) m.cb.join();
}

void Connection::SetClosedHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->stopped) return;  // handler destroyed after the unlock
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

void Connection::Post(std::function<void(ssh_session)> fn) {
  Impl* m = impl_.get();
  m->Enqueue([m, fn = std::move(fn)] {
    if (m->alive) fn(m->s);
  });
}

void Connection::AddPoller(std::function<bool(ssh_session)> poll) {
  Impl* m = impl_.get();
  m->Enqueue([m, poll = std::move(poll)]() mutable {
    if (m->alive) m->pollers.push_back(std::move(poll));
  });
}

namespace {

// Queues a retried step on the io thread and waits for its result.
template <class T>
Result<T> Await(Connection::Impl* m, bool onIO, std::function<std::optional<Result<T>>()> step, Duration timeout,
                std::string timeoutText, bool global = false) {
  if (onIO) return Fail("called from the connection thread");
  if (!m->alive) return Fail("connection closed");
  auto p = std::make_shared<Pending<T>>();
  auto deadline = Clock::now() + timeout;
  m->Enqueue([m, p, step = std::move(step), deadline, timeoutText, global]() mutable {
    if (!m->alive) {
      p->Set(Fail("connection closed"));
      return;
    }
    Connection::Impl::Op op;
    op.step = [p, step]() {
      auto r = step();
      if (!r) return false;
      p->Set(std::move(*r));
      return true;
    };
    op.deadline = deadline;
    op.expire = [p, timeoutText] { p->Set(Fail(timeoutText)); };
    op.abort = [p] { p->Set(Fail("connection closed")); };
    op.global = global;
    m->ops.push_back(std::move(op));
  });
  return p->WaitUntil(deadline + std::chrono::seconds(5), timeoutText);
}

std::string DurationText(Duration d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return Sprintf("%ds", ms / 1000);
  return Sprintf("%dms", ms);
}

}  // namespace

Status Connection::Run(std::function<Status(ssh_session)> fn, Duration timeout) {
  Impl* m = impl_.get();
  return Await<void>(
      m, OnIOThread(), [m, fn = std::move(fn)]() -> std::optional<Status> { return fn(m->s); }, timeout,
      "connection work timed out");
}

Result<std::unique_ptr<Channel>> Connection::OpenChannel(std::function<int(ssh_channel)> open, Duration timeout) {
  Impl* m = impl_.get();
  auto holder = std::make_shared<std::shared_ptr<ChannelState>>();
  auto r = Await<std::shared_ptr<ChannelState>>(
      m, OnIOThread(),
      [m, holder, open = std::move(open)]() -> std::optional<Result<std::shared_ptr<ChannelState>>> {
        if (!*holder) {
          ssh_channel ch = ssh_channel_new(m->s);
          if (ch == nullptr) return Fail(SessionError(m->s));
          *holder = m->Adopt(ch);
        }
        auto& st = **holder;
        int rc = open(st.ch);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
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
      if (*holder && (*holder)->ch != nullptr) m->FinishChannel(**holder, "channel open timed out");
    });
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Channel>(new Channel(shared_from_this(), *r));
}

Result<std::unique_ptr<Channel>> Connection::OpenSession(Duration timeout) {
  return OpenChannel([](ssh_channel ch) { return ssh_channel_open_session(ch); }, timeout);
}

Result<std::unique_ptr<Channel>> Connection::OpenDirectTCPIP(const std::string& host, int port,
                                                             const std::string& originHost, int originPort,
                                                             Duration timeout) {
  return OpenChannel(
      [host, port, originHost, originPort](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, originHost.c_str(), originPort);
      },
      timeout);
}

Result<int> Connection::ListenForward(const std::string& address, int port, Duration timeout) {
  Impl* m = impl_.get();
  return Await<int>(
      m, OnIOThread(),
      [m, address, port]() -> std::optional<Result<int>> {
        int bound = 0;
        int rc = ssh_channel_listen_forward(m->s, address.empty() ? nullptr : address.c_str(), port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return Fail(Sprintf("ssh: tcpip-forward request denied by peer"));
        return port == 0 ? bound : port;
      },
      timeout, "tcpip-forward request timed out", true);
}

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
          if (!ssh_is_connected(m->s)) return Fail(SessionError(m->s));
          return std::nullopt;
        }
        int rc = ssh_channel_cancel_forward(m->s, "", 0);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc == SSH_ERROR && !ssh_is_connected(m->s)) return Fail(SessionError(m->s));
        return std::chrono::duration_cast<Duration>(Clock::now() - **started);
      },
      timeout, Sprintf("no keepalive reply within %s", DurationText(timeout)), true);
}

// ---- Channel

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Channel::~Channel() { Close(); }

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

Status Channel::WindowChange(int cols, int rows) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  if (!conn_->IsAlive()) return Fail("connection closed");
  auto st = st_;
  auto* m = conn_->impl_.get();
  auto p = std::make_shared<Pending<void>>();
  m->Enqueue([m, st, p, cols, rows] {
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

Result<size_t> Channel::Read(std::span<uint8_t> out, Stream stream, std::optional<Duration> timeout) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
  int s = static_cast<int>(stream);
  std::unique_lock lk(st_->mu);
  auto ready = [&] { return st_->Avail(s) > 0 || st_->streamEnd[s] || st_->closed || st_->closeRequested; };
  if (timeout) {
    if (!st_->readCv[s].wait_for(lk, *timeout, ready)) return Fail("read timed out");
  } else {
    st_->readCv[s].wait(lk, ready);
  }
  size_t avail = st_->Avail(s);
  if (avail == 0) return size_t{0};
  bool wasFull = avail >= kChannelBufferCap;
  size_t n = std::min(avail, out.size());
  std::memcpy(out.data(), st_->in[s].data() + st_->inOff[s], n);
  st_->inOff[s] += n;
  if (st_->inOff[s] == st_->in[s].size()) {
    st_->in[s].clear();
    st_->inOff[s] = 0;
  }
  lk.unlock();
  if (wasFull) conn_->Wake();
  return n;
}

Status Channel::Write(std::span<const uint8_t> data) {
  if (conn_->OnIOThread()) return Fail("called from the connection thread");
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
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto* m = conn_->impl_.get();
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    st->handedOff = true;
  }
  auto p = std::make_shared<Pending<void>>();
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
      st->toFd.append(st->in[0], st->inOff[0]);
      st->in[0].clear();
      st->inOff[0] = 0;
    }
    p->Set(Ok());
  });
  return p->Wait();
}

bool Channel::AtEnd() const {
  std::lock_guard lk(st_->mu);
  return (st_->streamEnd[0] && st_->streamEnd[1] && st_->Avail(0) == 0 && st_->Avail(1) == 0) || st_->closed;
}

std::optional<int> Channel::ExitStatus() const {
  std::lock_guard lk(st_->mu);
  return st_->exitStatus;
}

std::optional<int> Channel::WaitExitStatus(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, timeout, [&] { return st_->exitStatus.has_value() || st_->peerClosed || st_->closed; });
  return st_->exitStatus;
}

bool Channel::WaitClosed(Duration timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->peerClosed || st_->closed; });
}

}  // namespace tq::sshclient
