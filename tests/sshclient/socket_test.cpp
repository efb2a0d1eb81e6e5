// The connection's socket. The read-ahead under libssh: a registered
// socket's small reads and polls are served from what one large read took, in
// order, with ends and errors where the socket has them; a closed
// descriptor's number starts clean. The socket handed to libssh is closed
// once, never a number libssh closed and someone else reopened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sshclient/handed_socket.hpp"
#include "sshclient/readahead.hpp"

namespace tq::sshclient {
namespace {

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// A stream socket pair, ours non-blocking and registered as libssh's would be.
struct Pair {
  int ours = -1, peer = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    peer = sv[1];
    int big = 4 << 20;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    EXPECT_TRUE(readahead::Register(ours));
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  void Send(const std::vector<uint8_t>& v) {
    size_t off = 0;
    while (off < v.size()) {
      ssize_t w = ::send(peer, v.data() + off, v.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
  }
  int PollIn(int timeout = 0) {
    pollfd p{ours, POLLIN, 0};
    return ::poll(&p, 1, timeout);
  }
  // Sends `sent` bytes and takes `taken` of them with one small read: the
  // rest is then held, and the kernel's queue is empty.
  void Hold(size_t sent, size_t taken) {
    Send(Pattern(sent));
    std::vector<uint8_t> buf(taken);
    ASSERT_EQ(PollIn(5000), 1);
    ASSERT_EQ(::recv(ours, buf.data(), taken, 0), static_cast<ssize_t>(taken));
  }
};

// What the last send returned once the socket took no more.
ssize_t SendUntilFull(int fd) {
  auto chunk = Pattern(65536);
  ssize_t w;
  while ((w = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) {
  }
  return w;
}

// Reads the way libssh does: 4 KiB per recv, each after a poll.
std::vector<uint8_t> ReadLikeLibssh(Pair& p, size_t want) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  while (got.size() < want) {
    if (p.PollIn(5000) != 1) break;
    ssize_t n = ::recv(p.ours, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

TEST(ReadAhead, SmallReadsGetEveryByteInOrderAndHeldBytesReadyWithoutTheKernel) {
  Pair p;
  auto data = Pattern(3 * readahead::kReadAhead + 12345);
  p.Send(data);
  EXPECT_EQ(ReadLikeLibssh(p, data.size()), data);
  EXPECT_EQ(readahead::Held(p.ours), 0u);

  // One small read takes a whole read-ahead from the kernel; the socket is
  // then empty, and the rest is still reported ready and handed out.
  auto more = Pattern(100000);
  p.Send(more);
  uint8_t first[10];
  ASSERT_EQ(p.PollIn(5000), 1);
  ASSERT_EQ(::recv(p.ours, first, sizeof first, 0), 10);
  EXPECT_EQ(readahead::Held(p.ours), more.size() - 10);
  int queued = -1;
  ASSERT_EQ(::ioctl(p.ours, FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(p.PollIn(), 1);
  // A peek leaves the bytes where they are.
  uint8_t peek[4];
  ASSERT_EQ(::recv(p.ours, peek, sizeof peek, MSG_PEEK), 4);
  EXPECT_EQ(std::vector<uint8_t>(peek, peek + 4), std::vector<uint8_t>(more.begin() + 10, more.begin() + 14));
  std::vector<uint8_t> rest(more.begin(), more.begin() + 10);
  auto tail = ReadLikeLibssh(p, more.size() - 10);
  rest.insert(rest.end(), tail.begin(), tail.end());
  EXPECT_EQ(rest, more);
  EXPECT_EQ(p.PollIn(), 0);
  errno = 0;
  EXPECT_EQ(::recv(p.ours, first, sizeof first, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(ReadAhead, TheEndComesAfterTheHeldBytes) {
  Pair p;
  auto data = Pattern(50000);
  p.Send(data);
  ::shutdown(p.peer, SHUT_WR);
  uint8_t buf[4096];
  ASSERT_EQ(::recv(p.ours, buf, sizeof buf, 0), 4096);
  auto rest = ReadLikeLibssh(p, data.size() - 4096);
  EXPECT_EQ(rest.size(), data.size() - 4096);
  ASSERT_EQ(p.PollIn(), 1);
  EXPECT_EQ(::recv(p.ours, buf, sizeof buf, 0), 0);
}

TEST(ReadAhead, PollsMixingHeldAndOtherDescriptorsReportEach) {
  Pair p;
  p.Hold(20000, 100);
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(ev, 0);
  // Held bytes make the poll return at once, with the other's true state.
  pollfd fds[2] = {{ev, POLLIN, 0}, {p.ours, POLLIN, 0}};
  EXPECT_EQ(::poll(fds, 2, 10000), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, POLLIN);
  uint64_t one = 1;
  ASSERT_EQ(::write(ev, &one, sizeof one), 8);
  fds[0].revents = fds[1].revents = 0;
  EXPECT_EQ(::poll(fds, 2, 10000), 2);
  EXPECT_EQ(fds[0].revents, POLLIN);
  EXPECT_EQ(fds[1].revents, POLLIN);
  ::close(ev);
}

TEST(ReadAhead, AFullSocketWritesNothingRatherThanFailingWhileBytesAreHeld) {
  Pair p;
  p.Hold(1000, 10);
  // libssh asks for POLLOUT after each send and sends only once told yes.
  pollfd q{p.ours, POLLIN | POLLOUT, 0};
  ASSERT_EQ(::poll(&q, 1, 0), 1);
  EXPECT_EQ(q.revents, POLLIN | POLLOUT);
  // Fill the socket; a send that would block then reports nothing written.
  EXPECT_EQ(SendUntilFull(p.ours), 0);
  // An unregistered socket keeps the usual answer.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  EXPECT_EQ(SendUntilFull(sv[0]), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ReadAhead, AClosedNumberReusedBySomethingElseIsNotServedOldBytes) {
  Pair p;
  p.Hold(30000, 100);
  ASSERT_GT(readahead::Held(p.ours), 0u);
  uint8_t buf[100];
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
  int number = p.ours;
  ASSERT_EQ(::close(p.ours), 0);
  p.ours = -1;
  // A datagram socket put on the same number: nothing is ready, and its
  // datagrams keep their bounds.
  ASSERT_EQ(::dup2(sv[0], number), number);
  ::close(sv[0]);
  EXPECT_EQ(readahead::Held(number), 0u);
  pollfd q{number, POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 0), 0);
  ASSERT_EQ(::send(sv[1], "abc", 3, 0), 3);
  ASSERT_EQ(::send(sv[1], "defg", 4, 0), 4);
  EXPECT_EQ(::recv(number, buf, sizeof buf, 0), 3);
  EXPECT_EQ(::recv(number, buf, sizeof buf, 0), 4);
  ::close(number);
  ::close(sv[1]);
}

TEST(HandedSocket, ClosesItsSocketButNotANumberReopenedSince) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  HandedSocket open(sv[0]);
  open.CloseIfStillOurs();
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  // libssh closed it (the server's disconnect message), and another thread's
  // socket got the number before the session was ended.
  HandedSocket gone(sv[1]);
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ASSERT_EQ(::close(sv[1]), 0);
  ASSERT_EQ(::dup2(other[0], sv[1]), sv[1]);
  gone.CloseIfStillOurs();
  EXPECT_NE(::fcntl(sv[1], F_GETFD), -1);
  ASSERT_EQ(::send(other[1], "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(::recv(sv[1], &c, 1, 0), 1);
  ::close(sv[1]);
  ::close(other[0]);
  ::close(other[1]);
}

}  // namespace
}  // namespace tq::sshclient
