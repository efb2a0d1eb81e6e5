// The interactive client against a real OpenSSH sshd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "fixture.hpp"
#include "sshclient/dial.hpp"
#include "sshclient/handshake.hpp"
#include "support/deadline.hpp"

namespace tq::sshclient::testing {
namespace {

// A TCP relay to a port that a test can freeze, so the peer falls silent
// without closing anything.
class Relay {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back for Port(). The
  // thread starts last because it uses lfd_, which must already be listening.
  explicit Relay(int target) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lfd_, 1);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this, target] {
      // Polls in 50 ms steps instead of blocking in accept, so a relay that no client ever reaches
      // still sees stop and the destructor's join returns.
      pollfd lp{lfd_, POLLIN, 0};
      while (!stop && ::poll(&lp, 1, 50) == 0) {
      }
      if (stop) return;
      // One connection is accepted in the relay's lifetime; a second client would never be served.
      int c = ::accept(lfd_, nullptr, nullptr);
      auto up = DialTCP("127.0.0.1:" + std::to_string(target), ts::kDeadline);
      if (c < 0 || !up) return;
      int u = *up;
      char buf[65536];
      while (!stop) {
        pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
        // While frozen, arriving bytes stay unread in the kernel's socket buffers, so neither end
        // sees a close. After the thaw the next poll finds them and passes them on in order.
        if (::poll(fds, 2, 50) <= 0 || frozen) continue;
        for (int i = 0; i < 2; i++) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // End of stream or an error on either side ends the whole relay: break leaves the inner
          // loop, stop ends the outer one, and both sockets are closed. There is no half-close.
          if (n <= 0) {
            stop = true;
            break;
          }
          ssize_t w = ::write(i == 0 ? u : c, buf, static_cast<size_t>(n));
          (void)w;
        }
      }
      ::close(c);
      ::close(u);
    });
  }
  // The listening socket is closed only after the join, since the thread may still be polling it.
  ~Relay() {
    stop = true;
    t_.join();
    ::close(lfd_);
  }
  int Port() const { return port_; }
  // Set by the test's thread and read by the relay's. A frozen relay can still be destroyed,
  // because the loop checks stop on each round.
  std::atomic<bool> frozen{false};

 private:
  std::atomic<bool> stop{false};
  int lfd_ = -1, port_ = 0;
  std::thread t_;
};

// The sshd and the key files are costly, so the whole suite shares them. The host key store and
// the verifiers are per test, because gtest builds a new fixture object for each one, so no test
// inherits another's known hosts.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    auto k = ts::GenerateKey(keys_->Path(), "id_client");
    ASSERT_TRUE(k);
    key_ = new ts::KeyPair(*k);
    // This key is valid but left out of authorizedKeys, which gives tests a login that the server
    // refuses.
    auto other = ts::GenerateKey(keys_->Path(), "id_other");
    ASSERT_TRUE(other);
    other_ = new ts::KeyPair(*other);
    ts::SshdOptions o;
    o.authorizedKeys = {key_->publicLine};
    sshd_ = ts::Sshd::Start(o).release();
    ASSERT_NE(sshd_, nullptr) << "sshd did not start";
  }
  // Deleting a null pointer does nothing, so this also works when an ASSERT stopped the set-up
  // halfway.
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete other_;
    delete keys_;
  }
  models::Profile Profile() { return KeyProfile(sshd_->Port(), key_->privatePath); }
  // Each call gives a new verifier over the same store_, so a key recorded under one policy is
  // seen by a later verifier with another.
  std::shared_ptr<HostKeyVerifier> Verifier(const std::string& policy = "accept-new") {
    return std::make_shared<HostKeyVerifier>(store_, policy);
  }
  Status Connect(Client& c, const std::shared_ptr<HostKeyVerifier>& v, SecretGetter pw = NoSecret()) {
    // Keeps the verifier alive until the test ends, even when the caller passed a temporary.
    verifiers_.push_back(v);
    return c.ConnectWithHostKeyCallback(v->HostKeyCallback(), pw, NoSecret());
  }

  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::KeyPair* other_;
  static ts::Sshd* sshd_;
  std::shared_ptr<MemStore> store_ = std::make_shared<MemStore>();
  std::vector<std::shared_ptr<HostKeyVerifier>> verifiers_;
};
ts::TempDir* ClientTest::keys_ = nullptr;
ts::KeyPair* ClientTest::key_ = nullptr;
ts::KeyPair* ClientTest::other_ = nullptr;
ts::Sshd* ClientTest::sshd_ = nullptr;

TEST_F(ClientTest, StartupCommandGetsPtyAndEnvironmentAndEndsTheSession) {
  auto p = Profile();
  p.SSH->StartupCommand =
      "echo TERM=$TERM; echo X=$TQ_X; echo LC=$LC_CTYPE; stty -a | tr ' ;' '\\n\\n' | grep -x -e -echo -e echo "
      "-e iutf8 -e -iutf8; stty size; exit 0";
  // The padded name must arrive as TQ_X, without its blanks, or the command prints an empty X=.
  p.SSH->EnvVars = std::map<std::string, std::string>{{"  TQ_X ", "from profile"}, {"   ", "dropped"}};
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  ASSERT_TRUE(Connect(*c, Verifier())) << sshd_->Log();
  // Nothing here calls Close: the remote exit alone must lead to the close callback. The output is
  // read afterwards, so this also relies on data being delivered before the close.
  ASSERT_TRUE(ts::WaitUntil([&] { return sink.Closes() == 1; }, ts::kDeadline)) << sink.Data();
  std::string out = sink.Data();
  EXPECT_NE(out.find("TERM=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("X=from profile"), std::string::npos) << out;
  EXPECT_NE(out.find("LC=C.UTF-8"), std::string::npos) << out;
  // stty size prints rows first, then columns: 24 rows by 80 columns when nothing has called
  // Resize.
  EXPECT_NE(out.find("24 80"), std::string::npos) << out;
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(c->Close());  // harmless, and no second onClose
  EXPECT_EQ(sink.Closes(), 1);
  EXPECT_TRUE(sink.Errors().empty());
}

TEST_F(ClientTest, InteractiveShellWriteResizeRunCommandPingAndClose) {
  auto p = Profile();
  p.SSH->TerminalType = "vt100";
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  // Before Connect, each operation must return an error rather than wait or crash.
  EXPECT_EQ(c->Write("x").error().Text(), "not connected");
  EXPECT_EQ(c->Resize(10, 10).error().Text(), "not connected");
  EXPECT_EQ(c->Ping().error().Text(), "not connected");
  EXPECT_EQ(c->RunCommand("pwd").error().Text(), "not connected");
  ASSERT_TRUE(Connect(*c, Verifier())) << sshd_->Log();
  EXPECT_EQ(Connect(*c, Verifier()).error().Text(), "already connected");

  // The terminal may echo the typed line, so the test waits for text that is not in the input: the
  // echo holds sum$((40+2)), and only the shell's own output holds sum42.
  ASSERT_TRUE(c->Write("echo T=$TERM; echo sum$((40+2))\n"));
  EXPECT_TRUE(sink.WaitFor("sum42")) << sink.Data();
  EXPECT_NE(sink.Data().find("T=vt100"), std::string::npos);
  // Resize takes columns before rows, while stty size prints rows first, hence 50 132 below.
  ASSERT_TRUE(c->Resize(132, 50));
  ASSERT_TRUE(c->Write("stty size\n"));
  EXPECT_TRUE(sink.WaitFor("50 132")) << sink.Data();

  // A command on its own channel: the account's start folder, no line break.
  passwd* pw = ::getpwnam(ts::TestLogin().c_str());
  ASSERT_NE(pw, nullptr);
  // Moves only the interactive shell. The pwd that follows must still report the home folder,
  // which shows that RunCommand does not run inside this shell.
  ASSERT_TRUE(c->Write("cd /tmp\n"));
  auto pwd = c->RunCommand("pwd");
  ASSERT_TRUE(pwd) << pwd.error().Text();
  EXPECT_EQ(*pwd, std::string(pw->pw_dir));
  // Text on stderr neither joins the result nor turns a zero exit status into an error.
  auto quiet = c->RunCommand("echo only-stderr >&2");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  auto bad = c->RunCommand("exit 3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "command failed: Process exited with status 3");
  // Large output is collected whole.
  auto big = c->RunCommand("head -c 3000000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 3000000u);

  auto ms = c->Ping();
  ASSERT_TRUE(ms) << ms.error().Text();
  // A round trip on loopback can round down to 0 ms, so zero is allowed.
  EXPECT_GE(*ms, 0);

  EXPECT_TRUE(c->Close());
  // Checked without waiting: the close callback must have run by the time Close returns. The
  // second Close succeeds but must not call it again.
  EXPECT_EQ(sink.Closes(), 1);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(sink.Closes(), 1);
  EXPECT_EQ(c->Write("x").error().Text(), "not connected");
  EXPECT_EQ(c->Connect(NoSecret(), NoSecret()).error().Text(),
            "sshclient: host key callback is required; use ConnectWithHostKeyCallback");
}

TEST_F(ClientTest, ShellExitClosesOnceAndKeepaliveStaysQuiet) {
  // A server of its own that logs every global request, so the keepalives
  // are counted where they arrive.
  ts::SshdOptions o;
  o.authorizedKeys = {key_->publicLine};
  o.logLevel = "DEBUG1";
  auto sshd = ts::Sshd::Start(o);
  ASSERT_NE(sshd, nullptr);
  // Rereads the full log on each call and resumes the search one character past the last hit, so
  // each logged request counts once.
  auto keepalives = [&] {
    std::string log = sshd->Log();
    size_t n = 0;
    for (size_t at = log.find("rtype keepalive@openssh.com"); at != std::string::npos;
         at = log.find("rtype keepalive@openssh.com", at + 1))
      n++;
    return n;
  };
  auto p = KeyProfile(sshd->Port(), key_->privatePath);
  p.SSH->KeepaliveInterval = 1;
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  std::vector<std::string> order;
  std::mutex orderMu;
  c->AddCloseHook([&] {
    std::lock_guard lk(orderMu);
    order.push_back("forwards stopped");
  });
  c->SetCallbacks([](std::vector<uint8_t>) {}, [&](const Error& e) { sink.errors.push_back(e.Text()); },
                  [&] {
                    {
                      // The inner scope releases orderMu before sink.mu is taken, so the two locks
                      // are never held together. "closed" is recorded before closes goes up, so
                      // the wait below cannot finish with the entry still absent.
                      std::lock_guard lk(orderMu);
                      order.push_back("closed");
                    }
                    std::lock_guard lk(sink.mu);
                    sink.closes++;
                  });
  ASSERT_TRUE(Connect(*c, Verifier()));
  // Several keepalives reach the server and are answered without an error.
  EXPECT_TRUE(ts::WaitUntil([&] { return keepalives() >= 2; }, ts::kDeadline)) << sshd->Log();
  EXPECT_TRUE(sink.Errors().empty());
  // The shell ends from the server's side here, and that path must run the close hook before the
  // close callback.
  ASSERT_TRUE(c->Write("exit\n"));
  ASSERT_TRUE(ts::WaitUntil([&] { return sink.Closes() == 1; }, ts::kDeadline));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(sink.Errors().empty());
  std::lock_guard lk(orderMu);
  EXPECT_EQ(order, (std::vector<std::string>{"forwards stopped", "closed"}));
}

// Close is called from inside the client's own callback, so it must not wait for that callback to
// return.
TEST_F(ClientTest, CloseFromTheDataCallback) {
  auto c = Client::NewClient(Profile());
  std::atomic<int> closes{0};
  // A shared_ptr captured in the client's own callback would form a cycle and keep the client
  // alive after c.reset().
  std::weak_ptr<Client> weak = c;
  c->SetCallbacks(
      [weak](std::vector<uint8_t> b) {
        if (std::string(b.begin(), b.end()).find("bye") == std::string::npos) return;
        if (auto self = weak.lock()) (void)self->Close();
      },
      nullptr, [&] { closes++; });
  ASSERT_TRUE(Connect(*c, Verifier()));
  // The shell joins b''ye into bye, but the echoed input keeps the quotes. Only the command's real
  // output therefore triggers the close.
  ASSERT_TRUE(c->Write("echo b''ye\n"));
  EXPECT_TRUE(ts::WaitUntil([&] { return closes == 1; }, ts::kDeadline));
  EXPECT_FALSE(c->IsConnected());
  c.reset();  // joins what is left
  EXPECT_EQ(closes, 1);
}

TEST_F(ClientTest, RefusedAuthenticationNamesTheMethodsTried) {
  auto p = KeyProfile(sshd_->Port(), other_->privatePath);
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  auto r = Connect(*c, Verifier());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "SSH handshake failed: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "publickey], no supported methods remain");
  EXPECT_TRUE(c->Close());
  // The session never opened, so Close succeeds without reporting a close.
  EXPECT_EQ(sink.Closes(), 0);
}

// The blocks depend on their order through store_: the first records the key, the second connects
// with that record, the third spoils it and the fourth clears it.
TEST_F(ClientTest, HostKeyPoliciesAgainstTheServer) {
  // accept-new stores the key; ssh-keygen agrees on the fingerprint.
  {
    auto c = Client::NewClient(Profile());
    ASSERT_TRUE(Connect(*c, Verifier("accept-new")));
    c->Close();
    ASSERT_EQ(store_->rows.size(), 1u);
    auto& r = store_->rows[0];
    EXPECT_EQ(r.Host, "127.0.0.1");
    EXPECT_EQ(r.Port, sshd_->Port());
    EXPECT_EQ(r.Fingerprint, sshd_->HostKeyFingerprint("ed25519")) << r.KeyType;
    EXPECT_EQ(r.KeyType, "ssh-ed25519");
    EXPECT_TRUE(r.Trusted);
  }
  // strict connects with the record, and refuses an unknown host.
  {
    auto c = Client::NewClient(Profile());
    EXPECT_TRUE(Connect(*c, Verifier("strict")));
    c->Close();
    // A separate empty store makes the host unknown while store_ keeps its record for the next
    // block.
    auto empty = std::make_shared<MemStore>();
    auto v = std::make_shared<HostKeyVerifier>(empty, "strict");
    auto c2 = Client::NewClient(Profile());
    auto r = c2->ConnectWithHostKeyCallback(v->HostKeyCallback(), NoSecret(), NoSecret());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), Sprintf("SSH handshake failed: ssh: handshake failed: host key for 127.0.0.1:%d is "
                                        "not known (policy: strict)",
                                        sshd_->Port()));
  }
  // A changed key is refused under ask without asking.
  {
    store_->rows[0].Fingerprint = "SHA256:AAAA";
    int prompts = 0;
    auto v = Verifier("ask");
    v->SetPromptHandler([&](const std::string&, const std::string&, const std::string&) -> Result<bool> {
      prompts++;
      // The handler would accept, so the refusal can only come from the changed fingerprint, not
      // from an answer.
      return true;
    });
    auto c = Client::NewClient(Profile());
    auto r = Connect(*c, v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("host key for 127.0.0.1 has changed!"), std::string::npos);
    EXPECT_EQ(prompts, 0);
  }
  // ask with no record shows host, type and fingerprint; a no refuses.
  {
    store_->rows.clear();
    std::string seen;
    auto v = Verifier("ask");
    v->SetPromptHandler([&](const std::string& h, const std::string& t, const std::string& f) -> Result<bool> {
      seen = h + " " + t + " " + f;
      return false;
    });
    auto c = Client::NewClient(Profile());
    auto r = Connect(*c, v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("host key for 127.0.0.1:" + std::to_string(sshd_->Port()) + " rejected by user"),
              std::string::npos);
    EXPECT_EQ(seen, "127.0.0.1 ssh-ed25519 " + sshd_->HostKeyFingerprint("ed25519"));
    // A rejected key must leave no record, or a later connection could find it known.
    EXPECT_TRUE(store_->rows.empty());
  }
}

TEST_F(ClientTest, KeepaliveWaitIsBoundedWhenThePeerGoesSilent) {
  // Declared before the client and so destroyed after it, which keeps the route to the server in
  // place while the client shuts down.
  Relay relay(sshd_->Port());
  int relayPort = relay.Port();
  auto c = Client::NewClient(KeyProfile(relayPort, key_->privatePath));
  ASSERT_TRUE(Connect(*c, Verifier()));
  auto conn = c->SSHConn();
  // Shows that keepalives pass through the relay before the freeze, so the later failure is due to
  // the silence.
  auto ok = conn->Keepalive(ts::kDeadline);
  ASSERT_TRUE(ok) << ok.error().Text();
  relay.frozen = true;
  auto t0 = std::chrono::steady_clock::now();
  auto dead = conn->Keepalive(std::chrono::milliseconds(700));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Text(), "no keepalive reply within 700ms");
  EXPECT_LT(took, ts::kDeadline / 2);  // the frozen relay never answers
  // Once the peer answers again the late reply is absorbed and keepalives work.
  relay.frozen = false;
  auto again = conn->Keepalive(ts::kDeadline);
  EXPECT_TRUE(again) << again.error().Text();
  c->Close();
}

TEST_F(ClientTest, KeepaliveTaskReportsASilentPeerAndStaysOpen) {
  Relay relay(sshd_->Port());
  int relayPort = relay.Port();
  auto p = KeyProfile(relayPort, key_->privatePath);
  p.SSH->KeepaliveInterval = 1;
  auto c = Client::NewClient(p);
  Sink sink;
  sink.Attach(*c);
  ASSERT_TRUE(Connect(*c, Verifier()));
  relay.frozen = true;
  // The reply may take at most 5 s (the bound for short intervals).
  ASSERT_TRUE(ts::WaitUntil([&] { return !sink.Errors().empty(); }, ts::kDeadline));
  // Only the first report is checked, since the client stays open and may add more.
  EXPECT_EQ(sink.Errors()[0], "keepalive failed: no keepalive reply within 5s");
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(sink.Closes(), 0);
  // The relay is still frozen, so Close has to finish without any answer from the peer.
  c->Close();
}

TEST_F(ClientTest, NoDescriptorOrThreadIsLeftBehind) {
  // Warm up libssh's one-time state.
  {
    auto c = Client::NewClient(Profile());
    ASSERT_TRUE(Connect(*c, Verifier()));
    c->Close();
  }
  int fds = ts::CountOpenFds();
  int threads = ts::CountThreads();
  // Each round takes three paths: a full session with a command, a refused login, and a port with
  // no listener. A leak of one descriptor per round would leave the count 3 above the baseline.
  for (int i = 0; i < 3; i++) {
    auto c = Client::NewClient(Profile());
    ASSERT_TRUE(Connect(*c, Verifier()));
    ASSERT_TRUE(c->RunCommand("true"));
    c->Close();
    auto bad = Client::NewClient(KeyProfile(sshd_->Port(), other_->privatePath));
    ASSERT_FALSE(Connect(*bad, Verifier()));
    auto refused = Client::NewClient(KeyProfile(ts::FreePort(), key_->privatePath));
    ASSERT_FALSE(Connect(*refused, Verifier()));
  }
  // Threads and sockets may take a moment to go away after Close, so the counts are polled. Both
  // must match the baseline in the same check.
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountOpenFds() == fds && ts::CountThreads() == threads; },
                            ts::kDeadline))
      << ts::CountOpenFds() << " fds vs " << fds << ", " << ts::CountThreads() << " threads vs " << threads;
}

}  // namespace
}  // namespace tq::sshclient::testing
