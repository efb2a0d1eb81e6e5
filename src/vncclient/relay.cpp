/*
 * Carries bytes between one VNC server connection and the page's WebSocket. Accept() makes a
 * Bridge for each connection, which reads the request, upgrades and asks Attach() to become the
 * receiver. Server bytes then go from ReadServer() through pending_ and Deliver() to
 * Bridge::Send(), one block at a time; page messages go from ReadClient() through WriteServer() to
 * StartWrite(). The handlers run on one I/O thread, so their shared state has no lock; cancelled_
 * is atomic because Stop() may set it from another thread. Both directions feed the handshake
 * watch, whose time-out ends the whole relay.
 */
#include "vncclient/relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/thread.hpp"
#include "net/lifecycle.hpp"
#include "vncclient/client.hpp"

namespace tq::vncclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One accepted HTTP connection: the request, then (on the secret path, from
// an accepted origin) the WebSocket and its two copying directions.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(std::shared_ptr<Relay> relay, tcp::socket sock)
      : relay_(std::move(relay)), sock_(std::move(sock)), deadline_(sock_.get_executor()) {}

  void Start() {
    // Needs a shared_ptr to this bridge, so it cannot move into the constructor.
    key_ = relay_->Add(shared_from_this(), sock_.native_handle());
    // Not upgraded in time: not a viewer.
    deadline_.expires_after(kUpgradeDeadline);
    // The timer holds the bridge weakly, so a waiting deadline does not keep a finished one alive.
    // It also covers the writing of a refusal, as it is cancelled only on a successful attach or
    // in Done().
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Done();
    });
    parser_.emplace();
    // A request that breaks either limit fails the read, and the connection is dropped without an
    // answer.
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    http::async_read(sock_, httpBuf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Done();
      self->OnRequest();
    });
  }

  // Drops the network connection without a closing frame.
  void Shut() {
    error_code ec;
    // Upgrade() moves the socket into ws_, after which sock_ no longer holds the connection.
    tcp::socket& s = ws_ ? ws_->next_layer() : sock_;
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }

 private:
  void OnRequest() {
    const auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != relay_->Opts().path) return Respond(http::status::not_found, "404 page not found\n");
    auto originIt = req.find(http::field::origin);
    std::string_view origin;
    if (originIt != req.end()) origin = std::string_view(originIt->value().data(), originIt->value().size());
    if (!AllowProxyOrigin(origin, relay_->Opts().pageOrigins)) return Respond(http::status::forbidden, "Forbidden\n");
    if (relay_->Busy()) return Respond(http::status::conflict, "another viewer is connected\n");
    Upgrade();
  }

  void Respond(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    // The handler holds the response as well as the bridge: async_write works on it by reference
    // until the handler runs.
    http::async_write(sock_, *res, [self = shared_from_this(), res](error_code, size_t) { self->Done(); });
  }

  void Upgrade() {
    ws_.emplace(std::move(sock_));
    ws_->read_message_max(kMaxMessageSize);
    ws_->auto_fragment(false);
    ws_->binary(true);
    ws_->write_buffer_bytes(kRelayBufferSize);
    ws_->async_accept(parser_->get(), [self = shared_from_this()](error_code ec) {
      // A malformed handshake has already been answered by the server side.
      if (ec) return self->Done();
      // Busy() was asked before the asynchronous accept, and another bridge may have attached
      // since. Of two overlapping upgrades the first to get here wins and the other is dropped.
      if (!self->relay_->Attach(self)) return self->Done();
      self->deadline_.cancel();
      self->relay_->Proved(self->key_);
      self->ReadClient();
    });
  }

 public:
  // One server block as one binary message; `done(true)` once it is sent.
  // The bytes stay valid until then (the relay owns them).
  void Send(asio::const_buffer data, std::function<void(bool)> done) {
    // Done() must run before done(false): it clears the relay's current bridge, so the Deliver()
    // that follows keeps the block for the next WebSocket instead of sending it to this dead one
    // again.
    if (done_ || !ws_) return done(false);
    ws_->async_write(data, [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) {
      if (ec) self->Done();
      done(!ec);
    });
  }
  // Ends the bridge (the server connection ended, the relay stops, or it
  // was closed to make room).
  void End() { Done(); }

 private:
  void ReadClient() {
    ws_->async_read(c2s_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || self->done_) return self->Done();
      // The server write uses the bytes in c2s_ directly, so they are consumed only when it is
      // through. The next message is read after that, which makes a slow server slow the page down
      // instead of filling memory.
      self->relay_->WriteServer(self->c2s_.data(), [self](error_code wec) {
        if (wec) return self->Done();
        self->c2s_.consume(self->c2s_.size());
        self->ReadClient();
      });
    });
  }

  void Done() {
    // The deadline, a failed read or write and End() can each get here, in any order; the first
    // does the work.
    if (done_) return;
    done_ = true;
    // Out of the tables before the descriptor goes.
    relay_->Remove(shared_from_this(), key_);
    deadline_.cancel();
    Shut();
  }

  std::shared_ptr<Relay> relay_;
  tcp::socket sock_;
  asio::steady_timer deadline_;
  uint64_t key_ = 0;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer httpBuf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  beast::flat_buffer c2s_;
  bool done_ = false;
};

// watch_ is built from options_.greeting, which works because options_ is declared before it. The
// greeting goes straight into pending_ and not through ReadServer(), so the watch does not count
// it as a new server message.
Relay::Relay(Options options)
    : options_(std::move(options)),
      unproved_(kMaxUnprovedConnections),
      watch_(options_.greeting),
      readBuf_(kRelayBufferSize) {
  pending_.assign(options_.greeting.begin(), options_.greeting.end());
}

// The I/O thread holds a reference to the relay, so the last one may go on that very thread, which
// cannot join itself.
Relay::~Relay() { JoinOrDetach(thread_); }

Result<std::shared_ptr<Relay>> Relay::Start(int serverFd, Options options) {
  auto relay = std::make_shared<Relay>(std::move(options));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_INET;
  if (::getsockname(serverFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  // The server connection need not be TCP: for another family, such as a Unix socket, protocol 0
  // lets the system choose.
  int protocol = (family == AF_INET || family == AF_INET6) ? IPPROTO_TCP : 0;
  error_code ec;
  relay->server_.assign(asio::generic::stream_protocol(family, protocol), serverFd, ec);
  if (ec) {
    ::close(serverFd);
    return Failf("server connection: %s", ec.message());
  }
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  relay->acceptor_.open(ep.protocol(), ec);
  if (!ec) relay->acceptor_.bind(ep, ec);
  if (!ec) relay->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // server_ owns the descriptor by now, so dropping the relay on this return closes it.
  if (ec) return Failf("listen tcp 127.0.0.1:0: %s", ec.message());
  (void)net::HoldUntilSpoken(relay->acceptor_.native_handle());
  relay->port_ = relay->acceptor_.local_endpoint().port();
  // Keeps run() from returning when no handler is waiting; CloseAll() gives it up to let the
  // thread finish.
  relay->work_.emplace(asio::make_work_guard(relay->ioc_));
  relay->Accept();
  relay->thread_ = std::thread([self = relay] {
    // A handler that throws is reported and serving goes on.
    for (;;) {
      // Stays true when run() returns by itself. The error callback clears it, and run() is called
      // again on the same io_context, which asio allows after an exception without a restart.
      bool ended = true;
      net::CallGuarded("VNC relay", [&] { self->ioc_.run(); }, [&](const Error& e) {
        ended = false;
        if (self->options_.onError) self->options_.onError(Errorf("VNC proxy error: %w", e));
      });
      if (ended || self->cancelled_) return;
    }
  });
  return relay;
}

void Relay::Accept() {
  acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
    if (self->cancelled_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // The peer left before it was accepted, which says nothing about the listener.
      if (ec == asio::error::connection_aborted) return self->Accept();
      if (net::OutOfDescriptors(ec.value())) {
        // Out of descriptors: one of ours that has not upgraded makes room,
        // else wait a moment; never give up the listener.
        if (auto victim = self->unproved_.Evict()) {
          if (auto b = victim->lock()) b->End();
          return self->Accept();
        }
        self->retry_.expires_after(net::kAcceptBackoff);
        self->retry_.async_wait([self](error_code wec) {
          if (!wec && !self->cancelled_) self->Accept();
        });
        return;
      }
      if (self->options_.onError)
        self->options_.onError(Errorf("VNC proxy error: %w", Errorf("accept tcp 127.0.0.1:%d: %s", self->port_,
                                                                       ec.message())));
      return;
    }
    std::make_shared<Bridge>(self, std::move(sock))->Start();
    self->Accept();
  });
}

uint64_t Relay::Add(const std::shared_ptr<Bridge>& b, int fd) {
  // Room is made before the new bridge is entered, so it cannot be evicted by its own arrival. The
  // unproved table holds bridges weakly, hence the lock(); bridges_ holds the owning reference.
  while (unproved_.Full()) {
    auto victim = unproved_.Evict();
    if (!victim) break;
    if (auto v = victim->lock()) v->End();
  }
  bridges_.insert(b);
  return unproved_.Add(fd, b);
}

void Relay::Remove(const std::shared_ptr<Bridge>& b, uint64_t key) {
  unproved_.Remove(key);
  bridges_.erase(b);
  if (current_ == b) current_ = nullptr;  // what it did not take waits for the next
}

void Relay::Proved(uint64_t key) { unproved_.Remove(key); }

bool Relay::Attach(const std::shared_ptr<Bridge>& b) {
  if (current_ || cancelled_) return false;
  current_ = b;
  // Hands over what has waited: the greeting for the first WebSocket, or a block its predecessor
  // did not take. If the predecessor's send has yet to report, sending_ is still set and this does
  // nothing; that send's completion calls Deliver() again and finds the new bridge.
  Deliver();
  return true;
}

void Relay::ReadServer() {
  // Reads one block at a time and only for a present receiver. pending_ must be empty because the
  // handler overwrites it, and untouched during a send because the WebSocket writes from its
  // memory.
  if (reading_ || sending_ || serverEnded_ || cancelled_ || !current_ || !pending_.empty()) return;
  reading_ = true;
  server_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](error_code ec, size_t n) {
    self->reading_ = false;
    if (self->cancelled_) return;
    // The receiver may have gone while the read was under way; the block then stays here until the
    // next Attach(). On an error n is 0, so pending_ is empty and Deliver() ends the bridge.
    self->pending_.assign(self->readBuf_.begin(), self->readBuf_.begin() + std::ptrdiff_t(n));
    if (ec) self->serverEnded_ = true;
    if (!self->watch_.Ended()) {
      self->watch_.FromServer(self->pending_);
      self->WatchStep();
    }
    self->Deliver();
  });
}

void Relay::Deliver() {
  if (sending_ || cancelled_) return;
  if (pending_.empty()) {
    if (serverEnded_) {
      // The server is gone and everything it sent was handed over.
      if (current_) current_->End();
      return;
    }
    ReadServer();
    return;
  }
  if (!current_) return;  // kept for the next WebSocket
  sending_ = true;
  current_->Send(asio::buffer(pending_), [self = shared_from_this()](bool ok) {
    self->sending_ = false;
    // A block whose send failed goes to the next WebSocket again.
    if (ok) self->pending_.clear();
    self->Deliver();
  });
}

void Relay::WriteServer(asio::const_buffer data, std::function<void(error_code)> done) {
  // The watch must see the viewer's bytes before they are written. If it were told on completion,
  // a quick reply from the server could be handled first, look out of turn and end the watch.
  if (!watch_.Ended()) {
    watch_.FromViewer(std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
    WatchStep();
  }
  writes_.push_back(PendingWrite{data, std::move(done)});
  StartWrite();
}

void Relay::StartWrite() {
  // One write at a time, since overlapping async_write calls could mix their bytes. A queue is
  // needed because a new bridge can send while the write of the one before it is still under way.
  if (writing_ || writes_.empty()) return;
  writing_ = true;
  asio::async_write(server_, writes_.front().data, [self = shared_from_this()](error_code ec, size_t) {
    // The callback is moved out before its entry is popped, and writing_ is cleared before it
    // runs, so it finds the queue ready for another write.
    auto done = std::move(self->writes_.front().done);
    self->writes_.pop_front();
    self->writing_ = false;
    done(ec);
    self->StartWrite();
  });
}

// Each message the server owes gets the whole time-out, counted from the
// moment it became owed.
void Relay::WatchStep() {
  std::string_view owed = watch_.Owed();
  // Compares addresses, not text: Owed() returns the same literal for as long as the step lasts. A
  // server that sends its security types byte by byte therefore does not restart the timer, while
  // moving on to the challenge does.
  if (owed.data() == stepArmed_.data()) return;
  stepArmed_ = owed;
  stepTimer_.cancel();
  if (owed.empty()) return;
  stepTimer_.expires_after(options_.handshakeTimeout);
  stepTimer_.async_wait([self = shared_from_this(), owed](error_code ec) {
    // A wait that has already expired can no longer be cancelled and still arrives without an
    // error, so the step is compared again.
    if (ec || self->cancelled_ || self->stepArmed_.data() != owed.data()) return;
    self->HandshakeTimedOut(owed);
  });
}

void Relay::HandshakeTimedOut(std::string_view owed) {
  // The session ends here: the viewer's WebSocket and the server go.
  cancelled_ = true;
  CloseAll();
  if (options_.onError)
    options_.onError(Errorf("VNC connection failed: the VNC server sent no %s within %s", std::string(owed),
                            FormatDuration(options_.handshakeTimeout)));
}

void Relay::CloseAll() {
  error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  stepTimer_.cancel();
  unproved_.TakeAll();
  // End() leads to Remove(), which erases from bridges_; looping over a moved-out set keeps the
  // iterators valid.
  auto bridges = std::move(bridges_);
  bridges_.clear();
  current_ = nullptr;
  for (const auto& b : bridges) b->End();
  server_.shutdown(asio::socket_base::shutdown_both, ec);
  server_.close(ec);
  // With the guard gone, run() returns once the cancelled handlers have been called.
  work_.reset();
}

void Relay::Stop() {
  // The exchange lets one caller post CloseAll(), and none if a handshake time-out has already
  // closed everything. It is posted because sockets, timers and bridges belong to the I/O thread.
  if (!cancelled_.exchange(true)) asio::post(ioc_, [self = shared_from_this()] { self->CloseAll(); });
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tq::vncclient
