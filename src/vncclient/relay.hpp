#pragma once
// The loopback WebSocket server behind a connected VNC client. One I/O thread
// serves HTTP, upgrades the one secret path and copies bytes between the
// WebSocket of the page and the single VNC server connection.
//
// The relay alone reads the server connection and hands each block to the
// current WebSocket; while there is none (the page reconnects) the block
// waits and reading pauses, so no server byte is lost between two
// WebSockets. One WebSocket at a time: an upgrade while another is open is
// answered 409 Conflict.
//
// A connection counts as the viewer's once it has upgraded on the secret
// path; until then it is one of at most kMaxUnprovedConnections, each with
// kUpgradeDeadline to do so (see client.hpp). While the server owes a
// message of the RFB handshake it has the handshake time-out to send it.
#include <atomic>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "core/error.hpp"
#include "net/admission.hpp"
#include "vncclient/handshake.hpp"

namespace tq::vncclient {

class Bridge;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  struct Options {
    std::string path;  // "/" followed by the token
    std::vector<std::string> pageOrigins;
    std::function<void(const Error&)> onError;  // serving stopped by itself
    std::string greeting;  // bytes already read from the server, handed over first
    std::chrono::seconds handshakeTimeout{15};  // per message the server owes
  };

  // Takes ownership of serverFd (a connected stream socket) even on failure.
  static Result<std::shared_ptr<Relay>> Start(int serverFd, Options options);
  ~Relay();

  int Port() const { return port_; }
  // Closes the listener, every WebSocket and the server connection, and waits
  // for the I/O thread unless called from it.
  void Stop();

  // Used by bridges, on the I/O thread only.
  void WriteServer(boost::asio::const_buffer data, std::function<void(boost::system::error_code)> done);
  // Takes a new connection in among the unproved ones, closing one to make
  // room when they are at the cap; the key is for Proved and Remove.
  uint64_t Add(const std::shared_ptr<Bridge>& b, int fd);
  void Remove(const std::shared_ptr<Bridge>& b, uint64_t key);
  void Proved(uint64_t key);
  // True while a WebSocket receives the server's bytes.
  bool Busy() const { return current_ != nullptr; }
  // Makes an upgraded bridge the receiver; false when another one is.
  bool Attach(const std::shared_ptr<Bridge>& b);
  bool Cancelled() const { return cancelled_; }
  const Options& Opts() const { return options_; }

  explicit Relay(Options options);

 private:
  void Accept();
  void CloseAll();
  void StartWrite();
  void ReadServer();
  void Deliver();
  void WatchStep();
  void HandshakeTimedOut(std::string_view owed);

  Options options_;
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::generic::stream_protocol::socket server_{ioc_};
  boost::asio::steady_timer retry_{ioc_};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<bool> cancelled_{false};
  int port_ = 0;
  std::thread thread_;
  std::set<std::shared_ptr<Bridge>> bridges_;
  net::Unproved<std::weak_ptr<Bridge>> unproved_;
  HandshakeWatch watch_;
  boost::asio::steady_timer stepTimer_{ioc_};
  std::string_view stepArmed_;  // the owed message the timer runs for
  struct PendingWrite {
    boost::asio::const_buffer data;
    std::function<void(boost::system::error_code)> done;
  };
  std::deque<PendingWrite> writes_;
  bool writing_ = false;
  // server -> page
  std::shared_ptr<Bridge> current_;
  std::vector<uint8_t> readBuf_;
  std::vector<uint8_t> pending_;  // read, not yet taken by a WebSocket
  bool reading_ = false;
  bool sending_ = false;
  bool serverEnded_ = false;
};

}  // namespace tq::vncclient
