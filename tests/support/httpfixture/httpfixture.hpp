#pragma once
// A small HTTP/1.1 server on a loopback address and a free port, for clients
// whose real service is out of reach. Each request goes to a handler that
// answers with a canned response or writes raw bytes itself (slow, broken or
// endless answers). Every request is recorded for the test to inspect.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tq::testsupport {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  uint16_t peerPort = 0;  // the client's source port: one per connection

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

class HttpFixture;
struct Channel;

// Raw access to the connection for handlers that write their own bytes.
class HttpConn {
 public:
  // False once the client has gone or the fixture stops.
  bool Write(std::string_view bytes);
  // Waits, returning early (false) when the fixture stops.
  bool Pause(std::chrono::milliseconds d);

 private:
  friend class HttpFixture;
  HttpConn(HttpFixture* f, Channel* ch) : fixture_(f), ch_(ch) {}
  HttpFixture* fixture_;
  Channel* ch_;
};

// Certificate and key (PEM files) for serving HTTPS instead of HTTP.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Framing { Length, Chunked, Close } framing = Framing::Length;
  // When set, it writes the whole response itself; the connection closes after.
  std::function<void(HttpConn&)> raw;

  static HttpResponse Json(int status, std::string body);
  static HttpResponse Redirect(int status, std::string location);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpFixture {
 public:
  // Listens on host (a loopback address) with a free port.
  explicit HttpFixture(HttpHandler handler, std::string host = "127.0.0.1", TlsFiles tls = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  bool Ok() const { return listenFd_ >= 0; }
  uint16_t Port() const { return port_; }
  const std::string& Host() const { return host_; }
  std::string URL() const;  // "http://host:port", or https when serving TLS
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  void Stop();

 private:
  friend class HttpConn;
  void AcceptLoop();
  void Serve(int fd, uint16_t peerPort);
  bool StopRequested() const { return stopping_.load(); }

  HttpHandler handler_;
  std::string host_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  void* tlsCtx_ = nullptr;  // SSL_CTX when serving TLS
};

// Makes a test CA and a server certificate it signed, for localhost and
// 127.0.0.1, in dir (ca.crt, server.crt, server.key). False on failure.
bool MakeTestCertificates(const std::string& dir);

}  // namespace tq::testsupport
