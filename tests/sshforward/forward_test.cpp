/*
 * Exercises ForwardManager over a live SSH connection, with plain loopback sockets at both ends. A
 * test takes a manager, starts a rule through StartOnFreePort, dials the bind port and checks what
 * arrives at a small destination server running in a thread, and what comes back. Data, end of
 * stream and refusals are therefore judged from outside the forward. The destination has to listen
 * before the rule is built, because the rule carries its port. Results written by a server thread
 * are read after that thread was joined.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "core/files.hpp"
#include "core/random.hpp"
#include "peer.hpp"
#include "sshclient/forward.hpp"

namespace tq::sshclient::testing {
namespace {

// The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it back
// into `port`. The caller owns the returned descriptor; on -1 `port` is left untouched.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Returns a connected descriptor that the caller closes, or -1. Tests also use the -1 as proof
// that nothing listens on the port any more.
int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take less than it was offered, so the loop goes on from `off` until all is out. An
// empty string succeeds without a call. MSG_NOSIGNAL turns a write to a closed peer into a false
// return instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const std::string& d) {
  size_t off = 0;
  while (off < d.size()) {
    ssize_t n = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Blocks until the peer ends its sending side. An end of stream and an error both stop the loop
// and look alike to the caller, so tests compare the content to notice a stream that was cut
// short.
std::string RecvAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Random content makes a lost, repeated or swapped block show up in a comparison, which a
// repeating pattern could hide.
std::string Random(size_t n) {
  auto b = RandomBytes(n);
  return {b.begin(), b.end()};
}

// A destination that reads to the end, then answers with `reply` and closes:
// it only answers once the client's half-close arrived.
struct HalfCloseServer {
  int fd = -1;
  int port = 0;
  std::string reply;
  // Written by the thread without a lock: read it after joining `t`.
  std::string received;
  std::thread t;
  explicit HalfCloseServer(std::string r) : reply(std::move(r)) {
    // Listening before the thread starts means `port` is valid once the constructor returns, and a
    // client may dial before accept is reached, since the backlog holds it.
    fd = ListenLoopback(port);
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      received = RecvAll(c);
      SendAll(c, reply);
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, so it has to come before the
  // join. Tests that joined `t` themselves leave it unjoinable, hence the check.
  ~HalfCloseServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (t.joinable()) t.join();
  }
};

models::PortForward Rule(std::string id, std::string dir, int bindPort, int destPort, std::string bindHost = "") {
  return models::PortForward{id, dir, bindHost, bindPort, "127.0.0.1", destPort, true, "label"};
}

// A suite name of its own: SetUpTestSuite runs once per suite, so these tests share one sshd while
// each gets a new client.
class ForwardTest : public SshPeer {};

// Starts a forward on a port that was free a moment ago, again on another
// one while a test beside us took it first. The port, or -1.
int StartOnFreePort(ForwardManager& fm, const std::function<models::PortForward(int)>& rule) {
  // `rule` is called again in each round, so the retry carries the new port and otherwise the same
  // rule.
  for (int attempt = 0; attempt < ts::kPortAttempts; attempt++) {
    int port = ts::FreePort();
    auto st = fm.StartForward(rule(port));
    if (st) return port;
    const std::string& why = st.error().Text();
    // Taken here (bind) or on the server (it refuses the listen request).
    if (why.find("Address already in use") == std::string::npos && why.find("denied by peer") == std::string::npos) {
      // Another error would not go away with another port, so it is reported at once with its text
      // instead of being retried.
      ADD_FAILURE() << why;
      return -1;
    }
  }
  // Running out of attempts records no failure here, which is why callers assert that the port is
  // above 0.
  return -1;
}

TEST_F(ForwardTest, LocalForwardCarriesLargeStreamsBothWaysWithHalfClose) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  // 64 << 20 is 67,108,864 bytes in each direction, so the data has to pass through the forward in
  // many pieces.
  const std::string up = Random(64 << 20), down = Random(64 << 20);
  HalfCloseServer dest(down);
  int bindPort = StartOnFreePort(*fm, [&](int p) { return Rule("f1", "local", p, dest.port); });
  ASSERT_GT(bindPort, 0);
  int c = DialLoopback(bindPort);
  ASSERT_GE(c, 0);
  // Sending runs beside the RecvAll below. The shutdown after it is what lets `dest` answer: it
  // reads to the end of stream first, so a forward that swallowed the half-close would leave both
  // sides waiting, and one that closed fully would cut `got` short.
  std::thread writer([&] {
    SendAll(c, up);
    ::shutdown(c, SHUT_WR);
  });
  std::string got = RecvAll(c);
  writer.join();
  ::close(c);
  // The join makes `received` complete and visible to this thread.
  dest.t.join();
  EXPECT_EQ(dest.received.size(), up.size());
  // EXPECT_TRUE on the comparison keeps a mismatch from printing both 64 MiB strings; the size
  // check before it gives the readable hint.
  EXPECT_TRUE(dest.received == up);
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down);
  fm->StopAll();
}

TEST_F(ForwardTest, RemoteForwardAcceptsConnectionsFromTheServerSide) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  HalfCloseServer dest("pong from this machine");
  // For a remote rule the bind port is opened by sshd and dest.port is reached from this process;
  // here both happen to be on one machine.
  int bindPort = StartOnFreePort(*fm, [&](int p) { return Rule("r1", "remote", p, dest.port, "127.0.0.1"); });
  ASSERT_GT(bindPort, 0);
  // sshd listens on loopback for us once the request was granted; connecting
  // there is "the server side".
  int c = DialLoopback(bindPort);
  ASSERT_GE(c, 0);
  SendAll(c, "ping");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(RecvAll(c), "pong from this machine");
  ::close(c);
  dest.t.join();
  EXPECT_EQ(dest.received, "ping");
  ASSERT_TRUE(fm->StopForward("r1"));
  // The listener lives in sshd, another process, so its end is waited for rather than expected the
  // moment StopForward returns.
  EXPECT_TRUE(ts::WaitUntil([&] { return DialLoopback(bindPort) < 0; }, ts::kDeadline));
}

TEST_F(ForwardTest, TableRulesAndTexts) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  // Stopping a manager that has no forwards must do no harm and leave it usable for the starts
  // below.
  fm->StopAll();
  EXPECT_TRUE(fm->ActiveForwards().empty());
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("a", "local", p, 9); });
  ASSERT_GT(port, 0);
  // A different free port is passed, so the repeated id alone is the reason for the refusal.
  EXPECT_EQ(fm->StartForward(Rule("a", "local", ts::FreePort(), 9)).error().Text(), "forward \"a\" is already active");
  auto active = fm->ActiveForwards();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].BindPort, port);

  // The reverse case: a new id on a port that is in use. rfind(prefix, 0) gives 0 just when the
  // text starts with the prefix, which leaves the system's own reason after it unchecked.
  auto taken = fm->StartForward(Rule("b", "local", port, 9));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text().rfind("local forward: listen on 127.0.0.1:" + std::to_string(port) + " failed: ", 0),
            0u)
      << taken.error().Text();
  // A start that failed must not leave an entry behind; the 1 is still rule "a".
  EXPECT_EQ(fm->ActiveForwards().size(), 1u);

  // The direction is compared with its case, so "Local" is not taken for "local".
  EXPECT_EQ(fm->StartForward(Rule("c", "Local", ts::FreePort(), 9)).error().Text(),
            "unsupported forward direction \"Local\"");
  EXPECT_EQ(fm->StopForward("zz").error().Text(), "forward \"zz\" not found");

  ASSERT_TRUE(fm->StopForward("a"));
  EXPECT_TRUE(fm->ActiveForwards().empty());
  // Unlike the remote case there is no waiting: a local listener must be gone when StopForward
  // returns.
  EXPECT_LT(DialLoopback(port), 0);
  ASSERT_TRUE(fm->StartForward(Rule("a", "local", port, 9)));  // restart after stop
  EXPECT_GE(DialLoopback(port), 0);
  fm->StopAll();
  EXPECT_TRUE(fm->ActiveForwards().empty());
}

TEST_F(ForwardTest, BindHostDefaultsAndIPv6) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("v6", "local", p, 9, "::1"); });
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(uint16_t(port));
  // Connecting over AF_INET6 shows that the listener is really on ::1, and not on the IPv4
  // loopback.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // A clash on the same port is provoked to see the address in the error text: an IPv6 host has to
  // be put in brackets so its colons stay apart from the port's.
  auto again = fm->StartForward(Rule("v6b", "local", port, 9, "::1"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("[::1]:" + std::to_string(port)), std::string::npos);
  fm->StopAll();
}

TEST_F(ForwardTest, UnreachableDestinationClosesOnlyThatConnection) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  int deadPort = ts::FreePort();  // nothing listens there
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("d", "local", p, deadPort); });
  ASSERT_GT(port, 0);
  // The dial succeeds because the forward's own listener answers it; the failure to reach the
  // destination shows afterwards as an end of stream. Repeating it proves that one failed
  // connection doesn't take the listener down.
  for (int i = 0; i < 3; ++i) {
    int c = DialLoopback(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(RecvAll(c), "");  // closed at once
    ::close(c);
  }
  EXPECT_EQ(fm->ActiveForwards().size(), 1u);
  fm->StopAll();
}

// A destination that echoes whatever every connection sends, until stopped.
struct EchoServer {
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread t;
  EchoServer() {
    // ListenLoopback sets a backlog of 16; the second listen on the same socket raises it, within
    // the system's limit, so a burst of forwarded connections can queue.
    fd = ListenLoopback(port);
    ::listen(fd, 1024);
    // One thread serves all connections through poll, so hundreds of idle ones cost descriptors
    // but no threads. The thread alone touches the list and closes what is in it.
    t = std::thread([this] {
      std::vector<pollfd> fds{pollfd{fd, POLLIN, 0}};
      while (!stop) {
        // The 50 ms timeout bounds how long an idle server takes to notice `stop`.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        // The survivors are gathered in a new list, since adding to or erasing from `fds` would
        // upset the loop that walks it.
        std::vector<pollfd> next;
        for (auto& p : fds) {
          if (p.fd == fd) {
            next.push_back(p);
            if (p.revents & POLLIN) {
              int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
              if (c >= 0) next.push_back(pollfd{c, POLLIN, 0});
            }
            continue;
          }
          if (p.revents == 0) {
            next.push_back(p);
            continue;
          }
          char buf[4096];
          ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
          // A connection stays listed after a successful echo; end of stream, a read error or a
          // failed send closes it.
          if (n > 0 && SendAll(p.fd, std::string(buf, size_t(n)))) next.push_back(p);
          else ::close(p.fd);
        }
        for (auto& p : next) p.revents = 0;
        fds = std::move(next);
      }
      // The listener is in the list too, so this closes it along with the connections.
      for (auto& p : fds) ::close(p.fd);
    });
  }
  ~EchoServer() {
    // Must be set before the join, or the loop would never end.
    stop = true;
    t.join();
  }
};

// How many of fds the other side has closed (a read sees the end or a reset).
size_t ClosedByPeer(std::vector<int>& fds) {
  // A closed entry becomes -1 and is counted again on later calls, so the result is a running
  // total and no descriptor is closed twice.
  size_t closed = 0;
  for (int& fd : fds) {
    if (fd < 0) {
      ++closed;
      continue;
    }
    // The probe takes a waiting byte off the stream, so it suits connections that expect no data,
    // as the flood's do.
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ::close(fd);
      fd = -1;
      ++closed;
    }
  }
  return closed;
}

TEST_F(ForwardTest, AFloodOfIdleConnectionsStillLetsAProperClientThrough) {
  // Few descriptors, as a program started with a low limit has: the flood,
  // what the forward holds for it and the destination's ends share them.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The soft limit may not exceed the hard one, so the smaller wins: a hard limit of 4096 gives
  // 2048, one of 1024 stays 1024.
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 2048);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit holds for the whole process and ASSERT returns early, so a destructor puts it back.
  // Declared before `fm` and `dest`, it runs after both are gone.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};

  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  EchoServer dest;
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("flood", "local", p, dest.port); });
  ASSERT_GT(port, 0);
  // Has to stay above kMaxForwardConnections: the difference below is unsigned and would wrap
  // around.
  constexpr size_t kFlood = 700;
  std::vector<int> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    int c = DialLoopback(port);
    ASSERT_GE(c, 0) << "connection " << i << ": " << ErrnoText(errno);
    flood.push_back(c);
  }
  // The forward keeps no more than its cap of them.
  size_t closed = 0;
  EXPECT_TRUE(ts::WaitUntil([&] { return (closed = ClosedByPeer(flood)) >= kFlood - kMaxForwardConnections; },
                            ts::kDeadline))
      << "closed " << closed << " of " << kFlood;

  // A client that speaks gets through and is carried both ways.
  for (int round = 0; round < 3; ++round) {
    int c = DialLoopback(port);
    ASSERT_GE(c, 0) << "round " << round << ": " << ErrnoText(errno);
    // With a receive timeout a stuck forward ends as a short `got` after 60 seconds instead of
    // hanging the run.
    timeval tv{60, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string hello = "hello from a proper client " + std::to_string(round);
    ASSERT_TRUE(SendAll(c, hello));
    std::string got;
    char buf[256];
    // Reads up to the expected length, as the echo may come in pieces and the server keeps the
    // connection open, so RecvAll would not return.
    while (got.size() < hello.size()) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, hello) << "round " << round;
    ::close(c);
  }
  EXPECT_EQ(fm->ActiveForwards().size(), 1u);
  fm->StopAll();
  for (int fd : flood)
    if (fd >= 0) ::close(fd);
}

TEST_F(ForwardTest, StopClosesCarriedConnections) {
  auto fm = ForwardManager::NewForwardManager(client_->SSHConn());
  int destPort;
  int destFd = ListenLoopback(destPort);
  std::atomic<int> peer{-1};
  std::thread acceptor([&] { peer = ::accept(destFd, nullptr, nullptr); });
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("s", "local", p, destPort); });
  ASSERT_GT(port, 0);
  int c = DialLoopback(port);
  ASSERT_GE(c, 0);
  // Once accept has returned, the forward has reached the destination, so the stop below meets a
  // carried connection and not one still being set up.
  acceptor.join();
  ASSERT_GE(peer.load(), 0);
  ASSERT_TRUE(fm->StopForward("s"));
  EXPECT_EQ(RecvAll(c), "");  // the carried connection ends
  EXPECT_EQ(RecvAll(peer), "");
  ::close(c);
  ::close(peer);
  ::close(destFd);
}

TEST_F(ForwardTest, ClosingTheClientStopsItsForwards) {
  // This manager comes from the client itself, unlike those the other tests build on SSHConn(), so
  // Close is expected to stop it.
  auto fm = client_->Forwards();
  ASSERT_TRUE(fm);
  int destPort;
  int destFd = ListenLoopback(destPort);
  std::atomic<int> peer{-1};
  std::thread acceptor([&] { peer = ::accept(destFd, nullptr, nullptr); });
  int port = StartOnFreePort(*fm, [&](int p) { return Rule("c", "local", p, destPort); });
  ASSERT_GT(port, 0);
  int c = DialLoopback(port);
  ASSERT_GE(c, 0);
  acceptor.join();
  ASSERT_TRUE(client_->Close());
  // Checked without waiting: the table must be empty by the time Close returns.
  EXPECT_TRUE(fm->ActiveForwards().empty());
  EXPECT_EQ(RecvAll(c), "");
  EXPECT_LT(DialLoopback(port), 0);
  ::close(c);
  ::close(peer);
  ::close(destFd);
}

}  // namespace
}  // namespace tq::sshclient::testing
