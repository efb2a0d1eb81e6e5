// The life cycle every protocol client keeps (net/lifecycle.hpp), checked
// once for all of them against their real peers: Close before, during (at
// each wait a connect makes) and after Connect; a reconnect after Close;
// twenty threads closing at once; a close handler that drops the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientcontract/peers.hpp"
#include "core/format.hpp"
#include "ircclient/client.hpp"
#include "ircclient/ssh_opener.hpp"
#include "rawclient/client.hpp"
#include "sftpclient/ssh.hpp"
#include "sshclient/client.hpp"
#include "support/ngircd/ngircd.hpp"
#include "support/sshd/sshd.hpp"
#include "support/telnetd/telnetd.hpp"
#include "support/vnc/xvnc.hpp"
#include "telnetclient/client.hpp"
#include "vncclient/client.hpp"
#include "vncclient/ssh_connector.hpp"
#include "vncclient/ws_client.hpp"
#include "support/deadline.hpp"

namespace tq::contract {
namespace {

namespace ts = tq::testsupport;
using namespace std::chrono_literals;

// Where a connect is sent: the real peer, or a peer that holds it at a wait.
enum class Wait { Dial, Handshake, Proxy, JumpHost, Prompt, Registration, TLS };

const char* WaitName(Wait w) {
  switch (w) {
    case Wait::Dial: return "dial";
    case Wait::Handshake: return "handshake";
    case Wait::Proxy: return "proxy";
    case Wait::JumpHost: return "jump host";
    case Wait::Prompt: return "prompt";
    case Wait::Registration: return "registration";
    case Wait::TLS: return "TLS handshake";
  }
  return "?";
}

// What the close handler saw; shared with the client's handlers so it
// outlives the handle a handler may drop.
struct Sink {
  std::mutex mu;
  std::string data;
  int closes = 0;
  std::function<void()> onClose;
  void Add(std::string_view d) {
    std::lock_guard lk(mu);
    data.append(d);
  }
  bool Has(const std::string& needle) {
    std::lock_guard lk(mu);
    return data.find(needle) != std::string::npos;
  }
  void Closed() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      closes++;
      hook = std::move(onClose);
    }
    if (hook) hook();
  }
  int Closes() {
    std::lock_guard lk(mu);
    return closes;
  }
};

// One client behind the calls the contract is about.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual Status Connect() = 0;
  virtual void Close() = 0;
  virtual bool IsConnected() = 0;
  // Data goes out and an answer comes back within the deadline.
  virtual bool RoundTrip(int n) = 0;
  // Asks the peer to end the connection; false when the client has no way.
  virtual bool EndFromPeer() { return false; }
  bool HasCloseHandler() const { return hasCloseHandler_; }
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Gate gate;  // Wait::Prompt stops here

 protected:
  bool hasCloseHandler_ = true;
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = ts::kDeadline) {
  return ts::WaitUntil(cond, within);
}

// Wait points shared by the environments.
struct Holders {
  Blackhole blackhole;
  Silent silent;
};

// ---- raw TCP: an echo server of our own is its real peer

class EchoServer {
 public:
  EchoServer() {
    fd_ = ListenLoopback(16, port_);
    t_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (std::string_view(buf, size_t(n)).find("bye") != std::string_view::npos) break;
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) < 0) break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

struct RawEnv : Holders {
  EchoServer echo;
};

class RawHandle : public Handle {
 public:
  explicit RawHandle(int port) {
    models::Profile p;
    p.Protocol = "raw";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.ConnectTimeout = 120;
    c_ = rawclient::Client::NewClient(p);
    auto s = sink;
    c_->SetCallbacks(
        [s](std::span<const uint8_t> b, const std::string& dir, const Time&) {
          if (dir == "recv") s->Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        },
        nullptr, [s] { s->Closed(); });
  }
  ~RawHandle() override { c_->Close(); }
  Status Connect() override { return c_->Connect(); }
  void Close() override { (void)c_->Close(); }
  bool IsConnected() override { return c_->IsConnected(); }
  bool RoundTrip(int n) override {
    std::string m = Sprintf("raw-%d|", n);
    return c_->Write(m) && Eventually([&] { return sink->Has(m); });
  }
  // The handle may be gone (dropped by the close handler) before Write
  // returns, so the call holds the client itself, as any caller does.
  bool EndFromPeer() override {
    auto c = c_;
    return bool(c->Write(std::string_view("bye")));
  }

 private:
  std::shared_ptr<rawclient::Client> c_;
};

struct RawTraits {
  using Env = RawEnv;
  static std::string Missing() { return {}; }
  static std::unique_ptr<Env> Start() { return std::make_unique<Env>(); }
  static std::vector<Wait> Waits() { return {Wait::Dial}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait> w) {
    return std::make_unique<RawHandle>(w ? env.blackhole.Port() : env.echo.Port());
  }
};

// ---- Telnet: inetutils telnetd behind socat

struct TelnetEnv : Holders {
  ts::TelnetServer server;
};

class TelnetHandle : public Handle {
 public:
  explicit TelnetHandle(int port) {
    models::Profile p;
    p.Protocol = "telnet";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.ConnectTimeout = 120;
    c_ = telnetclient::Client::NewClient(p);
    auto s = sink;
    c_->SetCallbacks([s](std::span<const uint8_t> b) { s->Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); },
                     nullptr, [s] { s->Closed(); }, nullptr);
  }
  ~TelnetHandle() override { (void)c_->Close(); }
  Status Connect() override { return c_->Connect(); }
  void Close() override { (void)c_->Close(); }
  bool IsConnected() override { return c_->IsConnected(); }
  bool RoundTrip(int n) override {
    return c_->Write(Sprintf("echo telnet-$((%d*7))\n", n)) &&
           Eventually([&] { return sink->Has(Sprintf("telnet-%d", n * 7)); });
  }
  bool EndFromPeer() override {
    auto c = c_;
    return bool(c->Write(std::string_view("exit\n")));
  }

 private:
  std::shared_ptr<telnetclient::Client> c_;
};

struct TelnetTraits {
  using Env = TelnetEnv;
  static std::string Missing() { return ts::TelnetServer::Missing(); }
  static std::unique_ptr<Env> Start() {
    auto env = std::make_unique<Env>();
    if (!env->server.Start()) return nullptr;
    return env;
  }
  static std::vector<Wait> Waits() { return {Wait::Dial}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait> w) {
    return std::make_unique<TelnetHandle>(w ? env.blackhole.Port() : env.server.Port());
  }
};

// ---- SSH: OpenSSH sshd with our key

struct SSHEnv : Holders {
  ts::TempDir keys;
  std::optional<ts::KeyPair> key;
  std::unique_ptr<ts::Sshd> sshd;
};

class SSHHandle : public Handle {
 public:
  SSHHandle(models::Profile p, bool prompt) : prompt_(prompt) {
    c_ = sshclient::Client::NewClient(std::move(p));
    auto s = sink;
    c_->SetCallbacks([s](std::vector<uint8_t> b) { s->Add(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); },
                     nullptr, [s] { s->Closed(); });
  }
  ~SSHHandle() override { (void)c_->Close(); }
  Status Connect() override {
    return c_->ConnectWithHostKeyCallback(
        [this](const std::string&, const std::string&, const sshclient::PublicKey&) -> Status {
          if (prompt_) gate.Enter();
          return Ok();
        },
        nullptr, nullptr);
  }
  void Close() override { (void)c_->Close(); }
  bool IsConnected() override { return c_->IsConnected(); }
  bool RoundTrip(int n) override {
    return c_->Write(Sprintf("echo ssh-$((%d*7))\n", n)) &&
           Eventually([&] { return sink->Has(Sprintf("ssh-%d", n * 7)); });
  }
  bool EndFromPeer() override {
    auto c = c_;
    return bool(c->Write(std::string_view("exit\n")));
  }

 private:
  bool prompt_;
  std::shared_ptr<sshclient::Client> c_;
};

struct SSHTraits {
  using Env = SSHEnv;
  static std::string Missing() {
    return ::access("/usr/sbin/sshd", X_OK) == 0 ? "" : "sshd not installed (openssh-server)";
  }
  static std::unique_ptr<Env> Start() {
    auto env = std::make_unique<Env>();
    env->key = ts::GenerateKey(env->keys.Path(), "id_contract");
    if (!env->key) return nullptr;
    ts::SshdOptions o;
    o.authorizedKeys = {env->key->publicLine};
    env->sshd = ts::Sshd::Start(o);
    if (!env->sshd) return nullptr;
    return env;
  }
  static std::vector<Wait> Waits() { return {Wait::Dial, Wait::Proxy, Wait::Handshake, Wait::JumpHost, Wait::Prompt}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait> w) {
    models::Profile p;
    p.Protocol = "ssh";
    p.Host = "127.0.0.1";
    p.Port = env.sshd->Port();
    p.Username = ts::TestLogin();
    p.ConnectTimeout = 120;
    models::SSHConfig s;
    s.PrivateKeyPath = env.key->privatePath;
    if (w == Wait::Dial) p.Port = env.blackhole.Port();
    if (w == Wait::Handshake) p.Port = env.silent.Port();
    if (w == Wait::Proxy) {
      s.ProxyType = "socks5";
      s.ProxyHost = "127.0.0.1";
      s.ProxyPort = env.silent.Port();
    }
    if (w == Wait::JumpHost) {
      models::JumpHost hop;
      hop.Host = "127.0.0.1";
      hop.Port = env.silent.Port();
      hop.Username = p.Username;
      s.JumpHosts = std::vector<models::JumpHost>{hop};
    }
    p.SSH = s;
    return std::make_unique<SSHHandle>(std::move(p), w == Wait::Prompt);
  }
};

// ---- SFTP: the subsystem of an SSH connection to the same sshd

struct SFTPEnv : SSHEnv {
  std::shared_ptr<sshclient::Client> ssh;
};

class SFTPHandle : public Handle {
 public:
  explicit SFTPHandle(std::shared_ptr<sshclient::Connection> conn) : conn_(std::move(conn)) {
    hasCloseHandler_ = false;
  }
  ~SFTPHandle() override { Close(); }
  // An SFTP session is made per connect; a closed one is replaced.
  Status Connect() override {
    auto c = sftpclient::NewClient(conn_);
    if (!c) return std::unexpected(c.error());
    std::lock_guard lk(mu_);
    if (sftp_) return Fail("already connected");
    sftp_ = *c;
    return Ok();
  }
  void Close() override {
    std::shared_ptr<sftpclient::Client> c;
    {
      std::lock_guard lk(mu_);
      c = std::move(sftp_);
    }
    if (c) (void)c->Close();
  }
  bool IsConnected() override { return bool(Current()) && bool(Current()->Pwd()); }
  bool RoundTrip(int) override {
    auto c = Current();
    if (!c) return false;
    auto list = c->List("/");
    return list && !list->empty();
  }

 private:
  std::shared_ptr<sftpclient::Client> Current() {
    std::lock_guard lk(mu_);
    return sftp_;
  }
  std::shared_ptr<sshclient::Connection> conn_;
  std::mutex mu_;
  std::shared_ptr<sftpclient::Client> sftp_;
};

struct SFTPTraits {
  using Env = SFTPEnv;
  static std::string Missing() { return SSHTraits::Missing(); }
  static std::unique_ptr<Env> Start() {
    auto env = std::make_unique<Env>();
    env->key = ts::GenerateKey(env->keys.Path(), "id_contract");
    if (!env->key) return nullptr;
    ts::SshdOptions o;
    o.authorizedKeys = {env->key->publicLine};
    env->sshd = ts::Sshd::Start(o);
    if (!env->sshd) return nullptr;
    models::Profile p;
    p.Protocol = "ssh";
    p.Host = "127.0.0.1";
    p.Port = env->sshd->Port();
    p.Username = ts::TestLogin();
    p.ConnectTimeout = 120;
    models::SSHConfig s;
    s.PrivateKeyPath = env->key->privatePath;
    p.SSH = s;
    env->ssh = sshclient::Client::NewClient(p);
    auto ok = env->ssh->ConnectWithHostKeyCallback(
        [](const std::string&, const std::string&, const sshclient::PublicKey&) { return Status(Ok()); }, nullptr,
        nullptr);
    if (!ok) return nullptr;
    return env;
  }
  // Its connect is one channel request on a live connection; the waits of
  // that connection are the SSH client's.
  static std::vector<Wait> Waits() { return {}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait>) {
    return std::make_unique<SFTPHandle>(env.ssh->SSHConn());
  }
};

// ---- VNC relay: Xvnc, reached directly or through an SSH tunnel

struct VNCEnv : Holders {
  ts::XvncServer xvnc;
};

class VNCHandle : public Handle {
 public:
  explicit VNCHandle(vncclient::Config cfg) : cfg_(std::move(cfg)) {
    c_ = vncclient::Client::NewClient(cfg_);
    hasCloseHandler_ = false;
  }
  ~VNCHandle() override { c_->Close(); }
  Status Connect() override {
    auto url = c_->Connect(cfg_);
    if (!url) return std::unexpected(url.error());
    url_ = *url;
    step_ = 0;
    return Ok();
  }
  void Close() override { c_->Close(); }
  bool IsConnected() override { return c_->IsConnected(); }
  // Each call is one WebSocket (as a page reconnecting) that takes the RFB
  // exchange of the one server connection one step further.
  bool RoundTrip(int) override {
    auto t = vnctest::ParseWSURL(url_);
    vnctest::WSClient ws;
    if (vnctest::OpenWhenFree(ws, t.port, t.path, "") != 101) return false;
    std::string got;
    bool ok = false;
    switch (step_++) {
      case 0:
        ok = ws.Read(got) && got == "RFB 003.008\n" && ws.Write("RFB 003.008\n") && ws.Read(got) && !got.empty();
        break;
      case 1:  // security type None, then its result
        ok = ws.Write(std::string(1, '\x01')) && ws.Read(got) && got == std::string(4, '\0');
        break;
      case 2:  // shared ClientInit, then ServerInit
        ok = ws.Write(std::string(1, '\x01')) && ws.Read(got) && got.size() >= 24;
        break;
      default: {  // a full framebuffer update request for a corner
        std::string req("\x03\x00\x00\x00\x00\x00\x00\x10\x00\x10", 10);
        ok = ws.Write(req) && ws.Read(got) && !got.empty();
      }
    }
    ws.Close();
    return ok;
  }

 private:
  vncclient::Config cfg_;
  std::string url_;
  int step_ = 0;
  std::shared_ptr<vncclient::Client> c_;
};

struct VNCTraits {
  using Env = VNCEnv;
  static std::string Missing() { return ts::XvncServer::Missing(); }
  static std::unique_ptr<Env> Start() {
    auto env = std::make_unique<Env>();
    if (!env->xvnc.Start()) return nullptr;
    return env;
  }
  static std::vector<Wait> Waits() { return {Wait::Dial, Wait::Handshake}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait> w) {
    vncclient::Config c;
    c.VNCHost = "127.0.0.1";
    c.VNCPort = env.xvnc.Port();
    if (w == Wait::Dial) c.VNCPort = env.blackhole.Port();
    if (w == Wait::Handshake) {
      // The tunnel's SSH server never greets.
      c.SSHTunnel = true;
      c.SSHHost = "127.0.0.1";
      c.SSHPort = env.silent.Port();
      c.SSHUsername = "nobody";
      c.SSHPassword = "x";
      c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Ok(); };
      c.SSHConnector = vncclient::SSHTunnelConnector();
    }
    return std::make_unique<VNCHandle>(std::move(c));
  }
};

// ---- IRC: ngircd

struct IRCEnv : Holders {
  std::unique_ptr<ts::Ngircd> server;
};

class IRCHandle : public Handle {
 public:
  explicit IRCHandle(ircclient::Config cfg) {
    auto s = sink;
    cfg.OnEvent = [s](const ircclient::Event& e) { s->Add(e.Type + " " + e.Target + "\n"); };
    cfg.OnClose = [s](const ircclient::CloseInfo&) { s->Closed(); };
    c_ = ircclient::Client::New(std::move(cfg));
    hasCloseHandler_ = false;  // it reports only a close the client did not ask for
  }
  ~IRCHandle() override { c_->Close(); }
  Status Connect() override { return c_->Connect(); }
  void Close() override { c_->Close(); }
  bool IsConnected() override { return c_->IsConnected(); }
  bool RoundTrip(int n) override {
    std::string room = Sprintf("#contract%d", n);
    return c_->Join(room) && Eventually([&] { return sink->Has("join " + room + "\n"); });
  }
  // The user's /quit: the server ends the connection and OnClose reports it.
  bool EndFromPeer() override {
    auto c = c_;
    return bool(c->HandleInput("", "/quit bye"));
  }

 private:
  std::shared_ptr<ircclient::Client> c_;
};

struct IRCTraits {
  using Env = IRCEnv;
  static std::string Missing() { return ::access("/usr/sbin/ngircd", X_OK) == 0 ? "" : "ngircd not installed"; }
  static std::unique_ptr<Env> Start() {
    auto env = std::make_unique<Env>();
    auto s = ts::Ngircd::Start({});
    if (!s) return nullptr;
    env->server = std::move(*s);
    return env;
  }
  static std::vector<Wait> Waits() { return {Wait::Dial, Wait::Registration, Wait::TLS}; }
  static std::unique_ptr<Handle> Make(Env& env, std::optional<Wait> w) {
    static std::atomic<int> serial{0};
    ircclient::Config c;
    c.Server = "127.0.0.1";
    c.Port = env.server->Port();
    c.Nick = Sprintf("tq%d", ++serial);
    c.ConnectTimeout = 120s;
    c.ConnectedDelay = 0ms;
    if (w == Wait::Dial) c.Port = env.blackhole.Port();
    if (w == Wait::Registration || w == Wait::TLS) c.Port = env.silent.Port();
    if (w == Wait::TLS) c.UseTLS = true;
    return std::make_unique<IRCHandle>(std::move(c));
  }
};

// ---- the contract

template <class T>
class Contract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!T::Missing().empty()) return;
    env_ = T::Start().release();
  }
  static void TearDownTestSuite() {
    if constexpr (requires { env_->ssh; }) {
      if (env_ && env_->ssh) (void)env_->ssh->Close();
    }
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = T::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NE(env_, nullptr) << "the peer did not start";
  }
  std::unique_ptr<Handle> Make(std::optional<Wait> w = std::nullopt) { return T::Make(*env_, w); }

  // Nothing of a client stays open: descriptors and threads return to what
  // they were before it was made.
  struct Baseline {
    int fds = ts::CountOpenFds();
    int threads = ts::CountThreads();
    bool Restored() { return ts::CountOpenFds() <= fds && ts::CountThreads() <= threads; }
  };

  static typename T::Env* env_;
};
template <class T>
typename T::Env* Contract<T>::env_ = nullptr;

using Clients = ::testing::Types<RawTraits, TelnetTraits, SSHTraits, SFTPTraits, VNCTraits, IRCTraits>;
class ClientNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, RawTraits>) return "Raw";
    if (std::is_same_v<T, TelnetTraits>) return "Telnet";
    if (std::is_same_v<T, SSHTraits>) return "SSH";
    if (std::is_same_v<T, SFTPTraits>) return "SFTP";
    if (std::is_same_v<T, VNCTraits>) return "VNC";
    return "IRC";
  }
};
TYPED_TEST_SUITE(Contract, Clients, ClientNames);

TYPED_TEST(Contract, CloseBeforeAndAfterConnectAndReconnect) {
  auto h = this->Make();
  h->Close();  // before any connect: harmless, and the client still connects
  h->Close();
  ASSERT_TRUE(h->Connect());
  EXPECT_TRUE(h->IsConnected());
  EXPECT_TRUE(h->RoundTrip(1));
  h->Close();
  h->Close();
  EXPECT_FALSE(h->IsConnected());
  // A closed client connects again and carries data as a new one does.
  auto again = h->Connect();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(h->RoundTrip(2));
  EXPECT_TRUE(h->RoundTrip(3));
  h->Close();
  if (h->HasCloseHandler()) {
    EXPECT_EQ(h->sink->Closes(), 2);  // once per connection
  }
}

TYPED_TEST(Contract, CloseEndsAConnectAtEachWait) {
  for (Wait w : TypeParam::Waits()) {
    SCOPED_TRACE(WaitName(w));
    auto& env = *this->env_;
    typename TestFixture::Baseline before;
    int hanging = env.blackhole.Hanging();
    int accepted = env.silent.Accepted();
    auto h = this->Make(w);
    std::atomic<bool> done{false};
    Status result = Ok();
    std::thread connecting([&] {
      result = h->Connect();
      done = true;
    });
    // The connect has reached the wait.
    bool reached = Eventually([&] {
      switch (w) {
        case Wait::Dial: return env.blackhole.Hanging() > hanging;
        case Wait::Prompt: return h->gate.Entered();
        default: return env.silent.Accepted() > accepted;
      }
    });
    EXPECT_TRUE(reached) << "connect ended: " << done.load() << "; " << env.blackhole.Describe() << "; accepted "
                         << env.silent.Accepted() << " (before " << accepted << ")";
    auto start = std::chrono::steady_clock::now();
    h->Close();
    // The connect alone would wait far longer (120 s for the clients given a
    // connect timeout, 15 s for the VNC dial), so 5 s leaves a loaded machine room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Close waited for the connect";
    if (w == Wait::Prompt) h->gate.Open();  // the prompt answers only now
    EXPECT_TRUE(Eventually([&] { return done.load(); })) << "the connect went on after Close";
    connecting.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(h->IsConnected());
    if (w != Wait::Dial && w != Wait::Prompt) {
      EXPECT_TRUE(Eventually([&] { return env.silent.Ended() >= env.silent.Accepted(); }));
    }
    h.reset();
    EXPECT_TRUE(Eventually([&] { return before.Restored(); }))
        << "fds " << ts::CountOpenFds() << " vs " << before.fds << ", threads " << ts::CountThreads() << " vs "
        << before.threads;
  }
}

TYPED_TEST(Contract, TwentyThreadsCloseAtOnce) {
  typename TestFixture::Baseline before;
  auto h = this->Make();
  ASSERT_TRUE(h->Connect());
  std::latch go(20);
  std::vector<std::thread> closers;
  for (int i = 0; i < 20; i++) {
    closers.emplace_back([&] {
      go.arrive_and_wait();
      h->Close();
    });
  }
  for (auto& t : closers) t.join();
  EXPECT_FALSE(h->IsConnected());
  if (h->HasCloseHandler()) {
    EXPECT_EQ(h->sink->Closes(), 1);
  }
  h.reset();
  EXPECT_TRUE(Eventually([&] { return before.Restored(); }));
}

TYPED_TEST(Contract, ACloseHandlerMayDropTheClient) {
  auto h = this->Make();
  ASSERT_TRUE(h->Connect());
  ASSERT_TRUE(h->RoundTrip(4));
  auto sink = h->sink;
  std::mutex holderMu;
  std::shared_ptr<Handle> holder(std::move(h));
  std::atomic<bool> dropped{false};
  {
    std::lock_guard lk(sink->mu);
    sink->onClose = [&] {
      std::shared_ptr<Handle> last;
      {
        std::lock_guard hl(holderMu);
        last = std::move(holder);
      }
      last.reset();  // the last reference, on the client's own thread
      dropped = true;
    };
  }
  Handle* raw;
  {
    std::lock_guard hl(holderMu);
    raw = holder.get();
  }
  // `raw` may die during the call; the call itself holds what it uses.
  if (raw->EndFromPeer()) {
    EXPECT_TRUE(Eventually([&] { return dropped.load(); }));
    EXPECT_EQ(sink->Closes(), 1);
    return;
  }
  // A client without a close handler: its last reference dropped while it
  // is connected closes everything.
  typename TestFixture::Baseline before;
  {
    std::lock_guard hl(holderMu);
    holder.reset();
  }
  EXPECT_TRUE(Eventually([&] { return ts::CountOpenFds() <= before.fds && ts::CountThreads() < before.threads; }));
}

}  // namespace
}  // namespace tq::contract
