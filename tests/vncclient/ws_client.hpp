#pragma once
// A synchronous WebSocket client (the page's side of the relay) for tests.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <regex>
#include <string>

#include "support/deadline.hpp"

namespace tq::vnctest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Target {
  int port = 0;
  std::string path;
};

inline Target ParseWSURL(const std::string& url) {
  static const std::regex re(R"(^ws://127\.0\.0\.1:(\d+)(/[0-9a-f]{32})$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return {};
  return {std::stoi(m[1]), m[2]};
}

class WSClient {
 public:
  // Upgrades to ws://127.0.0.1:port + path; without an origin no Origin
  // header is sent. Returns the HTTP status of the answer (101 on success).
  int Open(int port, const std::string& path, const std::string& origin) {
    ws_ = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    beast::error_code ec;
    ws_->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
    if (ec) return -1;
    // A read that gets nothing fails after a while instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(ws_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_->read_message_max(64 * 1024 * 1024);
    websocket::response_type res;
    ws_->handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    return res.result_int();
  }

  bool Write(const std::string& data, bool binary = true) {
    beast::error_code ec;
    ws_->binary(binary);
    ws_->write(asio::buffer(data), ec);
    return !ec;
  }

  // One whole message; false when the connection has ended.
  bool Read(std::string& out, bool* binary = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_->read(buf, ec);
    if (ec) {
      lastError_ = ec;
      return false;
    }
    out = beast::buffers_to_string(buf.data());
    if (binary) *binary = ws_->got_binary();
    return true;
  }

  // A clean close: the closing handshake, then the end of the connection.
  void Close() {
    beast::error_code ec;
    ws_->close(websocket::close_code::normal, ec);
  }

  void Drop() {
    beast::error_code ec;
    ws_->next_layer().close(ec);
  }

  beast::error_code LastError() const { return lastError_; }

 private:
  asio::io_context ioc_;
  std::unique_ptr<websocket::stream<tcp::socket>> ws_ = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
  beast::error_code lastError_;
};

// Open, retried while the relay still serves the page's previous WebSocket
// (409): the relay may not yet have read that one's end.
inline int OpenWhenFree(WSClient& ws, int port, const std::string& path, const std::string& origin) {
  auto deadline = std::chrono::steady_clock::now() + tq::testsupport::kDeadline;
  for (;;) {
    int status = ws.Open(port, path, origin);
    if (status != 409 || std::chrono::steady_clock::now() >= deadline) return status;
  }
}

// A plain HTTP GET; returns the status.
inline int HTTPGet(int port, const std::string& path) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
  if (ec) return -1;
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req, ec);
  if (ec) return -1;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res, ec);
  if (ec) return -1;
  return res.result_int();
}

}  // namespace tq::vnctest
