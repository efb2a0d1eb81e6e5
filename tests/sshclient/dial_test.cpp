// SOCKS5 and HTTP CONNECT dialers against small scripted proxies: wrong
// answers, refusals, silence, and the bytes behind a CONNECT answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "core/codec.hpp"
#include "sshclient/dial.hpp"
#include "support/deadline.hpp"

namespace tq::sshclient {
namespace {

using namespace std::chrono_literals;

// Accepts one connection and hands it to a script.
class FakeServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back into port_. The socket already listens when the constructor returns, so a client may
  // connect before the thread reaches accept4.
  explicit FakeServer(std::function<void(int)> script) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    // The thread keeps its own copy of the script, but the scripts capture the test's locals by
    // reference. Those locals must be declared before the server, so that the join in the
    // destructor comes before they are destroyed.
    thread_ = std::thread([this, script] {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }
  // The shutdown wakes an accept4 that no client ever reached; without it the join would hang. The
  // descriptor is closed only after the join, so its number cannot be reused while the thread
  // still needs it. A script that waits in read ends when the client closes its side, so a test
  // has to close its descriptor before the server leaves scope.
  ~FakeServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  int Port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// F_GETFD fails on a number that is not open, so this counts the open descriptors from 0 to 4095
// without opening one itself.
int CountFds() {
  int n = 0;
  for (int fd = 0; fd < 4096; fd++)
    if (::fcntl(fd, F_GETFD) != -1) n++;
  return n;
}

// Reads a byte at a time, so nothing behind the blank line is taken from the socket. On end of
// stream or an error it returns what has arrived so far.
std::string ReadHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  return got;
}

void Send(int fd, const std::string& s) {
  ssize_t w = ::write(fd, s.data(), s.size());
  (void)w;
}

models::SSHConfig Proxy(const std::string& type, int port, std::string user = "", std::string pass = "") {
  models::SSHConfig c;
  c.ProxyType = type;
  c.ProxyHost = "127.0.0.1";
  c.ProxyPort = port;
  c.ProxyUsername = std::move(user);
  c.ProxyPassword = std::move(pass);
  return c;
}

// The answer and the first server line travel together, so a dialer that read ahead would swallow
// the line. The test therefore reads it back from the returned descriptor: 12 characters plus CR
// and LF make the 14 bytes asked for.
TEST(HTTPConnect, RequestTextAndBytesBehindTheAnswer) {
  std::string request;
  FakeServer proxy([&](int fd) {
    request = ReadHead(fd);
    // The answer and the server's first line in one write.
    Send(fd, "HTTP/1.1 200 Connection established\r\nX-A: b\r\n\r\nSSH-2.0-Fake\r\n");
    // Holds the connection open until the client closes it.
    char c;
    (void)::read(fd, &c, 1);
  });
  auto fd = dialHTTPProxy("[::1]:22", tq::testsupport::kDeadline, Proxy("http", proxy.Port()));
  ASSERT_TRUE(fd) << fd.error().Text();
  auto first = ReadExact(*fd, 14, std::chrono::steady_clock::now() + tq::testsupport::kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "SSH-2.0-Fake\r\n");
  ::close(*fd);
  // The script stores the request before it answers, so it is complete once the dial has returned.
  // The brackets of the IPv6 address stay in both lines.
  EXPECT_EQ(request, "CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n");
}

// The password is set in both rounds, so the user name alone decides whether the header is sent.
// The HTTP/1.0 answer shows that this version is accepted as well.
TEST(HTTPConnect, BasicAuthOnlyWithAUserName) {
  for (bool withUser : {true, false}) {
    std::string request;
    FakeServer proxy([&](int fd) {
      request = ReadHead(fd);
      Send(fd, "HTTP/1.0 200 OK\r\n\r\n");
    });
    auto cfg = Proxy("http", proxy.Port(), withUser ? "alice" : "", "s3cret");
    auto fd = dialHTTPProxy("target:2222", tq::testsupport::kDeadline, cfg);
    ASSERT_TRUE(fd);
    ::close(*fd);
    if (withUser) {
      EXPECT_NE(request.find("Proxy-Authorization: Basic " + Base64Encode(std::string("alice:s3cret")) + "\r\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(request, "CONNECT target:2222 HTTP/1.1\r\nHost: target:2222\r\n\r\n");
    }
  }
}

// The status number appears twice in a refusal: first the parsed code, then the status text, which
// starts with the same code. So "HTTP/1.1 204 No Content" becomes "204 204 No Content", and a 2xx
// code other than 200 can still be a refusal. The answer with a single line break ends in EOF
// because the script returns and the server closes. The 5000 letters hold no blank line and run
// into the header limit instead.
TEST(HTTPConnect, RefusalsAndGarbage) {
  struct Case {
    std::string answer, error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP CONNECT proxy returned 407 407 Proxy Authentication Required"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP CONNECT proxy returned 204 204 No Content"},
      {"garbage\r\n\r\n", "HTTP CONNECT response read failed: malformed HTTP response \"garbage\""},
      {"HTTP/1.1 2x0 Odd\r\n\r\n", "HTTP CONNECT response read failed: malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\n", "HTTP CONNECT response read failed: unexpected EOF"},
      {std::string(5000, 'A'), "HTTP CONNECT response read failed: malformed HTTP response: header too long"},
  };
  // Taken before the first server exists. Each server has closed its own sockets by the end of its
  // round, so a higher count at the end points to a descriptor left by a dial.
  int fds = CountFds();
  for (const auto& c : cases) {
    FakeServer proxy([&](int fd) {
      ReadHead(fd);
      Send(fd, c.answer);
    });
    auto fd = dialHTTPProxy("t:22", tq::testsupport::kDeadline, Proxy("http", proxy.Port()));
    ASSERT_FALSE(fd) << c.answer;
    EXPECT_EQ(fd.error().Text(), c.error);
  }
  auto none = dialHTTPProxy("t:22", 5s, Proxy("http", 1));
  ASSERT_FALSE(none);
  // With start position 0, rfind can match only at the very beginning, so this is a prefix check
  // that leaves the system's error text open.
  EXPECT_EQ(none.error().Text().rfind("HTTP proxy connection failed: dial tcp 127.0.0.1:1: ", 0), 0u);
  EXPECT_EQ(CountFds(), fds);  // every refused dial closed its socket
}

TEST(HTTPConnect, SilentProxyIsBoundedByTheTimeout) {
  FakeServer proxy([&](int fd) {
    ReadHead(fd);
    char c;
    (void)::read(fd, &c, 1);  // until the client gives up
  });
  auto t0 = std::chrono::steady_clock::now();
  auto fd = dialHTTPProxy("t:22", 600ms, Proxy("http", proxy.Port()));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(), "HTTP CONNECT response read failed: i/o timeout");
  // The limit is deliberately far above 600 ms, so it catches a dial that hangs and not one that
  // is slightly late.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, tq::testsupport::kDeadline / 2);
}

// A scripted SOCKS5 proxy that checks credentials and records the request.
struct Socks {
  std::string methods, auth, request;
  // Sent as the second byte of the answer to the connect request; 0 means success.
  uint8_t reply = 0;
  // Makes the script read the greeting and then never answer it.
  bool silent = false;
  std::string wantUser = "bob", wantPass = "pw";
  // Plays the proxy's side in order: greeting, method choice, credentials if chosen, request,
  // reply. It runs on the server's thread, so a test sets the fields before it dials and reads the
  // records only after the dial has returned.
  void Serve(int fd) {
    uint8_t h[2];
    if (::read(fd, h, 2) != 2) return;
    // The second greeting byte is the number of methods. The greeting 05 02 00 02 leaves the two
    // bytes 00 02 in methods.
    methods.resize(h[1]);
    if (::read(fd, methods.data(), h[1]) != h[1]) return;
    if (silent) {
      char c;
      (void)::read(fd, &c, 1);
      return;
    }
    bool wantsAuth = methods.find('\x02') != std::string::npos;
    // Asks for a user name and password whenever the client offers that method. The explicit
    // lengths are needed because a zero byte would end a plain C string.
    Send(fd, wantsAuth ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2));
    if (wantsAuth) {
      uint8_t v[2];
      if (::read(fd, v, 2) != 2) return;
      // Both texts come with a length byte in front: for "bob" and "pw" the client sends 01 03 b o
      // b 02 p w.
      std::string u(v[1], '\0');
      (void)::read(fd, u.data(), u.size());
      uint8_t pl;
      (void)::read(fd, &pl, 1);
      std::string p(pl, '\0');
      (void)::read(fd, p.data(), p.size());
      auth = u + ":" + p;
      bool ok = u == wantUser && p == wantPass;
      Send(fd, ok ? std::string("\x01\x00", 2) : std::string("\x01\x01", 2));
      if (!ok) return;
    }
    // The longest request, with a 255-byte name, takes 4 + 1 + 255 + 2 = 262 bytes and fits.
    char buf[300];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) request.assign(buf, static_cast<size_t>(n));
    std::string rep("\x05", 1);
    rep += static_cast<char>(reply);
    rep += std::string("\x00\x01\x7f\x00\x00\x01\x00\x16", 8);
    Send(fd, rep);
    // Follows directly behind the reply, so the dialer must consume exactly the reply and leave
    // this line in the socket.
    if (reply == 0) Send(fd, "SSH-2.0-Behind\r\n");
  }
};

TEST(SOCKS5, MethodsCredentialsAndUnresolvedNames) {
  Socks s;
  FakeServer proxy([&](int fd) { s.Serve(fd); });
  auto fd = dialSOCKS5("ssh.example:2222", tq::testsupport::kDeadline, Proxy("socks5", proxy.Port(), "bob", "pw"));
  ASSERT_TRUE(fd) << fd.error().Text();
  auto first = ReadExact(*fd, 16, std::chrono::steady_clock::now() + tq::testsupport::kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "SSH-2.0-Behind\r\n");
  ::close(*fd);
  EXPECT_EQ(s.methods, std::string("\x00\x02", 2));
  EXPECT_EQ(s.auth, "bob:pw");
  // The name goes out unresolved as address type 3 with its length 0b, which is 11. Port 2222 is
  // 08 ae, so the whole request has 5 + 11 + 2 = 18 bytes.
  EXPECT_EQ(s.request, std::string("\x05\x01\x00\x03\x0bssh.example\x08\xae", 18));
}

TEST(SOCKS5, NoAuthOfferedWithoutUserName) {
  Socks s;
  FakeServer proxy([&](int fd) { s.Serve(fd); });
  auto fd = dialSOCKS5("127.0.0.1:22", tq::testsupport::kDeadline, Proxy("socks5", proxy.Port(), "", "ignored"));
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(s.methods, std::string("\x00", 1));
  // A numeric host is sent as address type 1 with its four raw bytes, not as a name.
  EXPECT_EQ(s.request, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x16", 10));
}

TEST(SOCKS5, Failures) {
  {
    Socks s;
    // The proxy now expects another password than the client sends, so it answers with a failure
    // status and closes.
    s.wantPass = "other";
    FakeServer proxy([&](int fd) { s.Serve(fd); });
    auto fd = dialSOCKS5("h:22", tq::testsupport::kDeadline, Proxy("socks5", proxy.Port(), "bob", "pw"));
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Text(), "SOCKS5 proxy connection to h:22 failed: socks connect tcp 127.0.0.1:" +
                                     std::to_string(proxy.Port()) + "->h:22: username/password authentication failed");
  }
  {
    Socks s;
    // Reply code 5 is SOCKS5's "connection refused", and the error text has to say so.
    s.reply = 5;
    FakeServer proxy([&](int fd) { s.Serve(fd); });
    auto fd = dialSOCKS5("h:22", tq::testsupport::kDeadline, Proxy("socks5", proxy.Port()));
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().Text().find("connection refused"), std::string::npos);
  }
  {
    Socks s;
    s.silent = true;
    FakeServer proxy([&](int fd) { s.Serve(fd); });
    auto t0 = std::chrono::steady_clock::now();
    auto fd = dialSOCKS5("h:22", 500ms, Proxy("socks5", proxy.Port()));
    ASSERT_FALSE(fd);
    EXPECT_NE(fd.error().Text().find("i/o timeout"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, tq::testsupport::kDeadline / 2);
  }
  auto none = dialSOCKS5("h:22", 5s, Proxy("socks5", 1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("SOCKS5 proxy connection to h:22 failed: dial tcp 127.0.0.1:1: ", 0), 0u);
}

TEST(Route, ChoiceByProxyType) {
  for (const char* type : {"SOCKS5", "socks5"}) {
    Socks s;
    FakeServer proxy([&](int fd) { s.Serve(fd); });
    auto fd = dialTarget("127.0.0.1:22", tq::testsupport::kDeadline, Proxy(type, proxy.Port()));
    ASSERT_TRUE(fd) << type;
    ::close(*fd);
    // A recorded method list shows that the greeting reached the proxy, so the type is matched
    // without regard to case.
    EXPECT_FALSE(s.methods.empty());
  }
  // Other types dial the target itself.
  for (const char* type : {"socks4", "https", ""}) {
    // Carries the bytes out of the server's thread and lets the test wait for them with a
    // deadline.
    std::promise<std::string> read;
    auto got = read.get_future();
    FakeServer target([&](int fd) {
      std::string all;
      char buf[64];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
      read.set_value(all);
    });
    // The proxy port is 1, where no listener is expected, so a dial that used the proxy would fail
    // here.
    auto fd = dialTarget("127.0.0.1:" + std::to_string(target.Port()), 5s, Proxy(type, 1));
    ASSERT_TRUE(fd) << type;
    Send(*fd, "direct");
    ::close(*fd);
    // The target reads until end of stream, so the result can arrive only after the client's
    // descriptor has been closed.
    ASSERT_EQ(got.wait_for(tq::testsupport::kDeadline), std::future_status::ready) << type << ": the target read nothing";
    EXPECT_EQ(got.get(), "direct") << type;
  }
}

}  // namespace
}  // namespace tq::sshclient
