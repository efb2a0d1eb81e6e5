// The interposed recv, send, poll and close of the read-ahead (see readahead.hpp).
#include "sshclient/readahead.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tq::sshclient::readahead {
namespace {

struct Slot {
  std::atomic<unsigned char*> buf{nullptr};  // mmap'd, so close may drop it
  size_t off = 0, len = 0;
};
Slot slots[kReadAheadFds];

Slot* Registered(int fd) {
  if (fd < 0 || fd >= kReadAheadFds) return nullptr;
  Slot& s = slots[fd];
  return s.buf.load(std::memory_order_acquire) != nullptr ? &s : nullptr;
}

template <class Fn>
Fn Next(const char* name) {
  static_assert(sizeof(Fn) == sizeof(void*));
  void* p = dlsym(RTLD_NEXT, name);
  Fn f;
  std::memcpy(&f, &p, sizeof f);
  return f;
}

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using PollFn = int (*)(pollfd*, nfds_t, int);
using CloseFn = int (*)(int);
// Looked up before main; a call that comes earlier looks up on its own.
RecvFn realRecv = Next<RecvFn>("recv");
SendFn realSend = Next<SendFn>("send");
PollFn realPoll = Next<PollFn>("poll");
CloseFn realClose = Next<CloseFn>("close");

ssize_t RealRecv(int fd, void* b, size_t n, int flags) {
  if (realRecv == nullptr) realRecv = Next<RecvFn>("recv");
  return realRecv(fd, b, n, flags);
}
ssize_t RealSend(int fd, const void* b, size_t n, int flags) {
  if (realSend == nullptr) realSend = Next<SendFn>("send");
  return realSend(fd, b, n, flags);
}
int RealPoll(pollfd* fds, nfds_t n, int timeout) {
  if (realPoll == nullptr) realPoll = Next<PollFn>("poll");
  return realPoll(fds, n, timeout);
}
int RealClose(int fd) {
  if (realClose == nullptr) realClose = Next<CloseFn>("close");
  return realClose(fd);
}

}  // namespace

bool Register(int fd) {
  if (fd < 0 || fd >= kReadAheadFds) return false;
  Slot& s = slots[fd];
  if (s.buf.load(std::memory_order_acquire) != nullptr) return true;
  void* p = mmap(nullptr, kReadAhead, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  s.off = s.len = 0;
  s.buf.store(static_cast<unsigned char*>(p), std::memory_order_release);
  return true;
}

size_t Held(int fd) {
  Slot* s = Registered(fd);
  return s != nullptr ? s->len : 0;
}

}  // namespace tq::sshclient::readahead

using tq::sshclient::readahead::kReadAhead;
using tq::sshclient::readahead::kReadAheadFds;

extern "C" __attribute__((visibility("default"))) ssize_t recv(int fd, void* buf, size_t n, int flags) {
  auto* s = tq::sshclient::readahead::Registered(fd);
  if (s == nullptr || n == 0) return tq::sshclient::readahead::RealRecv(fd, buf, n, flags);
  unsigned char* b = s->buf.load(std::memory_order_relaxed);
  if (s->len == 0) {
    if (flags != 0 || n >= kReadAhead) return tq::sshclient::readahead::RealRecv(fd, buf, n, flags);
    ssize_t r = tq::sshclient::readahead::RealRecv(fd, b, kReadAhead, 0);
    if (r <= 0) return r;
    s->off = 0;
    s->len = static_cast<size_t>(r);
  }
  size_t k = n < s->len ? n : s->len;
  std::memcpy(buf, b + s->off, k);
  if ((flags & MSG_PEEK) == 0) {
    s->off += k;
    s->len -= k;
  }
  return static_cast<ssize_t>(k);
}

// A registered socket's send that would block writes nothing instead of
// failing: libssh, told by the poll above that it may write, keeps the bytes
// and asks for POLLOUT again, where a failed send would end its session.
extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* buf, size_t n, int flags) {
  ssize_t r = tq::sshclient::readahead::RealSend(fd, buf, n, flags);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && n > 0 &&
      tq::sshclient::readahead::Registered(fd) != nullptr)
    return 0;
  return r;
}

extern "C" __attribute__((visibility("default"))) int poll(pollfd* fds, nfds_t n, int timeout) {
  nfds_t held = 0;
  for (nfds_t i = 0; i < n; i++) {
    if ((fds[i].events & POLLIN) == 0) continue;
    auto* s = tq::sshclient::readahead::Registered(fds[i].fd);
    if (s == nullptr || s->len == 0) continue;
    held++;
  }
  if (held == 0) return tq::sshclient::readahead::RealPoll(fds, n, timeout);
  // Held bytes are ready now: no wait, and no system call when they are all
  // that was asked about. libssh asks for POLLOUT after every send; it is
  // answered yes, and a send that then finds the socket full writes nothing
  // (see send below), which libssh takes as "try again on POLLOUT".
  if (held == n) {
    for (nfds_t i = 0; i < n; i++) fds[i].revents = static_cast<short>(POLLIN | (fds[i].events & POLLOUT));
    return static_cast<int>(n);
  }
  int r = tq::sshclient::readahead::RealPoll(fds, n, 0);
  if (r < 0) return r;
  int ready = 0;
  for (nfds_t i = 0; i < n; i++) {
    if (fds[i].events & POLLIN) {
      auto* s = tq::sshclient::readahead::Registered(fds[i].fd);
      if (s != nullptr && s->len > 0) fds[i].revents |= POLLIN;
    }
    if (fds[i].revents != 0) ready++;
  }
  return ready;
}

extern "C" __attribute__((visibility("default"))) int close(int fd) {
  if (fd >= 0 && fd < kReadAheadFds) {
    auto& s = tq::sshclient::readahead::slots[fd];
    if (unsigned char* b = s.buf.exchange(nullptr, std::memory_order_acq_rel)) munmap(b, kReadAhead);
  }
  return tq::sshclient::readahead::RealClose(fd);
}
