// Routes and logins against real peers: SOCKS5 (ssh -D), HTTP CONNECT
// (tinyproxy), chains of jump hosts (more sshds), the agent, passwords and
// keyboard-interactive through PAM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "fixture.hpp"

namespace tq::sshclient::testing {
namespace {

// The key and the three sshds are shared by the whole suite, while store_ and password_ are new
// for each test because gtest builds a fresh fixture object every time. Host keys accepted in one
// test are therefore unknown again in the next.
class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    key_ = new ts::KeyPair(*ts::GenerateKey(keys_->Path(), "id_routes"));
    ts::SshdOptions o;
    // All three servers authorize the same key, so one private key opens the target and every hop.
    o.authorizedKeys = {key_->publicLine};
    // The raw pointers take over ownership from the smart pointers; TearDownTestSuite deletes
    // them.
    target_ = ts::Sshd::Start(o).release();
    hop1_ = ts::Sshd::Start(o).release();
    hop2_ = ts::Sshd::Start(o).release();
    ASSERT_TRUE(target_ && hop1_ && hop2_) << "sshd did not start";
  }
  static void TearDownTestSuite() {
    delete target_;
    delete hop1_;
    delete hop2_;
    delete key_;
    delete keys_;
  }
  models::Profile Profile() { return KeyProfile(target_->Port(), key_->privatePath); }
  // Without withKey the hop gets no credentials of its own, which the failure test uses to make a
  // login there impossible.
  models::JumpHost Hop(const ts::Sshd& s, bool withKey = true) {
    models::JumpHost h;
    h.Host = "127.0.0.1";
    h.Port = s.Port();
    h.Username = ts::TestLogin();
    if (withKey) h.PrivateKeyPath = key_->privatePath;
    return h;
  }
  // Every call makes a new client but shares store_, so a second call in the same test meets host
  // keys that are already known. password_ supplies the password, and the other getter fails if
  // asked. A connect error is passed on unchanged, so tests can compare its text. Output is
  // expected without the trailing newline: "echo routed" gives "routed".
  Result<std::string> ConnectAndAsk(models::Profile p, const std::string& command = "echo routed") {
    auto c = Client::NewClient(p);
    auto v = std::make_shared<HostKeyVerifier>(store_, "accept-new");
    auto r = c->ConnectWithHostKeyCallback(v->HostKeyCallback(), password_, NoSecret());
    if (!r) return std::unexpected(r.error());
    auto out = c->RunCommand(command);
    c->Close();
    return out;
  }

  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::Sshd* target_;
  static ts::Sshd* hop1_;
  static ts::Sshd* hop2_;
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  SecretGetter password_ = NoSecret();
};
ts::TempDir* RoutesTest::keys_ = nullptr;
ts::KeyPair* RoutesTest::key_ = nullptr;
ts::Sshd* RoutesTest::target_ = nullptr;
ts::Sshd* RoutesTest::hop1_ = nullptr;
ts::Sshd* RoutesTest::hop2_ = nullptr;

TEST_F(RoutesTest, ThroughSOCKS5) {
  // The proxy is an ssh -D session into hop1_, so the connection to the target leaves from that
  // server.
  auto socks = ts::SocksProxy::Start(*hop1_, *key_);
  ASSERT_NE(socks, nullptr) << "ssh -D did not start";
  auto p = Profile();
  p.SSH->ProxyType = "SOCKS5";
  p.SSH->ProxyHost = "127.0.0.1";
  p.SSH->ProxyPort = socks->Port();
  auto out = ConnectAndAsk(p);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "routed");
}

TEST_F(RoutesTest, ThroughHTTPConnectWithAndWithoutBasicAuth) {
  {
    auto proxy = ts::HttpProxy::Start({target_->Port()});
    ASSERT_NE(proxy, nullptr) << "tinyproxy did not start";
    auto p = Profile();
    p.SSH->ProxyType = "http";
    p.SSH->ProxyHost = "127.0.0.1";
    p.SSH->ProxyPort = proxy->Port();
    auto out = ConnectAndAsk(p);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "routed");
  }
  auto proxy = ts::HttpProxy::Start({target_->Port()}, "proxyuser", "proxypass");
  ASSERT_NE(proxy, nullptr);
  auto p = Profile();
  p.SSH->ProxyType = "HTTP";
  p.SSH->ProxyHost = "127.0.0.1";
  p.SSH->ProxyPort = proxy->Port();
  // The first try sends no credentials and gets 407. The same profile is then used with a wrong
  // password, which this proxy answers with 401, and finally with the right one. The client has to
  // report each status as the proxy sent it.
  auto noCreds = ConnectAndAsk(p);
  ASSERT_FALSE(noCreds);
  EXPECT_EQ(noCreds.error().Text().rfind("SSH connection failed: HTTP CONNECT proxy returned 407 407 ", 0), 0u)
      << noCreds.error().Text();
  p.SSH->ProxyUsername = "proxyuser";
  p.SSH->ProxyPassword = "wrong";
  auto wrong = ConnectAndAsk(p);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("HTTP CONNECT proxy returned 401 401"), std::string::npos);
  p.SSH->ProxyPassword = "proxypass";
  auto out = ConnectAndAsk(p);
  ASSERT_TRUE(out) << out.error().Text();
}

TEST_F(RoutesTest, TwoJumpHostsEachVerifiedUnderItsOwnPort) {
  auto p = Profile();
  p.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*hop1_), Hop(*hop2_)};
  // A proxy is ignored on this route.
  p.SSH->ProxyType = "socks5";
  p.SSH->ProxyHost = "127.0.0.1";
  // No listener is expected on port 1, so the connection could not succeed if the proxy were used.
  p.SSH->ProxyPort = 1;
  int fds = ts::CountOpenFds();
  // SSH_CONNECTION ends with the server's address and port. Seeing the target's port there proves
  // that the command ran on the target and not on a hop.
  auto out = ConnectAndAsk(p, "echo $SSH_CONNECTION");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_NE(out->find(std::to_string(target_->Port())), std::string::npos) << *out;
  std::set<int64_t> ports;
  for (auto& r : store_->rows) ports.insert(r.Port);
  EXPECT_EQ(ports, (std::set<int64_t>{hop1_->Port(), hop2_->Port(), target_->Port()}));
  // Polls for the old count, since the last descriptors may be released shortly after the call
  // returns.
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountOpenFds() == fds; }, ts::kDeadline))
      << ts::CountOpenFds() << " vs " << fds;
}

TEST_F(RoutesTest, JumpHostFailures) {
  // Both counts are taken before the first failing chain and compared once at the end, so a
  // descriptor or thread left by any of the four cases shows up.
  int fds = ts::CountOpenFds();
  int threads = ts::CountThreads();
  // The second hop has no key: only "none" is tried there.
  auto p = Profile();
  // Hops are numbered from 0 in the messages, so the second one, which lacks a key, is reported as
  // jump host 1.
  p.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*hop1_), Hop(*hop2_, false)};
  auto r = ConnectAndAsk(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "SSH connection failed: failed to establish SSH through jump host 1: ssh: handshake failed: ssh: unable "
            "to authenticate, attempted methods [none], no supported methods remain");
  // The first hop unreachable.
  p.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*hop1_)};
  (*p.SSH->JumpHosts)[0].Port = ts::FreePort();
  r = ConnectAndAsk(p);
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the system's own error text follows it.
  EXPECT_EQ(r.error().Text().rfind(Sprintf("SSH connection failed: failed to connect to jump host 0 (127.0.0.1:%d): ",
                                           (*p.SSH->JumpHosts)[0].Port),
                                   0),
            0u);
  // A hop whose key file is missing.
  p.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*hop1_)};
  (*p.SSH->JumpHosts)[0].PrivateKeyPath = keys_->Path() + "/missing";
  r = ConnectAndAsk(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("SSH connection failed: jump host 0 private key error: unable to stat key file", 0),
            0u);
  // Nothing listens behind the hop: the channel is refused.
  auto t = Profile();
  // Here the hop itself works and the target's port is the unused one, so the error must name the
  // target and not the hop.
  t.Port = ts::FreePort();
  t.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*hop1_)};
  r = ConnectAndAsk(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(
                Sprintf("SSH connection failed: failed to dial target 127.0.0.1:%d through jump hosts: ", t.Port), 0),
            0u)
      << r.error().Text();
  // Every hop of the failed chains was closed.
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountOpenFds() == fds && ts::CountThreads() == threads; },
                            ts::kDeadline))
      << ts::CountOpenFds() << " fds vs " << fds << ", " << ts::CountThreads() << " threads vs " << threads;
}

TEST_F(RoutesTest, JumpHostThatRefusesForwarding) {
  ts::SshdOptions o;
  o.authorizedKeys = {key_->publicLine};
  // Login on this hop still succeeds; only the channel to the target is refused. The error is
  // therefore the one for dialing the target, the same as for a port where nothing listens.
  o.allowTcpForwarding = false;
  auto closedHop = ts::Sshd::Start(o);
  ASSERT_NE(closedHop, nullptr);
  auto p = Profile();
  p.SSH->JumpHosts = std::vector<models::JumpHost>{Hop(*closedHop)};
  auto r = ConnectAndAsk(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(Sprintf("SSH connection failed: failed to dial target 127.0.0.1:%d through jump "
                                           "hosts: ",
                                           target_->Port()),
                                   0),
            0u)
      << r.error().Text();
}

// The kernel completes the TCP connection from the listen queue, so connecting succeeds and the
// wait begins in the SSH handshake. That is why the error speaks of the handshake and not of the
// connection.
TEST_F(RoutesTest, StallingServerIsBoundedByTheConnectTimeout) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(lfd, 4);  // accepted by the kernel, never answered
  auto p = KeyProfile(ntohs(a.sin_port), key_->privatePath);
  // Replaces the 10 seconds set by KeyProfile, so the client's own limit ends the wait well before
  // the test's deadline.
  p.ConnectTimeout = 1;
  int fds = ts::CountOpenFds();
  auto t0 = std::chrono::steady_clock::now();
  auto r = ConnectAndAsk(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("SSH handshake failed: ssh: handshake failed: ", 0), 0u) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, ts::kDeadline / 2);  // the listener never answers
  ::close(lfd);
  // The first count included the listener, which has been closed since. With 12 descriptors
  // before, 11 must remain; 12 would mean that the client kept its socket.
  EXPECT_EQ(ts::CountOpenFds(), fds - 1);
}

TEST_F(RoutesTest, AgentLoginAndForwarding) {
  auto agent = ts::Agent::Start();
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->Add(key_->privatePath));
  ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
  auto p = Profile();
  // With no key file and only publickey allowed, the login can succeed only through the agent.
  p.SSH->PrivateKeyPath.clear();
  p.SSH->AgentAuth = true;
  p.SSH->AgentForwarding = true;
  p.SSH->AuthMethods = std::vector<std::string>{"publickey"};
  // The listing runs on the server, so it can show the key only if the agent was forwarded. The
  // exit ends the shell, which leads to the close the test waits for.
  p.SSH->StartupCommand = "ssh-add -l; exit 0";
  auto c = Client::NewClient(p);
  Sink sink;
  // Attached before connecting, so output of the startup command cannot arrive unrecorded.
  sink.Attach(*c);
  auto v = std::make_shared<HostKeyVerifier>(store_, "accept-new");
  auto r = c->ConnectWithHostKeyCallback(v->HostKeyCallback(), NoSecret(), NoSecret());
  ::unsetenv("SSH_AUTH_SOCK");
  // The variable is already cleared here, because a failed assertion leaves the test at once and
  // later tests would otherwise see this agent's socket.
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(ts::WaitUntil([&] { return sink.Closes() == 1; }, ts::kDeadline)) << sink.Data();
  EXPECT_NE(sink.Data().find("id_routes"), std::string::npos) << sink.Data();
  EXPECT_TRUE(sink.Errors().empty());
}

TEST_F(RoutesTest, PasswordLoginAndAGetterErrorAsTheLastMethod) {
  ASSERT_TRUE(ts::EnsureUser("tqsshpw", "Pw-4-tests")) << "useradd/chpasswd failed";
  ts::SshdOptions o;
  o.passwordAuth = true;
  auto sshd = ts::Sshd::Start(o);
  ASSERT_NE(sshd, nullptr);
  // The empty key path leaves the password as the only credential.
  auto p = KeyProfile(sshd->Port(), "");
  p.Username = "tqsshpw";
  password_ = FixedSecret("Pw-4-tests");
  auto out = ConnectAndAsk(p, "whoami");
  ASSERT_TRUE(out) << out.error().Text() << sshd->Log();
  EXPECT_EQ(*out, "tqsshpw");
  password_ = FixedSecret("wrong");
  auto bad = ConnectAndAsk(p, "whoami");
  ASSERT_FALSE(bad);
  // The list shows the order of the attempts: "none" first, then the password, which is named
  // once.
  EXPECT_EQ(bad.error().Text(),
            "SSH handshake failed: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "password], no supported methods remain");
  // An error from the getter is reported with its own text, not as the general message about
  // methods that were tried. Allowing only "password" makes it the last method, so no later one
  // can replace that error.
  password_ = [] { return Result<std::string>(Fail("prompt cancelled")); };
  p.SSH->AuthMethods = std::vector<std::string>{"password"};
  auto cancelled = ConnectAndAsk(p, "whoami");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "SSH handshake failed: ssh: handshake failed: prompt cancelled");
}

TEST_F(RoutesTest, KeyboardInteractiveThroughPAM) {
  ASSERT_TRUE(ts::EnsureUser("tqsshpw", "Pw-4-tests"));
  ts::SshdOptions o;
  o.pam = true;
  auto sshd = ts::Sshd::Start(o);
  ASSERT_NE(sshd, nullptr);
  auto p = KeyProfile(sshd->Port(), "");
  p.Username = "tqsshpw";
  // Allows only this method, so the password getter is reached through the server's prompt and not
  // through plain password login.
  p.SSH->AuthMethods = std::vector<std::string>{"keyboard-interactive"};
  int asked = 0;
  password_ = [&]() -> Result<std::string> {
    asked++;
    return std::string("Pw-4-tests");
  };
  auto out = ConnectAndAsk(p, "whoami");
  ASSERT_TRUE(out) << out.error().Text() << sshd->Log();
  EXPECT_EQ(*out, "tqsshpw");
  // One prompt must lead to one call of the getter; a second call would mean asking the user twice
  // in a single login.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tq::sshclient::testing

namespace tq::sshclient::testing {
namespace {

// libssh 0.10 sends the forwarding request without asking for a reply, so a
// refusal cannot be seen; the session must still open and run.
TEST_F(RoutesTest, RefusedAgentForwardingStillConnects) {
  auto agent = ts::Agent::Start();
  ASSERT_NE(agent, nullptr);
  ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
  ts::SshdOptions o;
  o.authorizedKeys = {key_->publicLine};
  o.allowAgentForwarding = false;
  auto sshd = ts::Sshd::Start(o);
  ASSERT_NE(sshd, nullptr);
  // The login uses the key file, so the agent matters only for forwarding and needs no key added
  // to it.
  auto p = KeyProfile(sshd->Port(), key_->privatePath);
  p.SSH->AgentForwarding = true;
  // The explicit exit 0 closes the session even though ssh-add itself fails here.
  p.SSH->StartupCommand = "ssh-add -l; exit 0";
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  auto v = std::make_shared<HostKeyVerifier>(store_, "accept-new");
  auto r = c->ConnectWithHostKeyCallback(v->HostKeyCallback(), NoSecret(), NoSecret());
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(r) << r.error().Text();
  // The close shows that the shell opened and ran to its end in spite of the refusal.
  ASSERT_TRUE(ts::WaitUntil([&] { return sink.Closes() == 1; }, ts::kDeadline));
  // This is ssh-add's message when it finds no agent, so nothing was forwarded to the server.
  EXPECT_NE(sink.Data().find("Could not open a connection to your authentication agent"), std::string::npos)
      << sink.Data();
}

}  // namespace
}  // namespace tq::sshclient::testing
