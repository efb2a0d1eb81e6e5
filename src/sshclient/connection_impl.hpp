#pragma once
// Inside one SSH connection: the state of its channels and of the connection
// that its I/O loop (connection_io.cpp), its operations (connection.cpp) and
// its channels (channel.cpp) share, and the one way callers wait for work on
// the I/O thread. Not part of the package's interface.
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
#include <span>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include "core/format.hpp"
#include "core/thread.hpp"
#include "net/lifecycle.hpp"
#include "net/signals.hpp"
#include "sshclient/handed_socket.hpp"
#include "sshclient/liberror.hpp"
#include "sshclient/readahead.hpp"

namespace tq::sshclient {


constexpr size_t kReadChunk = 65536;
constexpr size_t kBridgeCap = 256 * 1024;
constexpr int kPollRounds = 16;
// A pass goes on while read-ahead holds bytes, up to its whole buffer.
constexpr int kMaxPollRounds = kPollRounds + static_cast<int>(readahead::kReadAhead / 4096);
// How long a batched reader's bytes may wait for more while the connection
// keeps bringing other channels' data (each channel then gets bytes only
// every few passes); a connection that pauses hands them out at once.
constexpr auto kBatchHold = std::chrono::microseconds(1000);

inline std::string SessionError(ssh_session s) { return LibErrorText(s); }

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


// The received bytes of one stream: a ring the I/O thread reads libssh's
// data straight into and the reader copies out of, so a byte is copied once
// between libssh and the reader and a partly read buffer is never moved up.
// `head` and `len` are guarded by the channel's mu; the bytes of the free run
// handed out by FreeRun belong to the I/O thread until it commits them (the
// reader only ever touches [head, head + len)). The ring starts small and
// doubles while the reader lags, up to kChannelBufferCap (beyond it only to
// take a widening read, see Widen).
struct InRing {
  std::vector<uint8_t> buf;
  size_t head = 0, len = 0;

  // io, under mu: the free bytes after the data, growing the ring when
  // less than `want` is free.
  std::span<uint8_t> FreeRun(size_t want) {
    if (len == 0) head = 0;  // nothing unread: start over at the front
    if (buf.size() - len < want && buf.size() < kChannelBufferCap) Grow(std::min(kChannelBufferCap, len + want));
    size_t cap = buf.size();
    if (len == cap) return {};
    size_t tail = head + len < cap ? head + len : head + len - cap;
    size_t run = tail >= head ? cap - tail : head - tail;
    return {buf.data() + tail, run};
  }
  // io, under mu: bytes written into FreeRun's span.
  void Commit(size_t n) { len += n; }
  // io, under mu: bytes from elsewhere (grows past the cap if it must).
  void Append(const uint8_t* p, size_t n) {
    if (buf.size() - len < n) Grow(len + n);
    while (n > 0) {
      auto run = FreeRun(0);
      size_t k = std::min(n, run.size());
      std::memcpy(run.data(), p, k);
      Commit(k);
      p += k;
      n -= k;
    }
  }
  // reader, under mu: up to out.size() bytes from the front.
  size_t Take(std::span<uint8_t> out) {
    size_t n = std::min(len, out.size());
    if (n == 0) return 0;
    size_t first = std::min(n, buf.size() - head);
    std::memcpy(out.data(), buf.data() + head, first);
    std::memcpy(out.data() + first, buf.data(), n - first);
    head = (head + n) % std::max<size_t>(buf.size(), 1);
    len -= n;
    return n;
  }
  void Grow(size_t atLeast) {
    size_t cap = std::max<size_t>(buf.size(), kReadChunk);
    while (cap < atLeast) cap *= 2;
    if (cap == buf.size()) return;
    std::vector<uint8_t> bigger(cap);
    size_t n = Take(bigger);
    buf.swap(bigger);
    head = 0;
    len = n;
  }
};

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
  uint32_t window = kReceiveWindow;          // io: the window widening grants
  uint64_t sinceWiden = 0;                   // io: bytes taken from libssh since
  std::string sending;                       // io: taken from `out`, being written
  size_t sendingOff = 0;                     // io

  mutable std::mutex mu;
  mutable std::condition_variable cv;         // writers, closes, exit status
  mutable std::condition_variable readCv[2];  // the reader of each stream
  InRing in[2];
  // The bytes the waiting reader of each stream asks for before it is woken
  // (1: anything), and whether the I/O thread found the stream idle since it
  // last brought bytes (then anything wakes the reader).
  size_t batch[2] = {1, 1};
  bool flushed[2] = {true, true};
  bool freshThisPass[2] = {false, false};  // io: the last pass brought bytes
  Clock::time_point heldSince[2];           // io: the first bytes not yet flushed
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

  size_t Avail(int s) const { return in[s].len; }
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
  HandedSocket transport;
  std::thread io;
  std::thread cb;
  std::atomic<std::thread::id> ioId{};
  std::atomic<std::thread::id> cbId{};
  std::atomic<bool> alive{true};
  std::atomic<bool> dirty{false};  // set by libssh callbacks on the io thread
  bool tookThisPass = false;       // io: some channel's stream got bytes
  bool readAhead = false;          // the socket is read ahead (readahead.hpp)
  Clock::time_point passAt;        // io: when the pass serviced its channels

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
  uint32_t widenCap = 0;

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
  void FlushIdle(ChannelState& st);
  void ServiceBridge(ChannelState& st, bool& progress);
  int Widen(ChannelState& st, int stream);
  void ServiceOutbound(ChannelState& st, bool& notify, bool& progress);
  void FinishChannel(ChannelState& st, const std::string& why);
  void RunOps(bool& progress);
  void Shutdown(const std::string& reason);
  std::shared_ptr<ChannelState> Adopt(ssh_channel ch);
  void CallbackLoop();
};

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

inline std::string DurationText(Duration d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return Sprintf("%ds", ms / 1000);
  return Sprintf("%dms", ms);
}

// libssh's callback for an agent channel the server opens (I/O thread).
ssh_channel OnAgentChannelOpen(ssh_session session, void* ud);

}  // namespace tq::sshclient
