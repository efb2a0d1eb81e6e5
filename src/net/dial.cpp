/*
 * Opens TCP connections and moves bytes over them with waits that a deadline or a stop token can
 * end. The waiting itself happens in WaitFd, which polls the socket together with an eventfd that
 * a stop request writes to. Connecting, sending and receiving first try the system call without
 * blocking and go to WaitFd when it cannot proceed. Deadlines are absolute, so the steps of one
 * operation share a single time budget. ShutdownOnStop serves code that blocks on the socket by
 * itself and so cannot use WaitFd.
 */
#include "net/dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/address.hpp"
#include "net/signals.hpp"

namespace tq::net {

Error CancelledError() { return Error::Kind(std::string(kCancelledKind), std::string(kCancelledText)); }
bool IsCancelled(const Error& e) { return e.Is(kCancelledKind); }

namespace {

// Time left as a poll timeout, never negative, since poll takes a negative value as endless. The
// cap of 1 << 30 ms, about 12 days, keeps the value within int; WaitFd simply polls again if the
// deadline lies further off. Less than one millisecond gives 0, a poll that does not sleep.
int MsLeft(Deadline d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  if (ms <= 0) return 0;
  if (ms > (1 << 30)) return 1 << 30;
  return static_cast<int>(ms);
}

}  // namespace

Result<WaitResult> WaitFd(int fd, short events, Deadline deadline, std::stop_token stop) {
  if (stop.stop_requested()) return WaitResult::Stopped;
  // A stop request writes to an eventfd that the poll watches too.
  Fd wake;
  // Declared after wake so that it is destroyed first: its destructor waits for a running
  // callback, which therefore cannot write to a closed eventfd.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Fail(Sprintf("eventfd: %s", ErrnoText(errno)));
    int w = wake.Get();
    // If the stop came after the check above, emplace runs this at once and the first poll finds
    // the eventfd readable.
    onStop.emplace(stop, std::function<void()>([w] {
                     uint64_t one = 1;
                     ssize_t r = ::write(w, &one, sizeof one);
                     (void)r;
                   }));
  }
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake.Get(), POLLIN, 0}};
    int n = ::poll(p, wake ? 2 : 1, MsLeft(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // Stop is looked at before readiness, so when both arrive together the result is Stopped.
    if (wake && p[1].revents != 0) return WaitResult::Stopped;
    // Readiness is looked at before the deadline: with a deadline already past, poll still runs
    // once with timeout 0 and a ready socket gives Ready.
    if (n > 0 && p[0].revents != 0) return WaitResult::Ready;
    if (Clock::now() >= deadline) return WaitResult::Timeout;
  }
}

namespace {

// The text of a wait that did not end ready.
Error WaitError(const Result<WaitResult>& w) {
  if (!w) return w.error();
  if (*w == WaitResult::Stopped) return CancelledError();
  return Error("i/o timeout");
}

void SetBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

}  // namespace

Result<Fd> DialTCP(std::string_view host, int64_t port, Deadline deadline, std::stop_token stop) {
  IgnoreSIGPIPE();
  const std::string address = JoinHostPort(host, port);
  // The range is checked on the 64-bit value, before it becomes the service text for getaddrinfo.
  if (port < 0 || port > 65535) return Failf("dial tcp %s: invalid port", address);
  if (stop.stop_requested()) return Fail(Error(Sprintf("dial tcp %s: %s", address, kCancelledText), CancelledError()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string hostText(host);
  std::string portText = std::to_string(port);
  // A null host without AI_PASSIVE resolves to the loopback address, so an empty host dials this
  // machine.
  int rc = ::getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : (rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    return Failf("dial tcp: lookup %s: %s", hostText, why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  // Holds the failure of the latest address tried; the caller sees this one when no address
  // connects.
  Error last(Sprintf("dial tcp %s: no addresses", address));
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const std::string target = SockAddrText(ai->ai_addr);
    // Non-blocking from the start, so connect returns at once and the wait can be bounded by
    // WaitFd.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = Error(Sprintf("dial tcp %s: socket: %s", target, ErrnoText(errno)));
      continue;
    }
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Error(Sprintf("dial tcp %s: connect: %s", target, ErrnoText(errno)));
        continue;
      }
      auto w = WaitFd(fd.Get(), POLLOUT, deadline, stop);
      if (!w || *w != WaitResult::Ready) {
        Error why = WaitError(w);
        // The cause travels along with the text, so a cancelled dial can still be recognised by
        // its kind.
        last = Error(Sprintf("dial tcp %s: %s", target, why.Text()), why);
        break;  // out of time or stopped: no further address is tried
      }
      // Writable means just that the connect has finished; SO_ERROR tells whether it succeeded. A
      // refused connection ends up here and the next address gets its turn.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = Error(Sprintf("dial tcp %s: connect: %s", target, ErrnoText(soErr)));
        continue;
      }
    }
    // Non-blocking mode served the connect; callers get a blocking socket.
    SetBlocking(fd.Get(), true);
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(last);
}

Result<Fd> DialTCP(std::string_view address, Deadline deadline, std::stop_token stop) {
  std::string host, portText;
  if (!SplitHostPort(address, host, portText)) return Failf("dial tcp %s: missing port in address", address);
  int64_t port = -1;
  // At most five digits keeps stoll from overflowing and shuts out signs and spaces: "+80" leaves
  // port at -1, while "99999" parses and then fails the range check.
  if (!portText.empty() && portText.size() <= 5 &&
      portText.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoll(portText);
  if (port < 0 || port > 65535) return Failf("dial tcp %s: invalid port", address);
  return DialTCP(host, port, deadline, std::move(stop));
}

// After a failure part of the data may already be sent, and the caller is not told how much. The
// deadline is looked at when the socket cannot take more, not between successful sends.
Status WriteAll(int fd, std::string_view data, Deadline deadline, std::stop_token stop) {
  size_t off = 0;
  while (off < data.size()) {
    if (stop.stop_requested()) return Fail(CancelledError());
    // MSG_DONTWAIT keeps a blocking socket from stalling past the deadline, and MSG_NOSIGNAL turns
    // a vanished peer into EPIPE. A short send moves off: with 4 of 10 bytes taken, the next round
    // sends the last 6.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      auto ok = WaitFd(fd, POLLOUT, deadline, stop);
      if (!ok || *ok != WaitResult::Ready) return Fail(WaitError(ok));
      continue;
    }
    return Fail(ErrnoText(errno));
  }
  return Ok();
}

namespace {

// One successful recv, of 1 to n bytes. n must be above zero, because a zero-length recv also
// returns 0 and would read as end of stream.
Result<size_t> RecvSome(int fd, char* buf, size_t n, Deadline deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Fail(CancelledError());
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Fail("unexpected EOF");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      auto ok = WaitFd(fd, POLLIN, deadline, stop);
      if (!ok || *ok != WaitResult::Ready) return Fail(WaitError(ok));
      continue;
    }
    return Fail(ErrnoText(errno));
  }
}

}  // namespace

// Bytes read before a failure are dropped with the buffer, so the stream cannot be resumed from
// the same place. With n at 0 it returns an empty string without touching the socket.
Result<std::string> ReadExact(int fd, size_t n, Deadline deadline, std::stop_token stop) {
  std::string out(n, '\0');
  size_t off = 0;
  while (off < n) {
    auto r = RecvSome(fd, out.data() + off, n - off, deadline, stop);
    if (!r) return std::unexpected(r.error());
    off += *r;
  }
  return out;
}

Result<std::string> ReadSome(int fd, size_t max, Deadline deadline, std::stop_token stop) {
  std::string out(max, '\0');
  auto r = RecvSome(fd, out.data(), max, deadline, stop);
  if (!r) return std::unexpected(r.error());
  out.resize(*r);
  return out;
}

struct ShutdownOnStop::Impl {
  std::atomic<bool> fired{false};
  std::optional<std::stop_callback<std::function<void()>>> cb;
};

ShutdownOnStop::ShutdownOnStop(std::stop_token stop, int fd) : impl_(new Impl) {
  if (!stop.stop_possible() || fd < 0) return;
  Impl* m = impl_;
  // With a stop already requested, the callback runs right here, inside the constructor.
  m->cb.emplace(stop, std::function<void()>([m, fd] {
                  // Set before the shutdown, so a thread woken by it already sees Fired as true.
                  m->fired = true;
                  ::shutdown(fd, SHUT_RDWR);
                }));
}

ShutdownOnStop::~ShutdownOnStop() {
  impl_->cb.reset();  // waits for a running callback, so fd is not touched after
  delete impl_;
}

bool ShutdownOnStop::Fired() const { return impl_->fired; }

}  // namespace tq::net
