#pragma once
// A synchronous WebSocket client (the page's side of the relay) for tests.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <regex>
#include <string>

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
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
    if (ec) return -1;
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws_.read_message_max(64 * 1024 * 1024);
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    return res.result_int();
  }

  bool Write(const std::string& data, bool binary = true) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data), ec);
    return !ec;
  }

  // One whole message; false when the connection has ended.
  bool Read(std::string& out, bool* binary = nullptr) {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      lastError_ = ec;
      return false;
    }
    out = beast::buffers_to_string(buf.data());
    if (binary) *binary = ws_.got_binary();
    return true;
  }

  void Drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

  beast::error_code LastError() const { return lastError_; }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::error_code lastError_;
};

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
