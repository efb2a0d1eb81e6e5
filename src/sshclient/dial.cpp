/*
 * Opens the TCP connection that an SSH session runs over, either straight to the target or through
 * an HTTP CONNECT or SOCKS5 proxy. dialTarget picks the route; each proxy route connects to the
 * proxy with DialTCP, then runs its handshake on that descriptor. One deadline spans connect and
 * handshake, and the stop token reaches both. On success the caller owns a raw descriptor
 * positioned at the tunnel's first byte, so a handshake must consume the proxy's whole answer and
 * nothing after it. On failure the descriptor is closed here and an error is returned.
 */
#include "sshclient/dial.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient {

namespace {

using Clock = std::chrono::steady_clock;

// A configured port of 0 means the proxy type's default, given by the caller.
std::string ProxyAddress(const models::SSHConfig& cfg, int64_t defPort) {
  return JoinHostPort(cfg.ProxyHost, cfg.ProxyPort == 0 ? defPort : cfg.ProxyPort);
}

}  // namespace

Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout, std::stop_token stop) {
  auto fd = net::DialTCP(address, Clock::now() + timeout, std::move(stop));
  if (!fd) return std::unexpected(fd.error());
  // Release gives up the wrapper's ownership, so from here on whoever receives the plain int must
  // close it.
  return fd->Release();
}

// The type is matched without regard to case; a value other than http or socks5, including an
// empty one, connects directly.
Result<int> dialTarget(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg,
                       std::stop_token stop) {
  std::string type = ToLower(cfg.ProxyType);
  if (type == "http") return dialHTTPProxy(address, timeout, cfg, std::move(stop));
  if (type == "socks5") return dialSOCKS5(address, timeout, cfg, std::move(stop));
  return DialTCP(address, timeout, std::move(stop));
}

namespace {

const char* SocksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

// Leaves fd open on failure; dialSOCKS5, which opened it, does the closing. Each step waits for
// the proxy's answer before sending the next message.
Status SocksHandshake(int fd, const std::string& target, const models::SSHConfig& cfg, Deadline d,
                      const std::stop_token& stop) {
  std::string host, portText;
  int64_t port = 0;
  // The range check matters because the port is later sent as exactly two bytes.
  if (!SplitHostPort(target, host, portText) || !ParseInt64(portText, port) || port < 0 || port > 65535)
    return Failf("invalid target address %s", target);
  bool withAuth = !cfg.ProxyUsername.empty();
  // Offers "no authentication", plus username/password when a username is set. The explicit
  // lengths are needed because the messages contain zero bytes, at which a plain C string would
  // end.
  std::string hello = withAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto w = WriteAll(fd, hello, d, stop); !w) return w;
  auto pick = ReadExact(fd, 2, d, stop);
  if (!pick) return std::unexpected(pick.error());
  if (static_cast<uint8_t>((*pick)[0]) != 5) return Fail("unexpected protocol version " + std::to_string(static_cast<uint8_t>((*pick)[0])));
  uint8_t method = static_cast<uint8_t>((*pick)[1]);
  if (method == 0xFF) return Fail("no acceptable authentication methods");
  // Method 2 counts only if it was offered; chosen without a configured username, it falls through
  // to the unsupported-method error.
  if (method == 2 && withAuth) {
    // Each length travels in a single byte, so 255 is the longest value that can be sent.
    if (cfg.ProxyUsername.size() > 255 || cfg.ProxyPassword.size() > 255)
      return Fail("invalid username/password");
    std::string req;
    req += '\x01';
    req += static_cast<char>(cfg.ProxyUsername.size());
    req += cfg.ProxyUsername;
    req += static_cast<char>(cfg.ProxyPassword.size());
    req += cfg.ProxyPassword;
    if (auto w = WriteAll(fd, req, d, stop); !w) return w;
    auto ans = ReadExact(fd, 2, d, stop);
    if (!ans) return std::unexpected(ans.error());
    if ((*ans)[1] != 0) return Fail("username/password authentication failed");
  } else if (method != 0) {
    return Fail("unsupported authentication method " + std::to_string(method));
  }
  std::string req("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  // Address literals go out in binary, already in network byte order from inet_pton. Anything else
  // is sent as a name for the proxy to resolve, so no local lookup of the target happens here.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (host.size() > 255) return Fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  req += static_cast<char>((port >> 8) & 0xFF);
  req += static_cast<char>(port & 0xFF);
  if (auto w = WriteAll(fd, req, d, stop); !w) return w;
  auto head = ReadExact(fd, 4, d, stop);
  if (!head) return std::unexpected(head.error());
  if (static_cast<uint8_t>((*head)[0]) != 5) return Fail("unexpected protocol version " + std::to_string(static_cast<uint8_t>((*head)[0])));
  uint8_t rep = static_cast<uint8_t>((*head)[1]);
  if (rep != 0) return Fail(SocksReplyText(rep));
  // The reply carries a bound address whose size depends on its type; a name is preceded by its
  // own length byte.
  size_t rest;
  switch (static_cast<uint8_t>((*head)[3])) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      auto l = ReadExact(fd, 1, d, stop);
      if (!l) return std::unexpected(l.error());
      rest = static_cast<uint8_t>((*l)[0]);
      break;
    }
    default: return Fail("unknown address type " + std::to_string(static_cast<uint8_t>((*head)[3])));
  }
  // The address and its two port bytes are unused but must be read, or they would be taken for the
  // SSH server's first bytes. An IPv4 reply has 4 + 2 = 6 bytes left here.
  auto tail = ReadExact(fd, rest + 2, d, stop);
  if (!tail) return std::unexpected(tail.error());
  return Ok();
}

Result<int> dialSOCKS5(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg,
                       std::stop_token stop) {
  std::string proxy = ProxyAddress(cfg, 1080);
  // Port 0 passes, since ProxyAddress has already replaced it with 1080.
  if (cfg.ProxyPort < 0 || cfg.ProxyPort > 65535)
    return Failf("SOCKS5 proxy setup failed: %w", Errorf("invalid proxy port %d", cfg.ProxyPort));
  auto deadline = Clock::now() + timeout;
  auto fd = DialTCP(proxy, timeout, stop);
  if (!fd) return Failf("SOCKS5 proxy connection to %s failed: %w", address, fd.error());
  // The negotiation shares the connect time-out, so a silent proxy cannot hold the connect forever.
  auto hs = SocksHandshake(*fd, address, cfg, deadline, stop);
  if (!hs) {
    ::close(*fd);
    return Failf("SOCKS5 proxy connection to %s failed: %w",
                 address, Errorf("socks connect tcp %s->%s: %w", proxy, address, hs.error()));
  }
  return *fd;
}

namespace {

// Reads the response head without taking any byte behind it: those belong
// to the tunnel (the SSH server's first bytes).
Result<std::string> ReadResponseHead(int fd, Deadline d, const std::stop_token& stop) {
  constexpr size_t kMax = 4096;
  std::string head;
  char buf[kMax];
  while (head.size() < kMax) {
    // Peeking leaves the bytes in the socket until it is known how many belong to the head.
    // MSG_DONTWAIT keeps the waiting in WaitFd, which honours the deadline and the stop token.
    ssize_t n = ::recv(fd, buf, kMax - head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Fail("unexpected EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        auto ok = net::WaitFd(fd, POLLIN, d, stop);
        if (!ok) return std::unexpected(ok.error());
        if (*ok == net::WaitResult::Stopped) return Fail(net::CancelledError());
        if (*ok == net::WaitResult::Timeout) return Fail("i/o timeout");
        continue;
      }
      return Fail(std::string(std::strerror(errno)));
    }
    std::string combined = head + std::string(buf, static_cast<size_t>(n));
    // The blank line may be split across reads, so the search starts three bytes back. With 10
    // bytes held ending in "\r\n\r" and "\nSSH" peeked, the match is at 7 and take is 7 + 4 - 10 =
    // 1, leaving "SSH" unread.
    size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    size_t end = combined.find("\r\n\r\n", from);
    size_t take;
    if (end != std::string::npos) {
      take = end + 4 - head.size();
    } else {
      take = static_cast<size_t>(n);
    }
    auto got = ReadExact(fd, take, d, stop);
    if (!got) return std::unexpected(got.error());
    head += *got;
    if (end != std::string::npos) return head;
  }
  return Fail("malformed HTTP response: header too long");
}

}  // namespace

// Like SocksHandshake, it leaves fd open on failure for its caller to close.
Status HTTPConnectHandshake(int fd, const std::string& target, const models::SSHConfig& cfg, Deadline d,
                            const std::stop_token& stop) {
  std::string req = Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
  if (!cfg.ProxyUsername.empty()) {
    std::string cred = cfg.ProxyUsername + ":" + cfg.ProxyPassword;
    req += Sprintf("Proxy-Authorization: Basic %s\r\n", Base64Encode(cred));
  }
  req += "\r\n";
  if (auto w = WriteAll(fd, req, d, stop); !w) return Failf("HTTP CONNECT write failed: %w", w.error());
  auto head = ReadResponseHead(fd, d, stop);
  if (!head) return Failf("HTTP CONNECT response read failed: %w", head.error());
  // Status line: HTTP/1.x SP code SP reason
  std::string line = head->substr(0, head->find("\r\n"));
  auto sp = line.find(' ');
  if (!HasPrefix(line, "HTTP/") || sp == std::string::npos)
    return Failf("HTTP CONNECT response read failed: %w", Errorf("malformed HTTP response %q", line));
  // "HTTP/1.1 200 OK" gives status "200 OK" and code text "200". Without a reason phrase, find
  // returns npos and the whole status is the code.
  std::string status = std::string(TrimSpace(line.substr(sp + 1)));
  std::string codeText = status.substr(0, status.find(' '));
  int64_t code = 0;
  if (codeText.size() != 3 || !ParseInt64(codeText, code) || code < 100)
    return Failf("HTTP CONNECT response read failed: %w", Errorf("malformed HTTP status code %q", codeText));
  // Other success codes, such as 204, are refused too.
  if (code != 200) return Failf("HTTP CONNECT proxy returned %d %s", code, status);
  return Ok();
}

Result<int> dialHTTPProxy(const std::string& address, std::chrono::milliseconds timeout,
                          const models::SSHConfig& cfg, std::stop_token stop) {
  std::string proxy = ProxyAddress(cfg, 8080);
  // Taken before connecting: with a 10 s time-out, a connect that takes 4 s leaves 6 s for the
  // handshake.
  auto deadline = Clock::now() + timeout;
  auto fd = DialTCP(proxy, timeout, stop);
  if (!fd) return Failf("HTTP proxy connection failed: %w", fd.error());
  if (auto hs = HTTPConnectHandshake(*fd, address, cfg, deadline, stop); !hs) {
    ::close(*fd);
    return std::unexpected(hs.error());
  }
  return *fd;
}

}  // namespace tq::sshclient
