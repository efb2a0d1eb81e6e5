// The relay against real Xvnc and scripted TCP peers, with a Beast
// WebSocket client in the page's place.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "support/streampeer/script_server.hpp"
#include "support/vnc/xvnc.hpp"
#include "tcpconn/conn.hpp"
#include "vncclient/client.hpp"
#include "ws_client.hpp"
#include "support/deadline.hpp"

namespace tq::vncclient {
namespace {

using testsupport::ScriptServer;
using vnctest::ParseWSURL;
using vnctest::WSClient;

constexpr std::string_view kGreeting = "RFB 003.008\n";

Config Direct(int port) {
  Config c;
  c.VNCHost = "127.0.0.1";
  c.VNCPort = port;
  return c;
}

// Reads messages until n bytes have come (RFB may split or join them).
std::string ReadBytes(WSClient& ws, size_t n) {
  std::string all, msg;
  while (all.size() < n && ws.Read(msg)) all += msg;
  return all;
}

TEST(VNCRelay, CarriesTheRFBExchangeOfARealServer) {
  if (auto why = testsupport::XvncServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::XvncServer xvnc;
  ASSERT_TRUE(xvnc.Start());

  auto client = Client::NewClient(Direct(xvnc.Port()));
  EXPECT_EQ(client->WSURL(), "");
  auto url = client->Connect(Direct(xvnc.Port()));
  ASSERT_TRUE(url) << url.error().Text();
  auto target = ParseWSURL(*url);
  ASSERT_NE(target.port, 0) << *url;
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->WSURL(), *url);
  // A second Connect changes nothing.
  auto again = client->Connect(Direct(xvnc.Port()));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);

  WSClient ws;
  ASSERT_EQ(ws.Open(target.port, target.path, "quorl://app"), 101);
  std::string banner;
  bool binary = false;
  ASSERT_TRUE(ws.Read(banner, &binary));
  EXPECT_TRUE(binary);
  EXPECT_EQ(banner, "RFB 003.008\n");
  // Our answer goes through to the server, which offers its security types:
  // one type, None.
  ASSERT_TRUE(ws.Write("RFB 003.008\n"));
  EXPECT_EQ(ReadBytes(ws, 2), std::string("\x01\x01", 2));

  client->Close();
  std::string more;
  EXPECT_FALSE(ws.Read(more));  // Close ends every open WebSocket
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->WSURL(), *url);
  client->Close();

  // Every Connect gets its own token.
  auto other = Client::NewClient(Direct(xvnc.Port()));
  auto url2 = other->Connect(Direct(xvnc.Port()));
  ASSERT_TRUE(url2);
  EXPECT_NE(ParseWSURL(*url2).path, target.path);
}

// Connect waits for the server's greeting: the scripted server accepts and
// greets on a thread of its own meanwhile.
Result<std::string> ConnectGreeted(Client& client, const Config& c, ScriptServer& server,
                                   std::string_view greeting = kGreeting) {
  std::thread peer([&] {
    if (server.Accept()) server.Send(greeting);
  });
  auto url = client.Connect(c);
  peer.join();
  return url;
}

struct Relayed {
  explicit Relayed(Config extra = {}) {
    Config c = std::move(extra);
    c.VNCHost = "127.0.0.1";
    c.VNCPort = server.Port();
    client = Client::NewClient(c);
    auto url = ConnectGreeted(*client, c, server);
    EXPECT_TRUE(url) << (url ? "" : url.error().Text());
    if (url) target = ParseWSURL(*url);
  }
  ~Relayed() { client->Close(); }
  // The greeting read at connect reaches the first WebSocket first.
  void TakeGreeting(WSClient& ws) {
    std::string msg;
    ASSERT_TRUE(ws.Read(msg));
    EXPECT_EQ(msg, kGreeting);
  }
  ScriptServer server;
  std::shared_ptr<Client> client;
  vnctest::Target target;
};

TEST(VNCRelay, PathAndOriginAreCheckedBeforeTheUpgrade) {
  Relayed r;
  struct Case {
    std::string path, origin;
    int status;
  } cases[] = {
      {r.target.path, "", 101},
      {r.target.path, "quorl://app", 101},
      {r.target.path, "http://localhost:8080", 101},
      {r.target.path, "https://127.0.0.1", 101},
      {r.target.path, "http://[::1]:5173", 101},
      {r.target.path, "http://example.com", 403},
      {r.target.path, "file://", 403},
      {r.target.path, "null", 403},
      {"/", "quorl://app", 404},
      {r.target.path + "x", "quorl://app", 404},
      {"/" + std::string(32, '0'), "quorl://app", 404},
  };
  for (const auto& c : cases) {
    WSClient ws;
    EXPECT_EQ(OpenWhenFree(ws, r.target.port, c.path, c.origin), c.status) << c.path << " " << c.origin;
  }
  // The right path without an upgrade is not served either.
  EXPECT_EQ(vnctest::HTTPGet(r.target.port, r.target.path), 400);
  EXPECT_EQ(vnctest::HTTPGet(r.target.port, "/other"), 404);

  // The shell's own list replaces the default.
  Config own;
  own.PageOrigins = std::vector<std::string>{"tqapp://main"};
  Relayed r2(own);
  WSClient a, b;
  EXPECT_EQ(a.Open(r2.target.port, r2.target.path, "tqapp://main"), 101);
  EXPECT_EQ(b.Open(r2.target.port, r2.target.path, "quorl://app"), 403);
}

TEST(VNCRelay, OneReadOneMessageAndTheMessageLimit) {
  Relayed r;
  WSClient ws;
  ASSERT_EQ(ws.Open(r.target.port, r.target.path, ""), 101);
  r.TakeGreeting(ws);

  ASSERT_TRUE(r.server.Send("0123456789"));
  std::string msg;
  bool binary = false;
  ASSERT_TRUE(ws.Read(msg, &binary));
  EXPECT_TRUE(binary);
  EXPECT_EQ(msg, "0123456789");

  // A large burst comes as messages of at most one 64 KiB read each.
  std::string burst(300000, 'z');
  ASSERT_TRUE(r.server.Send(burst));
  size_t total = 0;
  while (total < burst.size() && ws.Read(msg)) {
    EXPECT_LE(msg.size(), kRelayBufferSize);
    total += msg.size();
  }
  EXPECT_EQ(total, burst.size());

  // Text and binary messages are both written whole.
  ASSERT_TRUE(ws.Write("text!", false));
  EXPECT_EQ(r.server.Read(5), "text!");
  std::string limit(kMaxMessageSize, 'L');
  limit.front() = 'F';
  limit.back() = 'B';
  ASSERT_TRUE(ws.Write(limit));
  EXPECT_TRUE(r.server.Read(limit.size(), tq::testsupport::kDeadline) == limit);

  std::string over(kMaxMessageSize + 1, 'O');
  (void)ws.Write(over);  // the relay may hang up while this is still going out
  EXPECT_FALSE(ws.Read(msg));
  EXPECT_EQ(r.server.Drain(std::chrono::milliseconds(200)), "");
  // The server connection outlives that bridge; a new WebSocket works.
  WSClient next;
  ASSERT_EQ(OpenWhenFree(next, r.target.port, r.target.path, ""), 101);
  ASSERT_TRUE(next.Write("after"));
  EXPECT_EQ(r.server.Read(5), "after");
}

TEST(VNCRelay, ThePageLeavingKeepsTheServerAndCloseEndsAll) {
  Relayed r;
  {
    WSClient ws;
    ASSERT_EQ(ws.Open(r.target.port, r.target.path, ""), 101);
    ASSERT_TRUE(ws.Write("hello"));
    EXPECT_EQ(r.server.Read(5), "hello");
    ws.Drop();
  }
  EXPECT_FALSE(r.server.SeesEOF(std::chrono::milliseconds(300)));

  WSClient a;
  ASSERT_EQ(OpenWhenFree(a, r.target.port, r.target.path, ""), 101);
  ASSERT_TRUE(a.Write("again"));
  EXPECT_EQ(r.server.Read(5), "again");

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    r.client->Close();
    closed = true;
  });
  closer.join();
  EXPECT_TRUE(closed);
  std::string msg;
  EXPECT_FALSE(a.Read(msg));
  EXPECT_TRUE(r.server.SeesEOF());
  WSClient late;
  EXPECT_EQ(late.Open(r.target.port, r.target.path, ""), -1);  // the listener is gone
  r.client->Close();
}

TEST(VNCRelay, AReconnectingPageLosesNoServerBytes) {
  Relayed r;
  std::string msg;
  WSClient a;
  ASSERT_EQ(OpenWhenFree(a, r.target.port, r.target.path, ""), 101);
  r.TakeGreeting(a);
  ASSERT_TRUE(r.server.Send("one"));
  ASSERT_TRUE(a.Read(msg));
  EXPECT_EQ(msg, "one");
  ASSERT_TRUE(a.Write("up1"));
  EXPECT_EQ(r.server.Read(3), "up1");
  a.Close();

  // Sent while no page is attached: held for the next WebSocket.
  ASSERT_TRUE(r.server.Send("two"));
  WSClient b;
  ASSERT_EQ(OpenWhenFree(b, r.target.port, r.target.path, ""), 101);
  ASSERT_TRUE(b.Read(msg));
  EXPECT_EQ(msg, "two");
  ASSERT_TRUE(r.server.Send("three"));
  ASSERT_TRUE(b.Read(msg));
  EXPECT_EQ(msg, "three");
  ASSERT_TRUE(b.Write("up2"));
  EXPECT_EQ(r.server.Read(3), "up2");

  // One viewer at a time: a second WebSocket while b is open is refused.
  WSClient c;
  EXPECT_EQ(c.Open(r.target.port, r.target.path, ""), 409);
  ASSERT_TRUE(r.server.Send("four"));
  ASSERT_TRUE(b.Read(msg));
  EXPECT_EQ(msg, "four");
}

TEST(VNCRelay, DirectDialFailure) {
  int port = testsupport::FreePort();
  auto c = Client::NewClient(Direct(port));
  auto url = c->Connect(Direct(port));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(),
            Sprintf("VNC connection failed: dial tcp 127.0.0.1:%d: connect: connection refused", port));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_EQ(c->WSURL(), "");
}

TEST(VNCRelay, AServerThatNeverGreetsIsTimedOutAndAWrongGreetingRefused) {
  struct Case {
    const char* what;
    std::string greeting;  // sent after accepting; "-" sends nothing, "x" closes
    std::string error;
  } cases[] = {
      {"silent", "-", "VNC connection failed: no greeting from the VNC server within 1s"},
      {"closes at once", "x", "VNC connection failed: the VNC server closed the connection before its greeting"},
      {"not VNC", "HTTP/1.1 400\r\n", "VNC connection failed: not a VNC server: its greeting is not \"RFB\""},
  };
  for (const auto& k : cases) {
    ScriptServer server;
    Config c = Direct(server.Port());
    c.ConnectTimeout = std::chrono::seconds(1);
    auto client = Client::NewClient(c);
    std::thread peer([&] {
      if (!server.Accept()) return;
      if (k.greeting == "x") server.CloseConn();
      else if (k.greeting != "-") server.Send(k.greeting);
    });
    auto url = client->Connect(c);
    peer.join();
    ASSERT_FALSE(url) << k.what;
    EXPECT_EQ(url.error().Text(), k.error) << k.what;
    EXPECT_FALSE(client->IsConnected()) << k.what;
    if (k.greeting == "-") {
      EXPECT_TRUE(server.SeesEOF()) << "the silent server's connection is closed";
    }
  }

  // A close while the server is silent ends the wait at once.
  ScriptServer server;
  Config c = Direct(server.Port());
  c.ConnectTimeout = std::chrono::seconds(3600);
  auto client = Client::NewClient(c);
  Result<std::string> got = Fail("not run");
  std::thread connecting([&] { got = client->Connect(c); });
  ASSERT_TRUE(server.Accept());
  client->Close();
  connecting.join();
  ASSERT_FALSE(got);
  // In the greeting's wait, or still in the dial's last step.
  EXPECT_TRUE(got.error().Text().starts_with("VNC connection failed: ")) << got.error().Text();
  EXPECT_TRUE(got.error().Text().ends_with("operation was canceled")) << got.error().Text();
}

// Idle connections to the relay's port: any local process can open them.
std::vector<std::shared_ptr<tcpconn::Conn>> OpenIdle(int port, size_t n) {
  std::vector<std::shared_ptr<tcpconn::Conn>> out;
  for (size_t i = 0; i < n; ++i) {
    auto c = tcpconn::Dial("127.0.0.1", port, tq::testsupport::kDeadline);
    if (!c) {
      ADD_FAILURE() << "connection " << i << ": " << c.error().Text();
      break;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

// How many of conns the other side has not closed by the deadline.
size_t StillOpen(const std::vector<std::shared_ptr<tcpconn::Conn>>& conns) {
  std::vector<pollfd> open;
  for (auto& c : conns) open.push_back(pollfd{c->Fd(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + tq::testsupport::kDeadline;
  while (!open.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(open.data(), open.size(), int(left.count())) < 0) break;
    std::erase_if(open, [](const pollfd& p) {
      char b;
      return p.revents != 0 && ::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0;
    });
    for (auto& p : open) p.revents = 0;
  }
  return open.size();
}

TEST(VNCRelay, AFloodOfIdleConnectionsNeverKeepsTheViewerOut) {
  Relayed r;
  auto flood = OpenIdle(r.target.port, 300);
  ASSERT_EQ(flood.size(), 300u);
  // The viewer gets through at once, greeting first, and is served.
  WSClient ws;
  ASSERT_EQ(ws.Open(r.target.port, r.target.path, "quorl://app"), 101);
  r.TakeGreeting(ws);
  ASSERT_TRUE(ws.Write("RFB 003.008\n"));
  EXPECT_EQ(r.server.Read(12), "RFB 003.008\n");
  // More idle ones after the viewer do not push it out.
  auto more = OpenIdle(r.target.port, 100);
  ASSERT_TRUE(r.server.Send(std::string("\x01\x01", 2)));
  std::string msg;
  ASSERT_TRUE(ws.Read(msg));
  EXPECT_EQ(msg, std::string("\x01\x01", 2));

  // Every idle one is closed by the relay: those over the cap to make room,
  // the rest when their time to upgrade is up.
  flood.insert(flood.end(), more.begin(), more.end());
  EXPECT_EQ(StillOpen(flood), 0u) << "idle connections the relay kept open";
  // And the viewer is still there.
  ASSERT_TRUE(r.server.Send("more"));
  ASSERT_TRUE(ws.Read(msg));
  EXPECT_EQ(msg, "more");
}

// A server that greets and then stops answering at some step of the
// handshake: the relay ends the session with a message naming that step,
// after the connect time-out.
TEST(VNCRelay, AServerThatStallsInTheHandshakeEndsWithAClearMessage) {
  struct Step {
    std::string viewer;  // what the viewer sends
    std::string server;  // the server's answer; empty: it stalls here
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string error;
  } cases[] = {
      {"silent after the greeting", {{"RFB 003.008\n", ""}},
       "VNC connection failed: the VNC server sent no security types within 1s"},
      {"silent after the password was chosen",
       {{"RFB 003.008\n", std::string("\x01\x02", 2)}, {"\x02", ""}},
       "VNC connection failed: the VNC server sent no authentication challenge within 1s"},
      {"half a ServerInit",
       {{"RFB 003.008\n", std::string("\x01\x01", 2)},
        {"\x01", std::string(4, '\0')},
        {"\x01", std::string(10, '\0')}},
       "VNC connection failed: the VNC server sent no desktop description (ServerInit) within 1s"},
  };
  for (const auto& k : cases) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    Config extra;
    extra.ConnectTimeout = std::chrono::seconds(1);
    extra.OnError = [&](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
      cv.notify_all();
    };
    Relayed r(extra);
    WSClient ws;
    ASSERT_EQ(ws.Open(r.target.port, r.target.path, ""), 101) << k.what;
    r.TakeGreeting(ws);
    for (const auto& step : k.steps) {
      ASSERT_TRUE(ws.Write(step.viewer)) << k.what;
      ASSERT_EQ(r.server.Read(step.viewer.size()), step.viewer) << k.what;
      if (step.server.empty()) break;
      ASSERT_TRUE(r.server.Send(step.server)) << k.what;
      EXPECT_EQ(ReadBytes(ws, step.server.size()), step.server) << k.what;
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, tq::testsupport::kDeadline, [&] { return !errors.empty(); }))
          << k.what << ": no error reported";
      EXPECT_EQ(errors, std::vector<std::string>{k.error}) << k.what;
    }
    // The viewer's WebSocket and the server's connection are closed.
    std::string msg;
    EXPECT_FALSE(ws.Read(msg)) << k.what;
    EXPECT_TRUE(r.server.SeesEOF()) << k.what;
  }
}

// Stands in for the SSH client, which supplies the real connector: it records
// what the relay asks for and carries the channel over plain TCP to `port`.
struct RecordingTunnel : Tunnel {
  explicit RecordingTunnel(int port, std::string failDial = {}) : port(port), failDial(std::move(failDial)) {}
  Result<int> DialTCP(const std::string& address) override {
    dialed.push_back(address);
    if (!failDial.empty()) return Fail(failDial);
    auto conn = tcpconn::Dial("127.0.0.1", port, tq::testsupport::kDeadline);
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->Release();
  }
  void Close() override { ++closes; }
  int port;
  std::string failDial;
  std::vector<std::string> dialed;
  int closes = 0;
};

TEST(VNCTunnel, SettingsTargetsAndFailures) {
  ScriptServer vnc;
  auto tunnel = std::make_shared<RecordingTunnel>(vnc.Port());
  std::vector<TunnelSettings> seen;
  Config c;
  c.SSHTunnel = true;
  c.SSHHost = "::1";
  c.SSHPort = 2222;
  c.SSHUsername = "alice";
  c.VNCPort = 5901;
  c.SSHConnector = [&](const TunnelSettings& s) -> Result<std::shared_ptr<Tunnel>> {
    seen.push_back(s);
    return std::static_pointer_cast<Tunnel>(tunnel);
  };

  // No host-key check: refused before anything is dialled.
  auto url = Client::NewClient(c)->Connect(c);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "SSH host key callback is required");
  EXPECT_TRUE(seen.empty());

  c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Ok(); };
  c.SSHAgentAuth = true;
  c.SSHAgentConn = 42;
  c.SSHPrivateKey = ToBytes("KEY");
  c.SSHPassphrase = "pp";
  c.SSHPassword = "pw";
  struct Case {
    std::string vncHost, target;
  } cases[] = {
      {"", "127.0.0.1:5901"},
      {"::1", "127.0.0.1:5901"},
      {"vnc.internal", "vnc.internal:5901"},
      {"fe80::5", "[fe80::5]:5901"},
  };
  for (const auto& k : cases) {
    c.VNCHost = k.vncHost;
    auto client = Client::NewClient(c);
    auto u = ConnectGreeted(*client, c, vnc);
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(tunnel->dialed.back(), k.target);
    // Bytes ride the channel: the greeting that came through it first.
    WSClient ws;
    auto t = ParseWSURL(*u);
    ASSERT_EQ(ws.Open(t.port, t.path, "quorl://app"), 101);
    std::string banner;
    ASSERT_TRUE(ws.Read(banner));
    EXPECT_EQ(banner, "RFB 003.008\n");
    int before = tunnel->closes;
    client->Close();
    EXPECT_EQ(tunnel->closes, before + 1);
    vnc.CloseConn();
  }
  const auto& s = seen.back();
  EXPECT_EQ(s.address, "[::1]:2222");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.dialTimeout, std::chrono::seconds(15));
  ASSERT_EQ(s.methods.size(), 3u);
  EXPECT_EQ(s.methods[0].kind, TunnelAuth::Kind::Agent);
  EXPECT_EQ(s.methods[0].agentFd, 42);
  EXPECT_EQ(s.methods[1].kind, TunnelAuth::Kind::PrivateKey);
  EXPECT_EQ(s.methods[2].kind, TunnelAuth::Kind::Password);

  // Only the methods whose credentials are present, in order.
  c.SSHAgentConn = -1;
  c.SSHPrivateKey.clear();
  c.VNCHost = "";
  {
    auto client = Client::NewClient(c);
    ASSERT_TRUE(ConnectGreeted(*client, c, vnc));
    ASSERT_EQ(seen.back().methods.size(), 1u);
    EXPECT_EQ(seen.back().methods[0].kind, TunnelAuth::Kind::Password);
    EXPECT_EQ(seen.back().methods[0].password, "pw");
    vnc.CloseConn();
  }

  // The SSH library's refusal is wrapped; a failed channel closes the SSH
  // connection.
  c.SSHConnector = [](const TunnelSettings&) -> Result<std::shared_ptr<Tunnel>> {
    return Fail("ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no supported methods "
                "remain");
  };
  url = Client::NewClient(c)->Connect(c);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().Text().starts_with("SSH connection failed: ssh: handshake failed: ssh: unable to authenticate"));

  auto failing = std::make_shared<RecordingTunnel>(vnc.Port(), "ssh: rejected: connect failed (Connection refused)");
  c.SSHConnector = [&](const TunnelSettings&) -> Result<std::shared_ptr<Tunnel>> {
    return std::static_pointer_cast<Tunnel>(failing);
  };
  auto client = Client::NewClient(c);
  url = client->Connect(c);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "VNC tunnel dial failed: ssh: rejected: connect failed (Connection refused)");
  EXPECT_EQ(failing->closes, 1);
  EXPECT_FALSE(client->IsConnected());
  client->Close();
  EXPECT_EQ(failing->closes, 1);  // forgotten after the failure
}

TEST(VNCTunnel, CloseEndsARunningConnectAndConnectWorksAgain) {
  ScriptServer vnc;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, stopSeen = false;
  Config c;
  c.SSHTunnel = true;
  c.SSHHost = "127.0.0.1";
  c.VNCPort = vnc.Port();
  c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Ok(); };
  // The first attempt hangs in the handshake until its stop token fires.
  c.SSHConnector = [&](const TunnelSettings& s) -> Result<std::shared_ptr<Tunnel>> {
    std::unique_lock lock(mu);
    if (entered) return std::static_pointer_cast<Tunnel>(std::make_shared<RecordingTunnel>(vnc.Port()));
    entered = true;
    cv.notify_all();
    std::stop_callback wake(s.stop, [&] {
      std::lock_guard l(mu);
      stopSeen = true;
      cv.notify_all();
    });
    cv.wait(lock, [&] { return stopSeen; });
    return Fail("handshake broken off");
  };
  auto client = Client::NewClient(c);
  Result<std::string> first = Fail("not run");
  std::thread connecting([&] { first = client->Connect(c); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, tq::testsupport::kDeadline, [&] { return entered; }));
  }
  client->Close();  // returns without waiting for the connect
  connecting.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "SSH connection failed: operation was canceled");
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->WSURL(), "");

  // Connect after Close builds a fresh relay that carries bytes.
  auto url = ConnectGreeted(*client, c, vnc);
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_TRUE(client->IsConnected());
  client->Close();
  EXPECT_TRUE(vnc.SeesEOF());
}

}  // namespace
}  // namespace tq::vncclient
