/*
 * Runs a small HTTP/1.1 server on an IPv4 address, with or without TLS, so that tests can script
 * its answers and look at what a client sent. The constructor binds a port, then one thread
 * accepts connections and starts a thread for each. That thread parses request heads, records
 * them, calls the handler and sends its response, until a side closes or the framing requires it.
 * The stop flag, open sockets, threads and recorded requests are shared under one mutex. Stopping
 * shuts the sockets down to wake blocked threads, then joins them.
 */
#include "support/httpfixture/httpfixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <cstring>

namespace tq::testsupport {
namespace {

// The length test must come first: std::equal reads as many characters from b as a has. The casts
// keep bytes above 127 from reaching tolower as negative values.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// One accepted connection, plain or TLS.
struct Channel {
  int fd = -1;
  SSL* ssl = nullptr;
  // With TLS, an orderly end and a failure both come back as -1 with errno EIO. Setting errno
  // matters because callers retry on EINTR, and a stale value could make them loop.
  ssize_t Read(char* buf, size_t n) {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    int r = SSL_read(ssl, buf, int(n));
    if (r > 0) return r;
    errno = EIO;
    return -1;
  }
  ssize_t Send(const char* buf, size_t n) {
    if (ssl == nullptr) return ::send(fd, buf, n, MSG_NOSIGNAL);
    int r = SSL_write(ssl, buf, int(n));
    if (r > 0) return r;
    errno = EIO;
    return -1;
  }
};

bool MakeTestCertificates(const std::string& dir) {
  // The stream is a temporary, so the file is flushed and closed before the shell command reads
  // it.
  std::ofstream(dir + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string d = "'" + dir + "'";
  // The order matters: the self-signed CA comes first, then the server's key and request, then the
  // CA signs that request with the extensions. The && chain stops at the first failure, which
  // makes the result false.
  const std::string cmd =
      "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
      "-subj /CN=fixture-test-ca >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost "
      ">/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile server.ext >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return true;
  return false;
}

// The first match wins. A missing header and an empty one both give an empty string; HasHeader
// tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

// A send may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. False means that the fixture is stopping or the connection failed, perhaps after some
// bytes were sent.
bool HttpConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fixture_->StopRequested()) return false;
    ssize_t n = ch_->Send(bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// True after the full wait, false as soon as Stop wakes it, so a slow scripted response doesn't
// delay shutdown.
bool HttpConn::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(fixture_->mu_);
  return !fixture_->cv_.wait_for(lock, d, [&] { return fixture_->StopRequested(); });
}

HttpResponse HttpResponse::Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  r.body = "redirecting";
  return r;
}

// Any failed step returns early with listenFd_ still negative and no thread started, which makes
// Stop a no-op.
HttpFixture::HttpFixture(HttpHandler handler, std::string host, TlsFiles tls)
    : handler_(std::move(handler)), host_(std::move(host)) {
  if (!tls.certFile.empty()) {
    // TLS writes go through plain write(2): a client that hangs up must not
    // kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return;
    }
    tlsCtx_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname reads it back below.
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must be set before the thread starts, because AcceptLoop reads it.
  listenFd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpFixture::~HttpFixture() {
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tlsCtx_));
}

std::string HttpFixture::URL() const {
  return std::string(tlsCtx_ != nullptr ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpFixture::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpFixture::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// A second call returns at once, so a test may stop the fixture before the destructor does.
void HttpFixture::Stop() {
  if (listenFd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a thread in Pause can't miss the change between its check and
    // its wait.
    stopping_ = true;
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor has ended, no thread can be added, so the swap below takes them all. Closing
  // the listener only now keeps its descriptor number from being reused during accept.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without the mutex, which Serve needs to finish.
  for (auto& t : threads) t.join();
}

void HttpFixture::AcceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted during Stop may have missed the shutdown sweep over conns_, so it is
    // closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd, p = ntohs(peer.sin_port)] { Serve(fd, p); });
  }
}

void HttpFixture::Serve(int fd, uint16_t peerPort) {
  Channel ch;
  ch.fd = fd;
  bool keep = true;
  if (tlsCtx_ != nullptr) {
    ch.ssl = SSL_new(static_cast<SSL_CTX*>(tlsCtx_));
    SSL_set_fd(ch.ssl, fd);
    if (SSL_accept(ch.ssl) != 1) keep = false;  // e.g. the client refused our certificate
  }
  HttpConn conn(this, &ch);
  // Kept across requests: bytes read past one head begin the next.
  std::string buf;
  while (keep && !StopRequested()) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > 65536) {
        keep = false;
        break;
      }
      char tmp[4096];
      ssize_t n = ch.Read(tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        keep = false;
        break;
      }
      buf.append(tmp, size_t(n));
    }
    if (!keep) break;
    std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);

    HttpRequest req;
    req.peerPort = peerPort;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    // Fewer than two spaces ends the connection unanswered. "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, giving target "/a?b=1", path "/a" and query "b=1".
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string_view line(head.data() + pos, e - pos);
      if (auto c = line.find(':'); c != std::string_view::npos)
        req.headers.emplace_back(Trim(line.substr(0, c)), Trim(line.substr(c + 1)));
      pos = e + 2;
    }
    if (IEquals(req.Header("Connection"), "close")) keep = false;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so the count already includes the request being
      // answered.
      requests_.push_back(req);
    }

    // Called without the mutex, on the connection's own thread; handlers for different connections
    // can overlap.
    HttpResponse resp = handler_(req);
    if (resp.raw) {
      resp.raw(conn);
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    switch (resp.framing) {
      case HttpResponse::Framing::Length:
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
        break;
      case HttpResponse::Framing::Chunked: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", resp.body.size());
        // The whole body is one chunk with its size in hex: 26 bytes give "1a". An empty body
        // skips it, since a zero size would already end the message.
        if (!resp.body.empty()) out += size + resp.body + "\r\n";
        out += "0\r\n\r\n";
        break;
      }
      case HttpResponse::Framing::Close:
        out += "Connection: close\r\n\r\n" + resp.body;
        keep = false;
        break;
    }
    if (!conn.Write(out)) break;
  }
  {
    std::lock_guard lock(mu_);
    // Removed before the close, so Stop can't shut down an unrelated socket that reuses the
    // number.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }
  if (ch.ssl != nullptr) {
    SSL_free(ch.ssl);
    ERR_clear_error();
  }
  ::close(fd);
}

}  // namespace tq::testsupport
