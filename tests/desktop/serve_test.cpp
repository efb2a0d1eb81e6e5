/*
 * Runs a real serve transport on a loopback port and talks to it over plain HTTP and WebSocket
 * clients, checking access control, calls, events, dialogs, connection limits, outbox limits and
 * start-up order. The fixture starts the transport on a stub back end and drives it from a second
 * thread, while the test body plays the browser with blocking reads. A test usually opens a page,
 * waits for the hello message, sends JSON text and reads on until the reply with its id appears.
 * Messages passed over on the way are lost, so waits must follow the order in which the server
 * sends. Server state seen from the test thread changes on other threads, hence the polling, locks
 * and joins.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "desktop/bridge.hpp"
#include "desktop/serve.hpp"
#include "desktop/stub_backend.hpp"
#include "support/deadline.hpp"
#include "support/fakeui.hpp"

namespace tq::desktop {
namespace {

// Used for the hand-built upgrade requests; the page helpers spell the same path out as a literal,
// so a change of path has to be made in both places.
constexpr std::string_view kSocketPathForTests = "/__quorl/ws";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Answers at once from a fixed value instead of asking a page, and records what was asked. The
// calls can come from another thread than the test body, so `titles` is read and written under
// `mu`.
class ScriptedDialogs final : public Dialogs {
 public:
  Result<std::string> OpenFile(const uicontext::OpenDialogOptions& o) override {
    std::lock_guard lock(mu);
    titles.push_back(o.title);
    return answer;
  }
  Result<std::string> SaveFile(const uicontext::SaveDialogOptions& o) override {
    std::lock_guard lock(mu);
    // The title and the proposed name go into one entry joined by a bar, so "Export" with "a.txt"
    // is recorded as "Export|a.txt".
    titles.push_back(o.title + "|" + o.defaultFilename);
    return std::string();
  }
  Result<bool> Confirm(const std::string&, const std::string&) override { return true; }
  std::mutex mu;
  std::vector<std::string> titles;
  std::string answer = "/tmp/picked.quorl";
};

// One transport per test. Start comes first because the port and the token are read from the
// started transport, and both the origin and the host strings are built from that port.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = std::make_shared<StubBackend>();
    auto t = ServeTransport::Start(backend);
    ASSERT_TRUE(t) << t.error().Text();
    transport = std::move(*t);
    // Run blocks until the transport ends, so it needs its own thread. It writes `status` there,
    // which makes the value readable only after `runner` has been joined.
    runner = std::thread([this] { status = transport->Run(); });
    origin = Sprintf("http://127.0.0.1:%d", transport->Port());
    host = Sprintf("127.0.0.1:%d", transport->Port());
  }
  void TearDown() override {
    // Stop has to come before the join, which would otherwise wait for a Run that nobody ends.
    // Both checks matter: a failed Start leaves no transport, and a test that ended the run itself
    // has already joined the thread.
    if (transport) transport->Stop();
    if (runner.joinable()) runner.join();
  }

  // `pause` is how long the client keeps quiet between its connect and its request.
  http::response<http::string_body> get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                                        std::string hostHeader = {},
                                        std::chrono::milliseconds pause = std::chrono::milliseconds{0}) {
    // Each request uses a fresh connection that closes on return, so no state carries over between
    // two calls. A connection that ends before a full response makes the read throw, which fails
    // the test.
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(tq::testsupport::kDeadline);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), transport->Port()));
    std::this_thread::sleep_for(pause);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    // An empty `hostHeader` selects the correct host, so this helper cannot send an empty Host.
    // The extra headers are set afterwards and replace one of the same name.
    req.set(http::field::host, hostHeader.empty() ? host : hostHeader);
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // Offers two subprotocols in one header: the plain name, which the server may select, and a
  // second one that carries the token.
  std::string protocols() const { return "quorl, quorl.token." + transport->Token(); }

  // One WebSocket client with its own io_context, which is declared before the stream because the
  // stream is built on it and must be destroyed first. Destroying a page drops the connection
  // without a closing handshake.
  struct Page {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buf;
    std::string protocol;
    Json read() {
      beast::get_lowest_layer(ws).expires_after(tq::testsupport::kDeadline);
      // A WebSocket read appends to the buffer. Without this, a second message would be parsed as
      // {"id":1}{"id":2}, which is not one JSON value.
      buf.consume(buf.size());
      ws.read(buf);
      return Json::parse(beast::buffers_to_string(buf.data()));
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    // Reads until a message that matches, skipping others.
    Json readUntil(const std::function<bool(const Json&)>& match) {
      // Gives up after 50 messages that do not match, then records a failure and returns an empty
      // value without ending the test. Silence is not counted here: a read that times out throws.
      for (int i = 0; i < 50; ++i) {
        Json m = read();
        if (match(m)) return m;
      }
      ADD_FAILURE() << "no matching message";
      return {};
    }
  };

  // Connects, offers the subprotocols and completes the handshake. A refusal surfaces as
  // boost::system::system_error from the throwing handshake call, which the negative checks rely
  // on.
  std::unique_ptr<Page> openPage(const std::string& originHeader, std::string offered = {}) {
    auto p = std::make_unique<Page>();
    beast::get_lowest_layer(p->ws).expires_after(tq::testsupport::kDeadline);
    beast::get_lowest_layer(p->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), transport->Port()));
    // An empty offer means the valid one, so the case of no subprotocol at all has to be tested
    // with a hand-built upgrade request.
    if (offered.empty()) offered = protocols();
    // The decorator runs during the handshake and adds what a browser would send by itself; the
    // strings are captured by value so that it owns them.
    p->ws.set_option(websocket::stream_base::decorator([originHeader, offered](websocket::request_type& req) {
      req.set(http::field::origin, originHeader);
      req.set(http::field::sec_websocket_protocol, offered);
    }));
    websocket::response_type res;
    p->ws.handshake(res, host, "/__quorl/ws");
    // The subprotocol the server selected, kept so that a test can check that the token one was
    // not sent back.
    p->protocol = std::string(res[http::field::sec_websocket_protocol]);
    // Synchronous reads ignore the stream's expiry: bound them at the socket.
    timeval tv{10, 0};
    ::setsockopt(beast::get_lowest_layer(p->ws).socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return p;
  }

  std::shared_ptr<StubBackend> backend;
  std::unique_ptr<ServeTransport> transport;
  std::thread runner;
  // Starts at -1 so that a run that never returned cannot pass for one that returned 0.
  int status = -1;
  std::string origin, host;
};

TEST_F(ServeTest, TokenHostAndOriginAreChecked) {
  // The token sits in the URL fragment, which a browser keeps to itself and does not put into the
  // HTTP request.
  EXPECT_EQ(transport->URL(), Sprintf("http://127.0.0.1:%d/#token=%s", transport->Port(), transport->Token()));

  // The page's files need no token, and nothing ever sets a cookie.
  for (const char* target : {"/", "/?token=whatever", "/src/js/app.js"}) {
    auto res = get(target, {});
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(res.count(http::field::set_cookie), 0u) << target;
  }
  auto index = get("/", {});
  EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(index.body().find("<script src=\"/src/js/shell/runtime.js\"></script>"), std::string::npos);
  EXPECT_EQ(index["X-Content-Type-Options"], "nosniff");
  // The index is served to a client that has shown no token, so a token in its body would be given
  // out to whoever fetches it.
  EXPECT_EQ(index.body().find(transport->Token()), std::string::npos);

  EXPECT_EQ(get("/", {}, "evil.example:80").result(), http::status::forbidden);
  // The right address with the port off by one is refused too: the Host check covers the port as
  // well as the name.
  EXPECT_EQ(get("/", {}, Sprintf("127.0.0.1:%d", transport->Port() + 1)).result(), http::status::forbidden);
  EXPECT_EQ(get("/", {{"Origin", "http://evil.example"}}).result(), http::status::forbidden);
  EXPECT_EQ(get("/", {{"Origin", "quorl://app"}}).result(), http::status::forbidden);
  // For files an Origin may be missing, as in the requests above, but one that is present has to
  // match. The WebSocket is stricter and also refuses a missing one.
  EXPECT_EQ(get("/", {{"Origin", origin}}).result(), http::status::ok);
  EXPECT_EQ(get("/missing.js", {}).result(), http::status::not_found);
  // The client sends the target exactly as written, whereas a browser would resolve the ".."
  // first, so the server itself has to handle the dots.
  EXPECT_EQ(get("/src/../index.html", {}).result(), http::status::not_found);

  // The WebSocket needs the token as a subprotocol, from this origin; a cookie is no credential.
  auto upgrade = [&](std::vector<std::pair<std::string, std::string>> headers) {
    // These four headers turn an ordinary GET into an upgrade request. Going through `get` keeps
    // the status of a refusal readable, where the WebSocket client would just throw.
    headers.push_back({"Upgrade", "websocket"});
    headers.push_back({"Connection", "Upgrade"});
    headers.push_back({"Sec-WebSocket-Version", "13"});
    headers.push_back({"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="});
    return get(std::string(kSocketPathForTests), headers).result();
  };
  // As long as the real token, so a check that compared lengths alone would not pass this test.
  const std::string wrong = "quorl, quorl.token." + std::string(transport->Token().size(), '0');
  EXPECT_EQ(upgrade({{"Origin", origin}}), http::status::unauthorized);
  EXPECT_EQ(upgrade({{"Origin", origin}, {"Sec-WebSocket-Protocol", wrong}}), http::status::unauthorized);
  EXPECT_EQ(upgrade({{"Origin", origin}, {"Sec-WebSocket-Protocol", "quorl"}}), http::status::unauthorized);
  EXPECT_EQ(upgrade({{"Origin", origin}, {"Cookie", "tq_token=" + transport->Token()}}), http::status::unauthorized);
  // The real token without its first character: a partial match has to be refused like no match.
  EXPECT_EQ(upgrade({{"Origin", origin}, {"Sec-WebSocket-Protocol", "quorl.token." + transport->Token().substr(1)}}),
            http::status::unauthorized);
  // A valid token does not make up for a foreign origin, and the status tells the cases apart: 403
  // for the origin, 401 for the token.
  EXPECT_EQ(upgrade({{"Origin", "http://evil.example"}, {"Sec-WebSocket-Protocol", protocols()}}),
            http::status::forbidden);
  EXPECT_EQ(upgrade({{"Sec-WebSocket-Protocol", protocols()}}), http::status::forbidden);
  EXPECT_EQ(upgrade({{"Origin", origin}, {"Sec-WebSocket-Protocol", protocols()}}), http::status::switching_protocols);

  EXPECT_THROW(openPage("http://evil.example"), boost::system::system_error);
  EXPECT_THROW(openPage(origin, wrong), boost::system::system_error);
  auto page = openPage(origin);
  EXPECT_EQ(page->protocol, "quorl") << "the token is never echoed";
}

TEST_F(ServeTest, CallsEventsAndDialogsOverTheSocket) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  // Installed before the page opens, so that the later SelectFile call is answered by the script
  // and not by a dialog message to the page.
  transport->SetDialogs(dialogs);
  auto page = openPage(origin);
  Json hello = page->readUntil([](const Json& m) { return m.contains("hello"); });
  auto methods = hello["hello"]["methods"].get<std::vector<std::string>>();
  // The hello message lists what a page may call. Life-cycle methods of the back end must stay off
  // that list, which the loop below checks by name.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "ListProfiles"), methods.end());
  for (const char* life : {"SetContext", "SetEventSink", "RegisterSecretResponseListener", "Shutdown"})
    EXPECT_EQ(std::find(methods.begin(), methods.end(), life), methods.end()) << life;

  // Once the page has loaded, the page-loaded hook runs: its event reaches the page.
  page->send(R"({"loaded":true})");
  page->readUntil([](const Json& m) { return m.value("event", "") == "backend:ready"; });

  page->send(R"({"id":1,"method":"Echo","args":["pässword",{"k":[1,2]}]})");
  // Messages without an id, such as events, yield the default -1 and are skipped, so ids used by
  // the tests must not be -1.
  Json echo = page->readUntil([](const Json& m) { return m.value("id", -1) == 1; });
  EXPECT_EQ(echo["result"], Json::parse(R"(["pässword",{"k":[1,2]}])"));

  page->send(R"({"id":2,"method":"SelectFile","args":["Pick one","*.quorl"]})");
  Json picked = page->readUntil([](const Json& m) { return m.value("id", -1) == 2; });
  EXPECT_EQ(picked["result"], "/tmp/picked.quorl");
  {
    // The reply has already arrived, so the title has been recorded; the lock makes the read of
    // the vector orderly across threads.
    std::lock_guard lock(dialogs->mu);
    EXPECT_EQ(dialogs->titles, std::vector<std::string>{"Pick one"});
  }

  // Page -> back end event.
  std::promise<Json> got;
  auto ctx = transport->Context();
  // The handler runs outside the test thread and hands its value over through the promise. A
  // promise takes one value, so the event may be sent once while this subscription lives.
  auto stop = ctx->On("session:hostkey:response", [&](const std::vector<Json>& items) { got.set_value(items.at(0)); });
  page->send(R"({"event":"session:hostkey:response","data":{"requestID":"r1","accepted":true}})");
  // Taking the future after the send is fine, because the promise keeps a value that was set
  // earlier.
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  EXPECT_EQ(f.get()["requestID"], "r1");
  // Unsubscribes while `got` still exists, since the handler holds it by reference.
  stop();

  // Back end -> page event.
  ctx->Emit("session:data", Json{{"sessionID", "s1"}, {"data", "aGk="}});
  Json ev = page->readUntil([](const Json& m) { return m.value("event", "") == "session:data"; });
  EXPECT_EQ(ev["data"]["sessionID"], "s1");

  // A file URL is turned down by the return value, whereas an https one is passed to the page as
  // an "open" message for the browser to act on.
  EXPECT_FALSE(ctx->BrowserOpenURL("file:///etc/passwd"));
  ASSERT_TRUE(ctx->BrowserOpenURL("https://example.com/docs"));
  Json open = page->readUntil([](const Json& m) { return m.contains("open"); });
  EXPECT_EQ(open["open"], "https://example.com/docs");

  ASSERT_TRUE(ctx->ClipboardSetText("copied"));
  EXPECT_EQ(ctx->ClipboardGetText().value(), "copied");
}

// No dialogs are installed here, so a call travels in four steps: the page calls, the server sends
// a dialog message, the page answers it, and the call returns that answer.
TEST_F(ServeTest, TheDefaultDialogsAskThePage) {
  auto page = openPage(origin);
  page->readUntil([](const Json& m) { return m.contains("hello"); });
  page->send(R"({"id":1,"method":"SaveFile","args":["Export Profiles","profiles.quorl"]})");
  Json ask = page->readUntil([](const Json& m) { return m.contains("dialog"); });
  EXPECT_EQ(ask["dialog"]["kind"], "save");
  EXPECT_EQ(ask["dialog"]["title"], "Export Profiles");
  EXPECT_EQ(ask["dialog"]["defaultPath"], "profiles.quorl");
  // The answer quotes the id of the dialog, which the server assigned, not the id of the call. The
  // result then comes back under the call's own id.
  page->send(Sprintf(R"({"dialog":%d,"answer":"/tmp/out.quorl"})", ask["dialog"]["id"].get<int64_t>()));
  Json r = page->readUntil([](const Json& m) { return m.value("id", -1) == 1; });
  EXPECT_EQ(r["result"], "/tmp/out.quorl");

  // A page that goes away fails its open dialog instead of leaving the call hanging.
  page->send(R"({"id":2,"method":"SelectFile","args":["Open",""]})");
  page->readUntil([](const Json& m) { return m.contains("dialog"); });
  // Opened before the first page is dropped, so that one page stays connected throughout.
  auto second = openPage(origin);
  second->readUntil([](const Json& m) { return m.contains("hello"); });
  beast::get_lowest_layer(page->ws).socket().close();
  // The call was made by the first page, so its answer is lost with it; the
  // back end still ends the dialog: a new dialog goes to the page still here.
  second->send(R"({"id":3,"method":"SelectFile","args":["Again",""]})");
  Json again = second->readUntil([](const Json& m) { return m.contains("dialog"); });
  EXPECT_EQ(again["dialog"]["title"], "Again");
  // An empty answer stands for a cancelled dialog: the call still succeeds and returns an empty
  // string.
  second->send(Sprintf(R"({"dialog":%d,"answer":""})", again["dialog"]["id"].get<int64_t>()));
  Json cancelled = second->readUntil([](const Json& m) { return m.value("id", -1) == 3; });
  EXPECT_EQ(cancelled["result"], "");
}

TEST_F(ServeTest, ASaveIntoAnExistingFileAsksAndABareNameLiesInTheProposedFolder) {
  // mkdtemp replaces the trailing X characters in place, so the template has to be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/tq-serve-save-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(WriteFileAtomic(dir + "/taken.txt", "mine", 0600));
  auto page = openPage(origin);
  page->readUntil([](const Json& m) { return m.contains("hello"); });
  // Takes the answer as raw JSON text, because a path has to arrive as a quoted string and a
  // confirmation as a bare true or false.
  auto answer = [&](const Json& ask, const std::string& json) {
    page->send(Sprintf(R"({"dialog":%d,"answer":%s})", ask["dialog"]["id"].get<int64_t>(), json));
  };
  auto next = [&] { return page->readUntil([](const Json& m) { return m.contains("dialog"); }); };
  Json req = Json::object();
  req["id"] = 1;
  req["method"] = "SaveFile";
  // The third argument is the proposed folder. With /tmp/d as the folder the dialog must propose
  // /tmp/d/taken.txt, and a bare answer is later resolved against the same folder.
  req["args"] = Json::array({"Save File", "taken.txt", dir});
  page->send(DumpJSON(req));
  Json ask = next();
  EXPECT_EQ(ask["dialog"]["defaultPath"], dir + "/taken.txt");
  answer(ask, R"("taken.txt")");
  Json confirm = next();
  EXPECT_EQ(confirm["dialog"]["kind"], "confirm");
  EXPECT_EQ(confirm["dialog"]["title"], "Replace File");
  EXPECT_EQ(confirm["dialog"]["message"], Sprintf("%q already exists. Replace it?", dir + "/taken.txt"));
  answer(confirm, "false");
  // "No" asks for the path again; a bare new name lands in the proposed folder.
  Json again = next();
  EXPECT_EQ(again["dialog"]["kind"], "save");
  EXPECT_EQ(again["dialog"]["defaultPath"], dir + "/taken.txt");
  // This name does not exist in the folder, so no confirmation follows and the next message of
  // interest is the result of the call.
  answer(again, R"("fresh.txt")");
  Json r = page->readUntil([](const Json& m) { return m.value("id", -1) == 1; });
  EXPECT_EQ(r["result"], dir + "/fresh.txt");
  // "Yes" takes the existing file.
  req["id"] = 2;
  page->send(DumpJSON(req));
  // Two dialogs in a row under one call: the path first, then the confirmation, each answered by
  // the id it came with.
  answer(next(), R"("taken.txt")");
  answer(next(), "true");
  Json yes = page->readUntil([](const Json& m) { return m.value("id", -1) == 2; });
  EXPECT_EQ(yes["result"], dir + "/taken.txt");
  std::filesystem::remove_all(dir);
}

// The asking page is deliberately the one opened first, so sending dialogs to the newest page
// would fail the test.
TEST_F(ServeTest, ADialogGoesToThePageThatAskedForIt) {
  auto first = openPage(origin);
  first->readUntil([](const Json& m) { return m.contains("hello"); });
  auto last = openPage(origin);
  last->readUntil([](const Json& m) { return m.contains("hello"); });
  first->send(R"({"id":1,"method":"SelectFile","args":["Mine",""]})");
  Json ask = first->readUntil([](const Json& m) { return m.contains("dialog"); });
  EXPECT_EQ(ask["dialog"]["title"], "Mine");
  first->send(Sprintf(R"({"dialog":%d,"answer":"/tmp/mine"})", ask["dialog"]["id"].get<int64_t>()));
  EXPECT_EQ(first->readUntil([](const Json& m) { return m.value("id", -1) == 1; })["result"], "/tmp/mine");
  // The other page saw nothing of it.
  last->send(R"({"id":2,"method":"Echo","args":[]})");
  // The check sits inside the matcher so that it sees the skipped messages too. The Echo reply
  // marks the end: a dialog wrongly sent here earlier would be read before it.
  last->readUntil([](const Json& m) {
    EXPECT_FALSE(m.contains("dialog")) << m.dump();
    return m.value("id", -1) == 2;
  });
}

TEST_F(ServeTest, ConnectionsWithoutTheTokenAreFewAndEnd) {
  auto page = openPage(origin);
  // Having shown the token, this page does not count towards the limit that the flood below fills.
  page->readUntil([](const Json& m) { return m.contains("hello"); });

  // A flood of connections that never send a request.
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> flood;
  // Forty more than the limit, so the server has to close some of them to make room instead of
  // merely filling up.
  for (size_t i = 0; i < kMaxUnauthenticated + 40; ++i) {
    auto sock = std::make_unique<tcp::socket>(ioc);
    sock->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), transport->Port()));
    timeval tv{60, 0};
    ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    flood.push_back(std::move(sock));
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t seen = 0;
  while ((seen = transport->UnauthenticatedConnections()) < kMaxUnauthenticated &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The value that ended the wait: while the flood still comes in, the count
  // dips by one each time the oldest is closed to make room for a newcomer.
  EXPECT_EQ(seen, kMaxUnauthenticated);

  // The page that showed the token is still served meanwhile.
  page->send(R"({"id":1,"method":"Echo","args":["still here"]})");
  EXPECT_EQ(page->readUntil([](const Json& m) { return m.value("id", -1) == 1; })["result"][0], "still here");
  EXPECT_LE(transport->UnauthenticatedConnections(), kMaxUnauthenticated);

  // Each one that shows nothing is closed by the server, those over the cap included.
  for (auto& sock : flood) {
    char b;
    boost::system::error_code ec;
    // The sockets never sent a byte, so the server's close arrives as a clean end of stream. If
    // the server kept one open, the receive timeout would end the read with a different error.
    sock->read_some(asio::buffer(&b, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  // And the page's files are served again.
  EXPECT_EQ(get("/", {}).result(), http::status::ok);
}

// Sockets that connect to a port and say nothing; each one the server closes
// connects again at once, on a thread of its own.
class ReconnectingFlood {
 public:
  // The thread starts after the list is filled. From then on it alone touches `fds_`, until the
  // destructor has joined it.
  ReconnectingFlood(uint16_t port, size_t n) : port_(port) {
    for (size_t i = 0; i < n; ++i) fds_.push_back(pollfd{open(), POLLIN, 0});
    thread_ = std::thread([this] { run(); });
  }
  ~ReconnectingFlood() {
    // The loop looks at the flag after a poll of at most 50 ms, so the join is short. The sockets
    // are closed after it because the thread may still be replacing them.
    stop_ = true;
    thread_.join();
    for (auto& p : fds_)
      if (p.fd >= 0) ::close(p.fd);
  }
  size_t Reconnects() const { return reconnects_; }

 private:
  // Non-blocking, so a connect usually returns while still in progress; a failure shows up later
  // through poll. If no descriptor can be had, the slot holds -1, which poll ignores.
  int open() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void run() {
    while (!stop_) {
      if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
      for (auto& p : fds_) {
        if (p.revents == 0) continue;
        char b[64];
        // A receive of 0 means that the server closed the connection. Errors and hang-ups count
        // the same, and in either case the slot gets a new connection in place.
        if ((p.revents & (POLLERR | POLLHUP)) || ::recv(p.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          p.fd = open();
          ++reconnects_;
        }
        p.revents = 0;
      }
    }
  }
  uint16_t port_;
  std::vector<pollfd> fds_;
  // Both atomics are shared with the test thread: it sets the stop flag, and it reads the count
  // while the flood thread raises it.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reconnects_{0};
  std::thread thread_;
};

TEST_F(ServeTest, AReconnectingFloodWithoutTheTokenKeepsNoPageOut) {
  ReconnectingFlood flood(transport->Port(), 3000);
  // The flood in full swing: the server is closing its sockets and they come back.
  auto deadline = std::chrono::steady_clock::now() + tq::testsupport::kDeadline;
  while (flood.Reconnects() < 3000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // With 3000 sockets this many reconnects equal one per socket on average, so the pages below
  // meet a flood that is already turning over.
  ASSERT_GE(flood.Reconnects(), 3000u) << "the server closed too few of the idle sockets";

  // Meanwhile a page loads and opens its socket, again and again.
  for (int round = 0; round < 3; ++round) {
    auto res = get("/", {});
    EXPECT_EQ(res.result(), http::status::ok) << "round " << round;
    EXPECT_NE(res.body().find("<head>"), std::string::npos) << "round " << round;
    // A browser may connect some time before it sends its request (a busy
    // one, or one connecting ahead of need); meanwhile the flood goes on.
    EXPECT_EQ(get("/", {}, {}, 500ms).result(), http::status::ok) << "round " << round;
    auto page = openPage(origin);
    EXPECT_EQ(page->protocol, "quorl") << "round " << round;
    page->readUntil([](const Json& m) { return m.contains("hello"); });
    page->send(R"({"id":7,"method":"Echo","args":["through"]})");
    EXPECT_EQ(page->readUntil([](const Json& m) { return m.value("id", -1) == 7; })["result"][0], "through");
    // The limit has to hold during the reconnects too, not just when connections sit still.
    EXPECT_LE(transport->UnauthenticatedConnections(), kMaxUnauthenticated);
  }
}

TEST_F(ServeTest, QuitRunsShutdownAndEndsTheRun) {
  auto page = openPage(origin);
  page->readUntil([](const Json& m) { return m.contains("hello"); });
  transport->Context()->Quit();
  // Returns only once Run has, which also makes `status` readable here. TearDown then finds the
  // thread no longer joinable and skips its own join.
  runner.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(backend->ShutdownRan());
}

TEST_F(ServeTest, APageThatStopsReadingIsBoundedAndToldWhatItMissed) {
  auto page = openPage(origin);
  page->readUntil([](const Json& m) { return m.contains("hello"); });
  auto other = openPage(origin);
  other->readUntil([](const Json& m) { return m.contains("hello"); });
  auto ctx = transport->Context();

  // Both pages get every event; `page` reads none of them meanwhile, far more
  // than its socket and its outbox together hold.
  const std::string block(2000, 'x');
  // 60,000 blocks of 2,000 characters make 120,000,000 bytes per page before any JSON around them.
  constexpr int kEvents = 60000;
  size_t most = 0;
  for (int i = 0; i < kEvents; ++i) {
    ctx->Emit("session:raw:data", Json{{"sessionID", "s1"}, {"data", block}, {"n", i}});
    // Sampled after each event, so `most` catches a peak that a single look at the end could miss.
    most = std::max(most, transport->BytesHeld());
  }
  // Two pages' outboxes, and one event over each.
  EXPECT_LE(most, 2 * (kMaxPageOutboxBytes + 2100));

  // Read now: every event arrives or is counted in a notice, in order.
  int64_t received = 0, dropped = 0, last = -1;
  // Ends when the two counts together reach the number sent, for example 10,000 received and
  // 50,000 reported dropped. An event lost without a notice would leave the loop waiting until a
  // read times out.
  while (received + dropped < kEvents) {
    Json m = page->read();
    if (m.contains("dropped")) {
      dropped += m["dropped"].value("events", int64_t(0));
    } else if (m.value("event", "") == "session:raw:data") {
      // Numbers must rise but may jump, since dropped events leave gaps: 41 may be followed by 97,
      // never by 41 or 40.
      ASSERT_GT(m["data"]["n"].get<int64_t>(), last);
      last = m["data"]["n"].get<int64_t>();
      ++received;
    }
  }
  EXPECT_EQ(received + dropped, kEvents);
  // Without a drop the limit would not have been reached and the checks above would prove little.
  EXPECT_GT(dropped, 0);

  // A page that goes gives back all it held.
  page.reset();
  other.reset();
  ASSERT_TRUE(tq::testsupport::Eventually([&] { return transport->BytesHeld() == 0; }))
      << transport->BytesHeld() << " bytes still held";
}

// A back end whose start-up waits until the test lets it end, and that
// subscribes to the page's events only then, as the application does.
class SlowStart final : public Backend {
 public:
  Result<Json> Call(std::string_view, const Json&) override {
    std::unique_lock lock(mu);
    // A call that arrives during start-up waits here, and `ctx` is not touched before `started` is
    // set, because Startup assigns it first under the same mutex.
    cv.wait(lock, [&] { return started; });
    // What a session opened now would be paced by.
    return Json(ctx->PageAcknowledges());
  }
  std::vector<std::string> Methods() const override { return {"OpenSession"}; }
  std::vector<std::string> PacedEvents() const override { return {"session:raw:data", "session:debug"}; }
  Status Startup(std::shared_ptr<uicontext::Context> c) override {
    std::unique_lock lock(mu);
    // Waiting releases the mutex, so Release and the test can take it while start-up is held back.
    cv.wait(lock, [&] { return release; });
    ctx = std::move(c);
    unsubscribe = ctx->On("session:event:ack", [](const std::vector<Json>&) {});
    started = true;
    cv.notify_all();
    return Ok();
  }
  void DomReady() override {}
  void Shutdown() override {
    // Empty if Startup never got as far as subscribing.
    if (unsubscribe) unsubscribe();
  }
  void EmitOpenAbout() override {}
  void RequestQuit() override {}
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    // Startup and Call can wait on the same condition variable. Waking just one might pick Call,
    // whose condition is still false, and leave Startup asleep.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool started = false;
  std::shared_ptr<uicontext::Context> ctx;
  uicontext::Unsubscribe unsubscribe;
};

// Checks an ordering between threads, which one lucky run could satisfy by chance, so it is
// repeated with a fresh transport 50 times.
TEST_F(ServeTest, APageThatAcknowledgesIsKnownBeforeStartUpEnds) {
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(Sprintf("run %d", run));
    auto slow = std::make_shared<SlowStart>();
    auto t = ServeTransport::Start(slow);
    ASSERT_TRUE(t) << t.error().Text();
    auto served = std::move(*t);
    std::thread running([&] { served->Run(); });
    {
      // Lives in an inner block, so the page is disconnected before its transport is stopped.
      Page p;
      beast::get_lowest_layer(p.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), served->Port()));
      const std::string o = Sprintf("http://127.0.0.1:%d", served->Port());
      const std::string offered = "quorl, quorl.token." + served->Token();
      p.ws.set_option(websocket::stream_base::decorator([o, offered](websocket::request_type& req) {
        req.set(http::field::origin, o);
        req.set(http::field::sec_websocket_protocol, offered);
      }));
      p.ws.handshake(Sprintf("127.0.0.1:%d", served->Port()), "/__quorl/ws");
      Json hello = p.readUntil([](const Json& m) { return m.contains("hello"); });
      // The back end names these two in the opposite order; the hello message is expected to list
      // them sorted.
      EXPECT_EQ(hello["hello"]["paced"], Json::parse(R"(["session:debug","session:raw:data"])"));
      // The handshake and the first call go while start-up still runs.
      p.send(R"({"hello":{"acks":true}})");
      p.send(R"({"id":1,"method":"OpenSession","args":[]})");
      // The acknowledgement has to be registered while Startup is still blocked, which the check
      // of `started` just below confirms.
      ASSERT_TRUE(tq::testsupport::Eventually([&] { return served->Context()->PageAcknowledges(); }));
      {
        std::lock_guard lock(slow->mu);
        EXPECT_FALSE(slow->started);
      }
      // Start-up can finish now, and the call held since before it gets its answer: true, because
      // the page's acknowledgement was already known.
      slow->Release();
      Json answer = p.readUntil([](const Json& m) { return m.value("id", -1) == 1; });
      EXPECT_EQ(answer["result"], true) << answer.dump();
    }
    // Stop ends Run, and the join has to finish before `served` goes out of scope, since the
    // thread uses it by reference.
    served->Stop();
    running.join();
  }
}

}  // namespace
}  // namespace tq::desktop
