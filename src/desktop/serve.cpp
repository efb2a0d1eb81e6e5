#include "desktop/serve.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "net/admission.hpp"

namespace tq::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kSocketPath = "/__quorl/ws";

// The length test comes first because CRYPTO_memcmp reads a.size() bytes from both sides; its time
// does not depend on where they differ. An empty token matches nothing, so a request that offers
// none is refused.
bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The token among the WebSocket subprotocols the page offered
// ("quorl, quorl.token.<token>"), or empty.
std::string_view offeredToken(std::string_view header) {
  // With "quorl, quorl.token.ab12" the first round sees "quorl", which does not match the prefix,
  // and the second returns "ab12". The result is a view into the header and lives no longer than
  // the request.
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view part = TrimSpace(header.substr(0, comma));
    if (part.substr(0, kTokenProtocolPrefix.size()) == kTokenProtocolPrefix)
      return part.substr(kTokenProtocolPrefix.size());
    // On the last part comma is npos; npos + 1 would wrap to 0 and the loop would look at the same
    // part forever.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return {};
}

// "/app.js?v=1#x" gives "/app.js"; without a query or fragment, cut is npos and the whole target
// is kept.
std::string pathOf(std::string_view target) {
  auto cut = target.find_first_of("?#");
  return std::string(target.substr(0, cut));
}

// index.html with the shell runtime put first into its head.
std::string injectedIndex(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kRuntimePath) + "\"></script>";
  auto head = html.find("<head>");
  // Without a plain "<head>" the tag goes before the whole text, so the runtime still loads ahead
  // of the page's own scripts.
  if (head == std::string_view::npos) return tag + std::string(html);
  // 6 is the length of "<head>": the tag goes directly after it, and the rest follows unchanged.
  std::string out(html.substr(0, head + 6));
  out += "\n  " + tag;
  out += html.substr(head + 6);
  return out;
}

}  // namespace

class WsSession;
class HttpSession;

// ---------------------------------------------------------------------------

struct ServeTransport::Impl : std::enable_shared_from_this<ServeTransport::Impl> {
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Bridge> bridge;
  // Declared above the strand, acceptor and timer, which are built on it and must be destroyed
  // before it. The bridge stands above it in turn, so it outlives the sessions that pending
  // handlers still hold.
  asio::io_context ioc;
  // The acceptor and every connection without the token live on one strand.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(ioc);
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptRetry{acceptStrand};
  // Touched only on the accept strand, so it needs no lock. The entries are weak: a connection is
  // kept alive by its own pending handlers, not by this table.
  net::Unproved<std::weak_ptr<HttpSession>> unproved{kMaxUnauthenticated};
  std::atomic<size_t> unauthenticated{0};  // unproved's size, read anywhere
  std::atomic<bool> ioDone{false};  // the io_context runs no more handlers
  uint16_t port = 0;
  std::string token;
  int ioThreads = 2;
  std::string index;  // with the runtime injected

  // Guards the stop flag, the session table, the dialogs and the clipboard. Code that answers a
  // pending promise takes it out of the table under this lock and sets its value after letting go.
  std::mutex mu;
  std::condition_variable stopCv;
  bool stopRequested = false;
  // Starts at 1 because askingSession reads a CurrentPage() of 0 as "no page's call runs on this
  // thread".
  uint64_t nextConn = 1;
  // Ids only grow, so the last entry of the ordered map is the latest page; latestSession relies
  // on this.
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions;
  std::shared_ptr<Dialogs> dialogs;
  std::string clipboard;

  // Dialogs put to the page: id -> (connection, promise of the answer).
  struct PendingDialog {
    // Lets sessionClosed find and fail the dialogs that were put to a page that has gone.
    uint64_t conn;
    std::shared_ptr<std::promise<Result<Json>>> answer;
  };
  int64_t nextDialog = 1;
  std::map<int64_t, PendingDialog> dialogsPending;

  std::shared_ptr<uicontext::Context> context;
  // Shared so that a detached page-loaded thread can wait on it without holding the Impl.
  std::shared_ptr<StartupLatch> started = std::make_shared<StartupLatch>();

  void accept();
  // On the strand: takes a new connection in, making room at the cap.
  uint64_t admit(const std::shared_ptr<HttpSession>& s, int fd);
  void leave(uint64_t key);
  // Closes one connection without the token; false when there is none.
  bool evictOne();
  // May be called from any thread, more than once, and before Run: the flag stays set, so Run's
  // wait then ends at once.
  void requestStop() {
    std::lock_guard lock(mu);
    stopRequested = true;
    stopCv.notify_all();
  }
  std::vector<std::shared_ptr<WsSession>> liveSessions();
  std::shared_ptr<WsSession> latestSession(uint64_t* id);
  // The page whose call is running on this thread, else the latest one.
  Result<std::shared_ptr<WsSession>> askingSession(uint64_t* id);
  void broadcast(const std::string& message);
  void sessionOpened(uint64_t id, const std::shared_ptr<WsSession>& s);
  void sessionClosed(uint64_t id);
  Result<Json> askPage(Json request);
  void dialogAnswered(const PageDialogAnswer& a);
  std::string origin() const { return Sprintf("http://127.0.0.1:%d", port); }
};

// ---------------------------------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(ServeTransport::Impl* server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

  void Run(http::request<http::string_body> req) {
    req_ = std::move(req);
    // Events are small and follow replies closely: without this a key's echo
    // waits for the page's delayed acknowledgement of the reply before it.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    // The suggested server settings bound the handshake and the idle time and ping a quiet peer,
    // so a page that vanished without closing shows up as a read error in onRead.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message fails the read, and that ends the connection through finish.
    ws_.read_message_max(kMaxPageMessage);
    ws_.auto_fragment(false);
    // The page offered the token as a subprotocol; the answer names only "quorl".
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::sec_websocket_protocol, kPageProtocol); }));
    auto self = shared_from_this();
    ws_.async_accept(req_, beast::bind_front_handler(&WsSession::onAccept, self));
  }

  // Queues a message for the page within its outbox's bounds (any thread).
  void Send(std::string message, PageOutbox::Kind kind = PageOutbox::Kind::Control) {
    // Admit may refuse the message, which is then dropped here. What it admits stays counted in
    // the outbox until Taken is called with the same size, so every later path that discards a
    // message must call it too.
    auto admitted = outbox_.Admit(std::move(message), kind);
    if (!admitted) return;
    auto self = shared_from_this();
    auto m = std::make_shared<std::string>(std::move(*admitted));
    try {
      // queue_ belongs to the connection's executor, so the message is handed over there rather
      // than pushed from the caller's thread.
      asio::post(ws_.get_executor(), [self, m]() mutable { self->queue(std::move(m)); });
    } catch (const std::exception&) {
      // The message will never reach the queue, so its bytes are given back here or they would
      // count against the outbox for good.
      outbox_.Taken(m->size());
    }
  }

  // Posted, since closed_ and the socket belong to the executor. Closing the socket fails the
  // pending read, and onRead then takes the session out of the server's table. No WebSocket close
  // handshake is made.
  void Close() {
    auto self = shared_from_this();
    asio::post(ws_.get_executor(), [self] {
      if (self->closed_) return;
      self->closed_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return;
    id_ = 0;
    // The 0 is ignored: sessionOpened gives out the real id and stores it in id_. It must come
    // before read(), because onRead hands id_ to the bridge as the caller's identity.
    server_->sessionOpened(0, shared_from_this());
    Json hello = Json::object();
    hello["hello"] = Json::object();
    hello["hello"]["methods"] = server_->bridge->PageMethods();
    hello["hello"]["paced"] = server_->bridge->PacedEvents();
    Send(DumpJSON(hello));
    read();
  }

  // One read is pending at a time and the next starts only after onRead has passed the message on,
  // so a page's messages enter the bridge in order. The captured self keeps the session alive
  // meanwhile.
  void read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      finish();
      return;
    }
    // Only text messages carry calls; a binary one is thrown away and the connection goes on.
    if (!ws_.got_text()) {
      buffer_.consume(buffer_.size());
      read();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // The buffer must be emptied, as the next read appends to what is left in it.
    buffer_.consume(buffer_.size());
    std::weak_ptr<WsSession> weak = weak_from_this();
    auto handled = server_->bridge->Handle(
        text,
        [weak](std::string message) {
          // The callback holds the session weakly, so an answer that comes after the page has
          // closed is dropped rather than keeping the session alive.
          if (auto s = weak.lock()) s->Send(std::move(message), PageOutbox::Kind::Answer);
        },
        id_);
    // Three outcomes: an error for a malformed message, an empty value when nothing is left to do
    // here, or a value for this session to act on.
    if (!handled) {
      LogLine("page bridge: dropped a malformed message");
    } else if (*handled) {
      if (auto* answer = std::get_if<PageDialogAnswer>(&**handled)) {
        server_->dialogAnswered(*answer);
      } else if (std::holds_alternative<PageLoaded>(**handled) && !loaded_) {
        // The page-loaded hook, once per page.
        loaded_ = true;
        try {
          // Wait blocks until start-up has ended, which would hold up an io thread, so the hook
          // gets a thread of its own. That thread is detached and may outlive the session, so it
          // captures the back end and the latch and not self. After a failed start-up the hook is
          // not run.
          std::thread([backend = server_->backend, started = server_->started] {
            if (!started->Wait()) return;
            Trace("dom-ready");
            backend->DomReady();
          }).detach();
        } catch (const std::exception& e) {
          LogLine(Sprintf("page bridge: cannot run the page-loaded hook: %s", e.what()));
        }
      }
    }
    read();
  }

  // On the executor.
  void queue(std::shared_ptr<std::string> m) {
    // Messages posted before the close can still arrive here after it; their bytes go back to the
    // outbox.
    if (closed_) {
      outbox_.Taken(m->size());
      return;
    }
    // Events this page missed while others filled the total are told first.
    const bool idle = queue_.empty();
    if (idle) addNotice();
    queue_.push_back(std::move(m));
    // Beast allows one write at a time. If message B comes while A is being written, B is only
    // queued, and A's completion handler sends it.
    if (idle) writeNext();
  }

  void addNotice() {
    if (auto notice = outbox_.DroppedNotice()) queue_.push_back(std::make_shared<std::string>(std::move(*notice)));
  }

  // The front message stays in the queue until its write completes, because the write's buffer
  // points into that string.
  void writeNext() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), [self](beast::error_code ec, size_t) {
      self->outbox_.Taken(self->queue_.front()->size());
      self->queue_.pop_front();
      // After a failed write nothing more can be sent, so the rest of the queue is dropped and its
      // bytes given back. The session leaves the server's table through the read side, in finish.
      if (ec) {
        self->closed_ = true;
        for (auto& m : self->queue_) self->outbox_.Taken(m->size());
        self->queue_.clear();
        return;
      }
      // Room again: the page hears what it was not sent.
      self->addNotice();
      if (!self->queue_.empty()) self->writeNext();
    });
  }

  // Reached from a failed read. sessionClosed also fails the dialogs this page had yet to answer,
  // so the threads waiting on them wake up.
  void finish() {
    closed_ = true;
    if (!finished_) {
      finished_ = true;
      server_->sessionClosed(id_);
    }
  }

 public:
  uint64_t id_ = 0;

 private:
  // The server outlives every session: sessions live in its io_context's
  // handlers, which go with it. Holding it strongly would make a cycle.
  ServeTransport::Impl* server_;
  websocket::stream<beast::tcp_stream> ws_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<std::string>> queue_;
  // Its initializer uses server_, so server_ must stay declared above it.
  PageOutbox outbox_{server_->bridge->Held()};
  bool closed_ = false;
  bool finished_ = false;
  bool loaded_ = false;
};

// ---------------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `socket` runs on the accept strand, like everything of this class.
  HttpSession(ServeTransport::Impl* server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        end_(std::chrono::steady_clock::now() + kUnauthenticatedLifetime) {}
  // Takes the entry out of the table for a session that ended without calling leave(). The
  // destructor can run off the strand and has no shared pointer to itself, so it posts a copy of
  // the key. Once the io_context is stopped, nothing is posted.
  ~HttpSession() {
    if (!left_ && !server_->ioDone)
      asio::post(server_->acceptStrand, [server = server_, key = key_] { server->leave(key); });
  }

  // On the strand, from the accept handler.
  void Run() {
    // Admission comes before the first read, so a silent connection counts too. It needs
    // shared_from_this, which is why it is not done in the constructor.
    key_ = server_->admit(shared_from_this(), stream_.socket().native_handle());
    read();
  }

  // Closed to make room; the entry is already out of the table.
  void Evicted() {
    // Set first, so that the handler of the read or write cancelled by close() finds it and does
    // not remove the entry a second time.
    left_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void leave() {
    if (left_) return;
    left_ = true;
    server_->leave(key_);
  }

  // Each request within the deadline, and the connection no longer than its lifetime.
  void expireBy(std::chrono::steady_clock::duration d) {
    // A request that begins two seconds before end_ gets those two seconds, not the full deadline.
    stream_.expires_at(std::min(std::chrono::steady_clock::now() + d, end_));
  }

  void read() {
    // A parser serves one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    // A header over 16 KiB or a body over 64 KiB fails the read, and onRead then ends the
    // connection without a reply.
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    expireBy(kRequestDeadline);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  template <class Body>
  void send(http::response<Body> res) {
    // A connection near its end is not kept for another request.
    auto keep = res.keep_alive() && std::chrono::steady_clock::now() + kRequestDeadline < end_;
    res.keep_alive(keep);
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto sp = std::make_shared<http::response<Body>>(std::move(res));
    auto self = shared_from_this();
    // The reply gets a full deadline, which may run past end_. In that case keep is already false,
    // so the connection ends with this reply.
    stream_.expires_after(kRequestDeadline);
    http::async_write(stream_, *sp, [self, sp, keep](beast::error_code ec, size_t) {
      if (ec || !keep) {
        self->leave();
        beast::error_code ignored;
        // Only the sending side is shut down, so the peer can still read the reply to its end.
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  http::response<http::string_body> plain(http::status status, std::string_view text, unsigned version,
                                          bool keepAlive) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keepAlive);
    res.body() = std::string(text) + "\n";
    // Sets Content-Length from the body, so this must follow the assignment to it.
    res.prepare_payload();
    return res;
  }

  // An exact match apart from case, port included: on port 8080 "LOCALHOST:8080" passes, while
  // "localhost" and "localhost:80" do not.
  bool hostAllowed(std::string_view host) const {
    std::string h = ToLower(host);
    const std::string port = std::to_string(server_->port);
    return h == "127.0.0.1:" + port || h == "localhost:" + port;
  }

  bool originAllowed(std::string_view origin) const {
    std::string o = ToLower(origin);
    const std::string port = std::to_string(server_->port);
    return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port;
  }

  void onRead(beast::error_code ec, size_t) {
    // A peer that closed, a missed deadline and a request over the limits all come here. The entry
    // leaves the table and no reply is sent.
    if (ec == http::error::end_of_stream || ec) {
      leave();
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto req = parser_->release();
    const unsigned version = req.version();
    const bool keep = req.keep_alive();

    // DNS rebinding and cross-site pages: only this server's own names and origin.
    if (!hostAllowed(req[http::field::host])) {
      send(plain(http::status::forbidden, "forbidden: unknown host", version, false));
      return;
    }
    // A plain GET may lack an Origin header, as browsers omit it on ordinary navigation. They do
    // send it with a WebSocket handshake, so an upgrade without one is refused.
    const bool upgrade = websocket::is_upgrade(req);
    auto originHeader = req.find(http::field::origin);
    if ((originHeader != req.end() && !originAllowed(originHeader->value())) ||
        (upgrade && originHeader == req.end())) {
      send(plain(http::status::forbidden, "forbidden: foreign origin", version, false));
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = plain(http::status::method_not_allowed, "method not allowed", version, keep);
      res.set(http::field::allow, "GET, HEAD");
      send(std::move(res));
      return;
    }
    const std::string path = pathOf(req.target());
    if (upgrade) {
      if (path != kSocketPath) {
        send(plain(http::status::not_found, "not found", version, false));
        return;
      }
      // The token is asked for only here; the page's files are served without it, since the page
      // must load before it can offer the token.
      if (!sameToken(offeredToken(req[http::field::sec_websocket_protocol]), server_->token)) {
        send(plain(http::status::unauthorized, "unauthorized: open the address printed at start, with its token",
                   version, false));
        return;
      }
      // The token is shown: the connection leaves the unauthenticated ones
      // and the accept strand, for a strand of its own.
      stream_.expires_never();
      // Frees the place under the cap before the descriptor changes hands, so an open page does
      // not count as unauthenticated.
      leave();
      tcp::socket own(asio::make_strand(server_->ioc));
      {
        // A socket's executor is fixed when it is made, so moving to another strand means
        // releasing the descriptor and assigning it to a new socket. The protocol is read first
        // because assign needs it and the released socket can no longer tell it.
        tcp::socket shown = stream_.release_socket();
        beast::error_code err;
        const auto protocol = shown.local_endpoint(err).protocol();
        const int fd = shown.release(err);
        if (!err) own.assign(protocol, fd, err);
        if (err) return;
      }
      // No further read is started here, so this HttpSession goes away with its handler while the
      // new session lives on through its own.
      std::make_shared<WsSession>(server_, std::move(own))->Run(std::move(req));
      return;
    }
    const Asset* asset = FindAsset(path);
    if (asset == nullptr) {
      send(plain(http::status::not_found, "not found", version, keep));
      return;
    }
    http::response<http::string_body> res{http::status::ok, version};
    res.set(http::field::content_type, asset->mimeType);
    // Not stored by the browser, so a reload gets the files of the program that is running now.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", "frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.keep_alive(keep);
    if (req.method() == http::verb::get) {
      res.body() = asset->path == "/index.html" ? server_->index : std::string(asset->data);
      res.prepare_payload();
    } else {
      // HEAD names the length that GET would send, without the body. For the index that is the
      // size of the injected copy, not of the embedded file.
      res.content_length(asset->path == "/index.html" ? server_->index.size() : asset->data.size());
    }
    send(std::move(res));
  }

  ServeTransport::Impl* server_;
  beast::tcp_stream stream_;
  uint64_t key_ = 0;
  bool left_ = false;  // out of the table of connections without the token
  // Fixed when the connection is made; further requests do not extend it.
  std::chrono::steady_clock::time_point end_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---------------------------------------------------------------------------

// On the accept strand. Accepting never pauses: at the cap a connection
// without the token makes room (HttpSession::Run).
void ServeTransport::Impl::accept() {
  // Once the acceptor is closed at shutdown, this check and the one in the handler end the loop.
  if (!acceptor.is_open()) return;
  auto* self = this;
  acceptor.async_accept(acceptStrand, [self](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    // The peer gave up before it was accepted, which says nothing about the acceptor, so the next
    // accept starts without a pause.
    if (ec == asio::error::connection_aborted) return self->accept();
    if (ec) {
      // Out of descriptors: free one of ours and go on at once, else try a
      // little later; any other failure also passes with time.
      if (net::OutOfDescriptors(ec.value()) && self->evictOne()) return self->accept();
      // A failure that lasts would otherwise run this handler in a tight loop. Cancelling the
      // timer sets wec, and accepting then does not resume.
      self->acceptRetry.expires_after(kAcceptBackoff);
      self->acceptRetry.async_wait([self](beast::error_code wec) {
        if (!wec) self->accept();
      });
      return;
    }
    std::make_shared<HttpSession>(self, std::move(socket))->Run();
    self->accept();
  });
}

uint64_t ServeTransport::Impl::admit(const std::shared_ptr<HttpSession>& s, int fd) {
  // Room is made before the new connection is added, so it cannot be its own victim. The loop also
  // ends when there is nothing left to evict.
  while (unproved.Full() && evictOne()) {
  }
  uint64_t key = unproved.Add(fd, s);
  unauthenticated = unproved.Size();
  return key;
}

void ServeTransport::Impl::leave(uint64_t key) {
  unproved.Remove(key);
  unauthenticated = unproved.Size();
}

bool ServeTransport::Impl::evictOne() {
  auto victim = unproved.Evict();
  unauthenticated = unproved.Size();
  if (!victim) return false;
  // The session may already be gone while its entry was still in the table. The entry has been
  // removed either way, so the result is true.
  if (auto s = victim->lock()) s->Evicted();
  return true;
}

// Takes strong pointers under the lock and returns them, so callers send to or close the sessions
// without holding mu.
std::vector<std::shared_ptr<WsSession>> ServeTransport::Impl::liveSessions() {
  std::vector<std::shared_ptr<WsSession>> out;
  std::lock_guard lock(mu);
  for (auto& [id, w] : sessions)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

// Walks from the highest id down and skips sessions that are gone; *id is written only when one is
// found.
std::shared_ptr<WsSession> ServeTransport::Impl::latestSession(uint64_t* id) {
  std::lock_guard lock(mu);
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (auto s = it->second.lock()) {
      *id = it->first;
      return s;
    }
  }
  return nullptr;
}

// Each session gets its own copy, and its outbox decides whether this page still has room for the
// event.
void ServeTransport::Impl::broadcast(const std::string& message) {
  for (auto& s : liveSessions()) s->Send(message, PageOutbox::Kind::Event);
}

void ServeTransport::Impl::sessionOpened(uint64_t, const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(mu);
  s->id_ = nextConn++;
  sessions[s->id_] = s;
}

void ServeTransport::Impl::sessionClosed(uint64_t id) {
  // The promises are collected under the lock and answered after it, since a woken thread may need
  // mu at once. If dialogs 4 and 6 went to connection 2 and dialog 5 to connection 3, closing 2
  // fails 4 and 6 and leaves 5 waiting.
  std::vector<std::shared_ptr<std::promise<Result<Json>>>> orphaned;
  {
    std::lock_guard lock(mu);
    sessions.erase(id);
    for (auto it = dialogsPending.begin(); it != dialogsPending.end();) {
      if (it->second.conn == id) {
        orphaned.push_back(it->second.answer);
        it = dialogsPending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : orphaned) p->set_value(Fail("the page closed before answering the dialog"));
}

Result<std::shared_ptr<WsSession>> ServeTransport::Impl::askingSession(uint64_t* id) {
  if (uint64_t page = CurrentPage(); page != 0) {
    std::lock_guard lock(mu);
    auto it = sessions.find(page);
    auto s = it == sessions.end() ? nullptr : it->second.lock();
    // An error rather than the latest page: a question must not turn up in a different page from
    // the one whose call raised it.
    if (!s) return Fail("the page that asked has closed");
    *id = page;
    return s;
  }
  auto s = latestSession(id);
  if (!s) return Fail("no page is connected");
  return s;
}

// Blocks the calling thread until the promise is set: by dialogAnswered, by sessionClosed, or by
// Run at shutdown. The answer is read on an io thread, so a caller must not be the thread that has
// to read it.
Result<Json> ServeTransport::Impl::askPage(Json request) {
  uint64_t conn = 0;
  auto asking = askingSession(&conn);
  if (!asking) return Fail(Errorf("cannot show the dialog: %w", asking.error()));
  auto session = *asking;
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  int64_t id;
  {
    std::lock_guard lock(mu);
    // Checked under the same lock as the insertion. Run empties the table after this flag is set,
    // so a dialog added later would find nobody to fail it and would wait forever.
    if (stopRequested) return Fail("the program is shutting down");
    id = nextDialog++;
    dialogsPending[id] = PendingDialog{conn, answer};
  }
  // The entry is in the table before the request is sent, so even the fastest answer finds it.
  request["id"] = id;
  Json m = Json::object();
  m["dialog"] = std::move(request);
  session->Send(DumpJSON(m));
  return future.get();
}

void ServeTransport::Impl::dialogAnswered(const PageDialogAnswer& a) {
  std::shared_ptr<std::promise<Result<Json>>> p;
  {
    std::lock_guard lock(mu);
    auto it = dialogsPending.find(a.id);
    // A repeated or late answer finds no entry and is ignored. Erasing the entry under the lock
    // ensures that one party sets the promise; setting it twice would throw.
    if (it == dialogsPending.end()) return;
    p = it->second.answer;
    dialogsPending.erase(it);
  }
  p->set_value(a.answer);
}

// ---------------------------------------------------------------------------

namespace {

// Dialogs answered by the person at the page, through the browser's prompt.
class PageDialogs final : public Dialogs {
 public:
  explicit PageDialogs(std::weak_ptr<ServeTransport::Impl> server) : server_(std::move(server)) {}

  Result<std::string> OpenFile(const uicontext::OpenDialogOptions& o) override {
    Json req = Json::object();
    req["kind"] = "open";
    req["title"] = o.title;
    req["defaultPath"] = o.defaultDirectory;
    return askPath(std::move(req));
  }
  // As a native save dialog does: a bare name lies in the proposed folder
  // (never in the program's working folder), and a file that is there
  // already is replaced only when the person says so; "no" asks again.
  Result<std::string> SaveFile(const uicontext::SaveDialogOptions& o) override {
    std::string path = o.defaultDirectory;
    // "/home/u" and "a.txt" propose "/home/u/a.txt"; without a folder the bare name is proposed.
    if (!o.defaultFilename.empty()) path = path.empty() ? o.defaultFilename : path + "/" + o.defaultFilename;
    for (;;) {
      Json req = Json::object();
      req["kind"] = "save";
      req["title"] = o.title;
      req["defaultPath"] = path;
      auto chosen = askPath(std::move(req));
      // An error or a cancelled dialog, which is an empty path, goes back as it is. Past this line
      // the path is not empty, which file.front() needs.
      if (!chosen || chosen->empty()) return chosen;
      std::string file = *chosen;
      if (file.front() != '/' && !o.defaultDirectory.empty()) file = o.defaultDirectory + "/" + file;
      struct stat st {};
      // lstat does not follow links, so a link whose target is missing still counts as being
      // there. When lstat fails, the path is returned without a question.
      if (::lstat(file.c_str(), &st) != 0) return file;
      auto replace = Confirm("Replace File", Sprintf("%q already exists. Replace it?", file));
      if (!replace) return Fail(replace.error());
      if (*replace) return file;
      // After "no" the refused path becomes the next proposal, so the person can edit it.
      path = file;
    }
  }
  Result<bool> Confirm(const std::string& title, const std::string& message) override {
    auto server = server_.lock();
    if (!server) return Fail("the page is gone");
    Json req = Json::object();
    req["kind"] = "confirm";
    req["title"] = title;
    req["message"] = message;
    auto r = server->askPage(std::move(req));
    if (!r) return Fail(r.error());
    // Anything but a JSON true, such as null, counts as "no".
    return r->is_boolean() && r->get<bool>();
  }

 private:
  Result<std::string> askPath(Json req) {
    auto server = server_.lock();
    if (!server) return Fail("the page is gone");
    auto r = server->askPage(std::move(req));
    if (!r) return Fail(r.error());
    // An answer that is not a string, such as null, means the dialog was cancelled and becomes an
    // empty path.
    if (!r->is_string()) return std::string();
    return r->get<std::string>();
  }
  // Weak because the Impl owns these dialogs; a strong pointer would make a cycle and keep both
  // alive.
  std::weak_ptr<ServeTransport::Impl> server_;
};

// The back end's view of the program. The Impl owns this object, so it is held weakly and each
// call locks it first: once it is gone, events are dropped, the clipboard reads as empty and
// dialogs fail with an error.
class ServeContext final : public uicontext::Context {
 public:
  explicit ServeContext(std::weak_ptr<ServeTransport::Impl> server) : server_(std::move(server)) {}

  void Emit(std::string_view event, const Json& payload) override {
    auto server = server_.lock();
    if (!server) return;
    Trace("emit " + std::string(event));
    server->broadcast(EventMessage(event, payload));
  }
  bool PageAcknowledges() const override {
    auto server = server_.lock();
    return server && server->bridge->PageAcknowledges();
  }
  uicontext::Unsubscribe On(std::string event, uicontext::EventHandler handler) override {
    auto server = server_.lock();
    if (!server) return [] {};
    return server->bridge->Events().On(std::move(event), std::move(handler));
  }
  Result<std::string> OpenFileDialog(const uicontext::OpenDialogOptions& options) override {
    auto d = dialogs();
    if (!d) return Fail("the page is gone");
    return d->OpenFile(options);
  }
  Result<std::string> SaveFileDialog(const uicontext::SaveDialogOptions& options) override {
    auto d = dialogs();
    if (!d) return Fail("the page is gone");
    return d->SaveFile(options);
  }
  // Without a display there is no system clipboard: the program keeps its own.
  Result<std::string> ClipboardGetText() override {
    auto server = server_.lock();
    if (!server) return std::string();
    std::lock_guard lock(server->mu);
    return server->clipboard;
  }
  Status ClipboardSetText(const std::string& text) override {
    auto server = server_.lock();
    if (!server) return Ok();
    std::lock_guard lock(server->mu);
    server->clipboard = text;
    return Ok();
  }
  // The person is at a browser already: the page opens the address in a new tab.
  Status BrowserOpenURL(const std::string& url) override {
    // The address is checked before anything reaches a page. Ok means the request was handed to
    // the session, not that the page has opened it.
    if (auto st = CheckBrowserURL(url); !st) return st;
    auto server = server_.lock();
    if (!server) return Fail("the page is gone");
    uint64_t id = 0;
    auto session = server->askingSession(&id);
    if (!session) return Fail(Errorf("cannot open the address: %w", session.error()));
    Json m = Json::object();
    m["open"] = url;
    (*session)->Send(DumpJSON(m));
    return Ok();
  }
  // Only sets the stop flag; the teardown happens on the thread in Run, so a back-end call may use
  // this and still return.
  void Quit() override {
    Trace("quit");
    if (auto server = server_.lock()) server->requestStop();
  }

 private:
  // Copies the pointer under the lock and lets go before the dialog runs. Holding mu would
  // deadlock, as askPage takes it too.
  std::shared_ptr<Dialogs> dialogs() {
    auto server = server_.lock();
    if (!server) return nullptr;
    std::lock_guard lock(server->mu);
    return server->dialogs;
  }
  std::weak_ptr<ServeTransport::Impl> server_;
};

}  // namespace

// ---------------------------------------------------------------------------

ServeTransport::ServeTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The io_context is stopped here as well, for a transport whose Run was never called. ioDone is
// set first, so that sessions destroyed from then on post nothing.
ServeTransport::~ServeTransport() {
  Stop();
  impl_->ioDone = true;
  impl_->ioc.stop();
}

// Listens before it returns, so Port and URL are valid at once; connections made before Run wait
// in the system's backlog.
Result<std::unique_ptr<ServeTransport>> ServeTransport::Start(std::shared_ptr<Backend> backend, ServeOptions options) {
  const Asset* index = FindAsset("/index.html");
  if (index == nullptr) return Fail("the program carries no page (index.html is missing from the build)");
  auto impl = std::make_shared<Impl>();
  impl->backend = backend;
  impl->bridge = std::make_unique<Bridge>(backend);
  impl->ioThreads = std::max(1, options.ioThreads);
  // Without a token in the options, 32 random bytes make one of 64 hex digits.
  impl->token = options.token.empty() ? HexEncode(RandomBytes(32)) : options.token;
  impl->index = injectedIndex(index->data);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("failed to listen on 127.0.0.1:%d: %s", options.port, ec.message()));
  // Without the hold the cap still bounds the silent ones.
  (void)net::HoldUntilSpoken(impl->acceptor.native_handle());
  // With port 0 the system picks a free one, so the real number is read back; the Host and Origin
  // checks and the URL depend on it.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->context = std::make_shared<ServeContext>(impl);
  impl->dialogs = std::make_shared<PageDialogs>(impl);
  return std::unique_ptr<ServeTransport>(new ServeTransport(impl));
}

uint16_t ServeTransport::Port() const { return impl_->port; }
size_t ServeTransport::UnauthenticatedConnections() const { return impl_->unauthenticated.load(); }
const std::string& ServeTransport::Token() const { return impl_->token; }
size_t ServeTransport::BytesHeld() const { return impl_->bridge->Held()->Held(); }
// The token is in the fragment, which browsers keep out of the HTTP request; the page reads it
// there and offers it in the WebSocket handshake.
std::string ServeTransport::URL() const { return Sprintf("http://127.0.0.1:%d/#token=%s", impl_->port, impl_->token); }
std::shared_ptr<uicontext::Context> ServeTransport::Context() const { return impl_->context; }

void ServeTransport::SetDialogs(std::shared_ptr<Dialogs> dialogs) {
  std::lock_guard lock(impl_->mu);
  // A null pointer brings back the page's own dialogs. A dialog already running keeps the object
  // it started with, as dialogs() handed out a shared pointer.
  impl_->dialogs = dialogs ? std::move(dialogs) : std::make_shared<PageDialogs>(impl_);
}

void ServeTransport::Stop() { impl_->requestStop(); }

int ServeTransport::Run() {
  auto impl = impl_;
  // Posted before the io threads start, because run() returns at once when the io_context has no
  // work.
  asio::post(impl->acceptStrand, [raw = impl.get()] { raw->accept(); });
  std::vector<std::thread> io;
  for (int i = 0; i < impl->ioThreads; ++i) io.emplace_back([impl] { impl->ioc.run(); });

  std::atomic<bool> startupFailed{false};
  // Start-up has its own thread, so pages can connect while it runs. startupFailed is captured by
  // reference, which holds because the thread is joined before Run returns.
  std::thread startup([impl, &startupFailed] {
    // A failing start-up logs its own fatal line.
    auto st = impl->backend->Startup(impl->context);
    // Set on success and on failure alike, since page-loaded threads wait on it; the value tells
    // them whether to run the hook.
    impl->started->Set(static_cast<bool>(st));
    if (!st) {
      startupFailed = true;
      impl->requestStop();
      return;
    }
    Trace("startup-done");
  });

  {
    std::unique_lock lock(impl->mu);
    impl->stopCv.wait(lock, [&] { return impl->stopRequested; });
  }
  // A stop asked for during start-up waits here for it to end, so Shutdown never overlaps Startup.
  startup.join();

  // No new calls; the pages go; then the back end shuts down with nothing left to serve.
  impl->bridge->Refuse();
  // The acceptor and the timer belong to the accept strand, so they are closed there and not from
  // this thread.
  asio::post(impl->acceptStrand, [raw = impl.get()] {
    beast::error_code ec;
    raw->acceptor.close(ec);
    raw->acceptRetry.cancel();
  });
  for (auto& s : impl->liveSessions()) s->Close();
  {
    // Answered before Shutdown, so back-end calls blocked in askPage can return. No new entries
    // can follow, as the stop flag is already set.
    std::vector<std::shared_ptr<std::promise<Result<Json>>>> orphaned;
    {
      std::lock_guard lock(impl->mu);
      for (auto& [id, d] : impl->dialogsPending) orphaned.push_back(d.answer);
      impl->dialogsPending.clear();
    }
    for (auto& p : orphaned) p->set_value(Fail("the program is shutting down"));
  }
  impl->backend->Shutdown();
  Trace("shutdown-done");
  impl->bridge->Stop();
  // Set before the stop, so that an HttpSession destroyed from here on does not post to an
  // io_context that runs no more handlers.
  impl->ioDone = true;
  impl->ioc.stop();
  for (auto& t : io) t.join();
  return startupFailed ? 1 : 0;
}

}  // namespace tq::desktop
