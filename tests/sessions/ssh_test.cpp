#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "connfixture.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

class SSHSessionTest : public ConnectorTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    auto k = ts::GenerateKey(keys_->Path(), "id_sessions");
    ASSERT_TRUE(k);
    key_ = new ts::KeyPair(*k);
    ASSERT_TRUE(ts::EnsureUser("tqsshpw", "Pw-4-tests")) << "useradd/chpasswd failed";
    ts::SshdOptions o;
    o.authorizedKeys = {key_->publicLine};
    o.passwordAuth = true;
    sshd_ = ts::Sshd::Start(o).release();
    ASSERT_NE(sshd_, nullptr) << "sshd did not start";
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }
  static models::Profile KeyProfile() {
    models::Profile p;
    p.ID = "prof-ssh";
    p.DisplayName = "box";
    p.Protocol = "ssh";
    p.Host = "127.0.0.1";
    p.Port = sshd_->Port();
    p.Username = ts::TestLogin();
    p.ConnectTimeout = 10;
    models::SSHConfig s;
    s.PrivateKeyPath = key_->privatePath;
    s.AuthMethods = std::vector<std::string>{"publickey"};
    p.SSH = s;
    return p;
  }
  static models::Profile PasswordProfile() {
    auto p = KeyProfile();
    p.Username = "tqsshpw";
    p.SSH->PrivateKeyPath.clear();
    p.SSH->AuthMethods = std::vector<std::string>{"password"};
    p.SSH->SecretMode = models::kSecretAskEveryTime;
    return p;
  }

  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::Sshd* sshd_;
};
ts::TempDir* SSHSessionTest::keys_ = nullptr;
ts::KeyPair* SSHSessionTest::key_ = nullptr;
ts::Sshd* SSHSessionTest::sshd_ = nullptr;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(SSHSessionTest, AsksForTheHostKeyStartsForwardsAndRunsATerminal) {
  const int fds = ts::CountOpenFds();
  const int threads = ts::CountThreads();
  // A port held here makes the third forward fail.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &n);

  auto p = KeyProfile();
  auto rule = [](std::string id, int port, bool on) {
    models::PortForward f;
    f.ID = id;
    f.Label = "fwd " + id;
    f.Direction = "local";
    f.BindHost = "127.0.0.1";
    f.BindPort = port;
    f.DestHost = "127.0.0.1";
    f.DestPort = 9;
    f.Enabled = on;
    return f;
  };
  p.SSH->PortForwards = std::vector<models::PortForward>{rule("a", FreePort(), true), rule("b", FreePort(), false),
                                                         rule("c", ntohs(a.sin_port), true)};
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected", 20s)) << sshd_->Log();
  EXPECT_EQ(hostKeyPrompts.load(), 1);
  auto verify = ui->Named("session:hostkey:verify", *id);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].payload.value("fingerprint", ""), sshd_->HostKeyFingerprint("ed25519"));
  EXPECT_EQ(Sequence(*id, {"session:state", "session:forward:started", "session:forward:error"}),
            (std::vector<std::string>{"state:connecting", "session:forward:started", "session:forward:error",
                                      "state:connected"}));
  auto started = ui->Named("session:forward:started", *id);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload["forward"].value("id", ""), "a");
  auto failed = ui->Named("session:forward:error", *id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.value("forwardID", ""), "c");
  EXPECT_EQ(failed[0].payload.value("label", ""), "fwd c");
  EXPECT_FALSE(failed[0].payload.value("error", "").empty());
  // The key is remembered: a second session asks nothing.
  auto known = store->GetKnownHost("127.0.0.1", sshd_->Port());
  ASSERT_TRUE(known && *known);

  ASSERT_TRUE(m->ResizeSession(*id, 100, 30));
  ASSERT_TRUE(Type(*id, "stty size; echo out-$((6*7))\n"));
  EXPECT_TRUE(WaitOutput(*id, "out-42")) << Output(*id);
  EXPECT_TRUE(WaitOutput(*id, "30 100")) << Output(*id);
  ASSERT_TRUE(m->Disconnect(*id));
  ::close(busy);
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads && ts::CountOpenFds() <= fds; }, 10s))
      << ts::CountThreads() << " threads, " << ts::CountOpenFds() << " fds";

  auto again = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(again);
  ASSERT_TRUE(ui->WaitForState(*again, "connected", 20s));
  EXPECT_EQ(hostKeyPrompts.load(), 1);
  // The shell ends: the session is reported closed.
  ASSERT_TRUE(Type(*again, "exit\n"));
  EXPECT_TRUE(ui->WaitFor("session:closed", *again, 15s));
}

TEST_F(SSHSessionTest, RefusedOrUnansweredHostKeyFails) {
  acceptHostKey = false;
  auto id = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "error", 20s));
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_NE(info->Error.find("host key"), std::string::npos) << info->Error;
  EXPECT_EQ(auditStore->Count("connect"), 0u);
}

TEST_F(SSHSessionTest, PromptedPasswordAndAWrongOne) {
  auto p = PasswordProfile();
  p.SSH->HostKeyPolicy = "accept-new";
  std::atomic<int> asked{0};
  auto id = m->Connect(p, [&](const std::string& message) -> Result<std::string> {
    asked++;
    EXPECT_EQ(message, "Enter password:");
    return std::string("Pw-4-tests");
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected", 20s)) << m->GetSession(*id)->Error;
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(Type(*id, "whoami\n"));
  EXPECT_TRUE(WaitOutput(*id, "tqsshpw"));

  auto bad = m->Connect(p, [&](const std::string&) -> Result<std::string> { return std::string("wrong"); });
  ASSERT_TRUE(bad);
  ASSERT_TRUE(ui->WaitForState(*bad, "error", 20s));
  EXPECT_NE(m->GetSession(*bad)->Error.find("unable to authenticate"), std::string::npos)
      << m->GetSession(*bad)->Error;

  // No prompt function: a getter that must ask fails, and so does the login.
  auto none = m->Connect(p, nullptr);
  ASSERT_TRUE(none);
  ASSERT_TRUE(ui->WaitForState(*none, "error", 20s));
}

TEST_F(SSHSessionTest, CloseWhileTheHostKeyIsAskedEndsTheAttempt) {
  const int threads = ts::CountThreads();
  answerHostKey = false;
  auto id = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitFor("session:hostkey:verify", *id, 20s));
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads; }, 10s)) << ts::CountThreads();
  EXPECT_FALSE(m->GetSessionInfo(*id));
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting"}));
  EXPECT_EQ(auditStore->Count("connect"), 0u);
}

TEST_F(SSHSessionTest, LoginScriptSendsWaitsAndReportsATimeout) {
  auto p = KeyProfile();
  p.SSH->HostKeyPolicy = "accept-new";
  // The prompt text is printed split over two writes, a second apart.
  p.SSH->LoginScripts = std::vector<models::LoginScriptStep>{
      {"send", "printf 'RE'; sleep 1; printf 'ADY-%s\\n' $((40+2))", 0},
      {"bogus", "", 0},
      {"wait", "READY-42", 5},
      {"send", "echo step-$((2*2))", 0},
      {"wait", "never-printed", 1},
      {"send", "echo not-sent", 0},
  };
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected", 20s));
  ASSERT_TRUE(ui->WaitFor("session:debug", *id, 15s));
  auto debug = ui->Named("session:debug", *id);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].payload.value("message", ""), "login script step 5 timed out waiting for \"never-printed\"");
  EXPECT_NE(Output(*id).find("step-4"), std::string::npos) << Output(*id);
  EXPECT_EQ(Output(*id).find("not-sent"), std::string::npos);
  EXPECT_EQ(m->GetSession(*id)->State, "connected");
}

}  // namespace
}  // namespace tq::sessions
