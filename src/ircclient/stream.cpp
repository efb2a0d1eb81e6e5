/*
 * Moves bytes over a non-blocking socket, directly or through OpenSSL, behind one Read and Write.
 * Plain and TLS are the two ways to get a Stream; TLS returns one only after the handshake and the
 * certificate checks succeeded. From then on ssl_ alone decides which path a call takes. Read and
 * Write do not wait: they return a status that tells the caller what to poll for before trying
 * again.
 */
#include "ircclient/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/url.hpp"

namespace tq::ircclient {

namespace {

// Empties the thread's OpenSSL error queue and joins the entries with "; ". A second call for the
// same failure therefore finds nothing and gives the fallback text.
std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
    e = ERR_get_error();
  }
  return text.empty() ? "unknown TLS error" : text;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Stream::~Stream() {
  // SSL_set_fd does not pass on ownership of the socket, so SSL_free leaves it open and fd_ still
  // closes it. No closing alert is sent here; that is left to Shutdown.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::unique_ptr<Stream> Stream::Plain(UniqueFd fd) {
  SetNonBlocking(fd.Get());
  std::unique_ptr<Stream> s(new Stream());
  s->fd_ = std::move(fd);
  return s;
}

Result<std::unique_ptr<Stream>> Stream::TLS(UniqueFd fd, const TLSOptions& opts, Clock::time_point deadline,
                                            std::stop_token stop) {
  ERR_clear_error();
  SetNonBlocking(fd.Get());
  std::unique_ptr<Stream> s(new Stream());
  // The Stream owns the socket, context and session from here on, so each early return below
  // releases them.
  s->fd_ = std::move(fd);
  s->ctx_ = SSL_CTX_new(TLS_client_method());
  if (s->ctx_ == nullptr) return Fail(OpenSSLErrorText());
  SSL_CTX_set_min_proto_version(s->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER, nullptr);
  // Lets a write be retried from another address, for instance after the caller's buffer has
  // grown. Without this mode OpenSSL refuses such a retry; the bytes themselves must stay the
  // same.
  SSL_CTX_set_mode(s->ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int loaded = opts.CAFile.empty() ? SSL_CTX_set_default_verify_paths(s->ctx_)
                                   : SSL_CTX_load_verify_locations(s->ctx_, opts.CAFile.c_str(), nullptr);
  if (loaded != 1) return Failf("loading trusted certificates: %s", OpenSSLErrorText());
  s->ssl_ = SSL_new(s->ctx_);
  if (s->ssl_ == nullptr || SSL_set_fd(s->ssl_, s->fd_.Get()) != 1) return Fail(OpenSSLErrorText());
  // Without a name the chain would be checked but not whom the certificate belongs to, so any
  // certificate from a trusted root would do.
  if (opts.ServerName.empty()) return Fail("TLS needs a server name to check the certificate against");
  X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl_);
  if (IsIPAddress(opts.ServerName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, opts.ServerName.c_str()) != 1) return Fail(OpenSSLErrorText());
  } else {
    // Refuses wildcards that cover part of a label, such as "w*.example.com"; "*.example.com"
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(s->ssl_, opts.ServerName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(s->ssl_, opts.ServerName.c_str()) != 1) {
      return Fail(OpenSSLErrorText());
    }
  }
  // SSL_connect is repeated after each wait until it finishes. The deadline is a fixed point in
  // time, so many short waits cannot stretch the handshake.
  while (true) {
    int rc = SSL_connect(s->ssl_);
    if (rc == 1) break;
    int err = SSL_get_error(s->ssl_, rc);
    short want = 0;
    if (err == SSL_ERROR_WANT_READ) want = POLLIN;
    else if (err == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    if (want == 0) {
      // The verify result is asked first because it names the certificate problem, which the
      // general error text may not. ERR_peek_error leaves the queue intact for OpenSSLErrorText.
      long verify = SSL_get_verify_result(s->ssl_);
      if (verify != X509_V_OK) return Failf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return Fail("connection closed during handshake");
      return Fail(OpenSSLErrorText());
    }
    auto w = net::WaitFd(s->fd_.Get(), want, deadline, stop);
    if (!w) return std::unexpected(w.error());
    if (*w == net::WaitResult::Timeout) return Fail("handshake timed out");
    if (*w == net::WaitResult::Stopped) return Fail("handshake cancelled");
  }
  return s;
}

// Done means Bytes were read. n must be above zero, since a plain recv of no bytes returns 0 and
// would look like Eof. With TLS, decrypted bytes may remain inside ssl_ where poll cannot see
// them, so read on until WantRead before polling.
IOResult Stream::Read(char* buf, size_t n) {
  IOResult r;
  if (ssl_ == nullptr) {
    ssize_t got = ::recv(fd_.Get(), buf, n, 0);
    if (got > 0) r.Bytes = static_cast<size_t>(got);
    else if (got == 0) r.Status = IOStatus::Eof;
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) r.Status = IOStatus::WantRead;
    else {
      r.Status = IOStatus::Failed;
      r.Err = Errorf("read: %s", std::strerror(errno));
    }
    return r;
  }
  // SSL_get_error also looks at the thread's error queue; an old entry would turn a plain "try
  // again" into a failure.
  ERR_clear_error();
  size_t got = 0;
  int rc = SSL_read_ex(ssl_, buf, n, &got);
  if (rc == 1) {
    r.Bytes = got;
    return r;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: r.Status = IOStatus::WantRead; break;
    // TLS may have to send before it can read on, so wait for what the status says and not for the
    // direction of the call.
    case SSL_ERROR_WANT_WRITE: r.Status = IOStatus::WantWrite; break;
    case SSL_ERROR_ZERO_RETURN: r.Status = IOStatus::Eof; break;
    case SSL_ERROR_SYSCALL:
      // An empty queue means that the peer closed without a TLS alert, which counts as the end of
      // the stream.
      if (ERR_peek_error() == 0) {
        r.Status = IOStatus::Eof;
        break;
      }
      [[fallthrough]];
    default:
      r.Status = IOStatus::Failed;
      r.Err = Errorf("TLS read: %s", OpenSSLErrorText());
  }
  return r;
}

IOResult Stream::Write(const char* buf, size_t n) {
  IOResult r;
  if (ssl_ == nullptr) {
    // MSG_NOSIGNAL turns a closed peer into an error code instead of SIGPIPE. The socket may take
    // less than asked: if 60 of 100 bytes went out, the caller still has to send 40.
    ssize_t put = ::send(fd_.Get(), buf, n, MSG_NOSIGNAL);
    if (put >= 0) r.Bytes = static_cast<size_t>(put);
    else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) r.Status = IOStatus::WantWrite;
    else {
      r.Status = IOStatus::Failed;
      r.Err = Errorf("write: %s", std::strerror(errno));
    }
    return r;
  }
  ERR_clear_error();
  size_t put = 0;
  // On WantRead or WantWrite Bytes stays 0, and the next call must offer the same data again.
  int rc = SSL_write_ex(ssl_, buf, n, &put);
  if (rc == 1) {
    r.Bytes = put;
    return r;
  }
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: r.Status = IOStatus::WantRead; break;
    case SSL_ERROR_WANT_WRITE: r.Status = IOStatus::WantWrite; break;
    default:
      r.Status = IOStatus::Failed;
      r.Err = Errorf("TLS write: %s", OpenSSLErrorText());
  }
  return r;
}

// The TLS alert goes first, while the socket can still send. Afterwards both directions are shut,
// but the descriptor stays open until the Stream is destroyed.
void Stream::Shutdown() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort: we do not wait for the peer's answer
  }
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace tq::ircclient
