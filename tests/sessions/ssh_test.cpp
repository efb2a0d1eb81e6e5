/*
 * Runs SSH sessions against a live sshd and checks what the session manager reports: UI events,
 * session state, audit entries, terminal output and SFTP results. The suite's set-up makes one
 * key, one password login and one server, and the profile builders read them, so they need that
 * set-up first. Connect hands back an id before the outcome is known, so a test waits on the fake
 * UI for a state and then drives or inspects the session by that id. The base fixture answers host
 * key questions and counts them.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "connfixture.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "storage/fieldcrypt.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

class SSHSessionTest : public ConnectorTest {
 protected:
  // The key comes before the server because its public line goes into the server's options.
  // ASSERT_* leaves this function at the first failure, so the later pointers then stay null.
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
  // Deletes in reverse order of creation, so the folder the key was generated in goes last. After
  // a failed set-up some pointers are null, which delete accepts.
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }
  // Offers only public key login and sets no host key policy, so the first contact asks the user.
  // Tests that don't want the question set "accept-new" on their copy.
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
  // Drops the key, so the password is the only way in. The profile doesn't hold it: the connect
  // has to call the prompt function given to Connect.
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

// The zeroed address names port 0, so the kernel picks an unused port, which getsockname reads
// back. The socket is closed again so a forward can bind that number.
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
  // Taken before anything is opened: after the disconnect both counts must fall back to these. The
  // busy socket is opened later, so it has to be closed before the comparison.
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
  // One rule per outcome: "a" has a free port and starts, "b" is disabled and must give no event,
  // "c" wants the port held by busy and fails.
  p.SSH->PortForwards = std::vector<models::PortForward>{rule("a", FreePort(), true), rule("b", FreePort(), false),
                                                         rule("c", ntohs(a.sin_port), true)};
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected")) << sshd_->Log();
  EXPECT_EQ(hostKeyPrompts.load(), 1);
  auto verify = ui->Named("session:hostkey:verify", *id);
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].payload.value("fingerprint", ""), sshd_->HostKeyFingerprint("ed25519"));
  // Forwards are tried between connecting and connected, and the failure of "c" does not stop the
  // session.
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

  // bash writes back the size it read at start-up; a resize before its first
  // command runs could be undone.
  ASSERT_TRUE(Type(*id, "echo up-$((2+3))\n"));
  // The terminal echoes the typed line, which holds up-$((2+3)). Only the shell's own result
  // contains up-5, so a match proves that the command ran. The other arithmetic commands in these
  // tests work the same way.
  ASSERT_TRUE(WaitOutput(*id, "up-5")) << Output(*id);
  // The call takes columns first, while stty size prints rows first: 100, 30 comes back as "30
  // 100".
  ASSERT_TRUE(m->ResizeSession(*id, 100, 30));
  ASSERT_TRUE(Type(*id, "stty size; echo out-$((6*7))\n"));
  EXPECT_TRUE(WaitOutput(*id, "out-42")) << Output(*id);
  EXPECT_TRUE(WaitOutput(*id, "30 100")) << Output(*id);
  ASSERT_TRUE(m->Disconnect(*id));
  ::close(busy);
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads && ts::CountOpenFds() <= fds; }, ts::kDeadline))
      << ts::CountThreads() << " threads, " << ts::CountOpenFds() << " fds";

  auto again = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(again);
  ASSERT_TRUE(ui->WaitForState(*again, "connected"));
  EXPECT_EQ(hostKeyPrompts.load(), 1);
  // The shell ends: the session is reported closed.
  ASSERT_TRUE(Type(*again, "exit\n"));
  EXPECT_TRUE(ui->WaitFor("session:closed", *again));
}

// The fixture answers the question with a refusal. Connect itself still succeeds; the failure
// arrives as the session's error state, and no connect audit entry is written for it.
TEST_F(SSHSessionTest, RefusedOrUnansweredHostKeyFails) {
  acceptHostKey = false;
  auto id = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "error"));
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_NE(info->Error.find("host key"), std::string::npos) << info->Error;
  EXPECT_EQ(auditStore->Count("connect"), 0u);
}

TEST_F(SSHSessionTest, PromptedPasswordAndAWrongOne) {
  auto p = PasswordProfile();
  p.SSH->HostKeyPolicy = "accept-new";
  // Atomic because the prompt function may run on a thread other than the test's.
  std::atomic<int> asked{0};
  auto id = m->Connect(p, [&](const std::string& message) -> Result<std::string> {
    asked++;
    EXPECT_EQ(message, "Enter password:");
    return std::string("Pw-4-tests");
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected")) << m->GetSession(*id)->Error;
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE(Type(*id, "whoami\n"));
  EXPECT_TRUE(WaitOutput(*id, "tqsshpw"));

  // The first session is still open here, so this one runs beside it from the same profile.
  auto bad = m->Connect(p, [&](const std::string&) -> Result<std::string> { return std::string("wrong"); });
  ASSERT_TRUE(bad);
  ASSERT_TRUE(ui->WaitForState(*bad, "error"));
  EXPECT_NE(m->GetSession(*bad)->Error.find("unable to authenticate"), std::string::npos)
      << m->GetSession(*bad)->Error;

  // No prompt function: a getter that must ask fails, and so does the login.
  auto none = m->Connect(p, nullptr);
  ASSERT_TRUE(none);
  ASSERT_TRUE(ui->WaitForState(*none, "error"));
}

TEST_F(SSHSessionTest, CloseWhileTheHostKeyIsAskedEndsTheAttempt) {
  const int threads = ts::CountThreads();
  answerHostKey = false;
  auto id = m->Connect(KeyProfile(), nullptr);
  ASSERT_TRUE(id);
  // Without this wait the disconnect could come before the question was asked and test another
  // path.
  ASSERT_TRUE(ui->WaitFor("session:hostkey:verify", *id));
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads; }, ts::kDeadline)) << ts::CountThreads();
  EXPECT_FALSE(m->GetSessionInfo(*id));
  // A close by the user is no failure: no further state is reported after connecting.
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting"}));
  EXPECT_EQ(auditStore->Count("connect"), 0u);
}

// The first step's output arrives as RE and then, a second later, ADY-42, so the wait step must
// match across separate pieces of output. The typed command does not contain READY-42, so its echo
// cannot satisfy the wait.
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
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(ui->WaitFor("session:debug", *id));
  auto debug = ui->Named("session:debug", *id);
  ASSERT_EQ(debug.size(), 1u);
  // Steps are counted from 1 over the whole list, and the unknown "bogus" step is passed over but
  // keeps its number: send 1, bogus 2, wait 3, send 4, wait 5.
  EXPECT_EQ(debug[0].payload.value("message", ""), "login script step 5 timed out waiting for \"never-printed\"");
  EXPECT_NE(Output(*id).find("step-4"), std::string::npos) << Output(*id);
  // The timeout ends the script but not the session. Had the last line been sent, the terminal's
  // echo alone would show it.
  EXPECT_EQ(Output(*id).find("not-sent"), std::string::npos);
  EXPECT_EQ(m->GetSession(*id)->State, "connected");
}

TEST_F(SSHSessionTest, SFTPPingWorkingFolderAndForwards) {
  auto p = KeyProfile();
  p.SSH->HostKeyPolicy = "accept-new";
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));

  auto ping = m->PingSession(*id);
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_GE(*ping, 0);
  auto cwd = m->GetSessionCwd(*id);
  ASSERT_TRUE(cwd) << cwd.error().Text();
  EXPECT_EQ(cwd->front(), '/');
  EXPECT_NE(cwd->back(), '\n');

  auto home = m->SFTPPwd(*id);
  ASSERT_TRUE(home) << home.error().Text();
  // The name is the same on every run, so a b.bin left by a broken run is removed first. That
  // result is dropped, as there is normally nothing to remove.
  const std::string remote = *home + "/tq-sessions-sftp";
  (void)m->SFTPRemove(*id, remote + "/b.bin");
  ASSERT_TRUE(m->SFTPMkdir(*id, remote));
  std::string payload(300000, 'x');
  // The repeating alphabet makes a misplaced block visible: 32768 is 26 * 1260 + 8, so data
  // shifted by that many bytes is off by 8 letters.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
  ASSERT_TRUE(m->SFTPUploadBytes(*id, remote + "/a.bin", AsBytes(payload)));
  ASSERT_TRUE(m->SFTPRename(*id, remote + "/a.bin", remote + "/b.bin"));
  auto st = m->SFTPStat(*id, remote + "/b.bin");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, int64_t(payload.size()));
  auto list = m->SFTPList(*id, remote);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "b.bin");
  ASSERT_TRUE(m->SFTPDownload(*id, remote + "/b.bin", dir / "b.bin"));
  EXPECT_EQ(ts::ReadFileText(dir / "b.bin"), payload);
  ASSERT_TRUE(m->SFTPRemove(*id, remote + "/b.bin"));
  ASSERT_TRUE(m->SFTPRemove(*id, remote));
  // Progress: both directions, each ending with a "done" event of the full size.
  for (const char* dirn : {"upload", "download"}) {
    std::vector<Json> evs;
    for (auto& e : ui->Named("session:sftp:progress", *id))
      if (e.payload.value("direction", "") == dirn) evs.push_back(e.payload);
    ASSERT_FALSE(evs.empty()) << dirn;
    EXPECT_TRUE(evs.back().value("done", false)) << dirn;
    EXPECT_EQ(evs.back().value("transferred", int64_t(0)), int64_t(payload.size())) << dirn;
    EXPECT_FALSE(evs.back().contains("error"));
  }

  models::PortForward f;
  f.ID = "f1";
  f.Direction = "local";
  f.BindHost = "127.0.0.1";
  f.BindPort = FreePort();
  f.DestHost = "127.0.0.1";
  f.DestPort = sshd_->Port();
  f.Enabled = true;
  ASSERT_TRUE(m->StartPortForward(*id, f));
  EXPECT_FALSE(m->StartPortForward(*id, f));  // already running: the manager's error, no event
  EXPECT_EQ(ui->Named("session:forward:started", *id).size(), 1u);
  auto running = m->ListPortForwards(*id);
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].ID, "f1");
  EXPECT_TRUE(ts::WaitForPort(int(f.BindPort)));
  ASSERT_TRUE(m->StopPortForward(*id, "f1"));
  EXPECT_EQ(ui->Named("session:forward:stopped", *id).size(), 1u);

  // While the session is open, a call meant for another protocol is refused with that protocol's
  // name. After Disconnect the id is forgotten, and the error becomes "not found".
  EXPECT_EQ(m->SendBreak(*id).error().Text(), Sprintf("sessions: session %q is not a Telnet connection", *id));
  EXPECT_EQ(m->GetSessionHistory(*id).error().Text(), Sprintf("sessions: session %q is not a RAW connection", *id));
  EXPECT_EQ(m->IRCJoin(*id, "#x").error().Text(), Sprintf("sessions: session %q is not an IRC connection", *id));
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_EQ(m->SFTPPwd(*id).error().Text(), Sprintf("sessions: session %q not found", *id));
}

// A place that holds the field key but cannot be reached now.
class AwayFieldKey : public storage::FieldKeyProvider {
 public:
  // Fails instead of returning an empty optional: the place cannot say whether it holds a key,
  // which differs from holding none.
  Result<std::optional<storage::FieldKey>> LoadFieldKey() override { return Fail("the credential store does not answer"); }
  Status SaveFieldKey(const storage::FieldKey&) override { return Fail("the credential store does not answer"); }
};

TEST_F(SSHSessionTest, AStoredSecretThatDoesNotOpenFailsTheConnectNamingIt) {
  // Sealed under a key file, read back while only an unreachable place is asked.
  const std::string db = dir / "sealed.db";
  // Writes the profile through a store that has the key, then opens the same database with a
  // provider that cannot deliver it, so the secret comes back as an UnavailableSecrets entry.
  // EXPECT_* is used because ASSERT_* needs a void function.
  auto sealedAs = [&](models::Profile p) {
    auto writer = storage::NewStore(db, std::make_shared<storage::FileFieldKeyProvider>(dir / "field.key"));
    EXPECT_TRUE(writer) << writer.error().Text();
    if (!writer) return p;
    EXPECT_TRUE((*writer)->CreateProfile(p));
    auto reader = storage::NewStore(db, std::make_shared<AwayFieldKey>());
    EXPECT_TRUE(reader) << reader.error().Text();
    if (!reader) return p;
    auto got = (*reader)->GetProfile(p.ID);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : p;
  };
  // "socks" and "noproxy" store the same secret; only the proxy type decides whether it is needed,
  // and so whether the connect must fail.
  struct Case {
    std::string id, field, proxyType;
    bool fails;
  } cases[] = {
      {"socks", "ssh.proxyPassword", "socks5", true},
      {"http", "ssh.proxyPassword", "http", true},
      {"totp", "ssh.totpSecret", "", true},
      {"noproxy", "ssh.proxyPassword", "", false},  // kept for later, not dialled now
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = KeyProfile();
    p.ID = "prof-" + c.id;
    p.SSH->ProxyType = c.proxyType;
    p.SSH->ProxyHost = "127.0.0.1";
    p.SSH->ProxyPort = 9;  // never dialled when the connect fails first
    p.SSH->ProxyUsername = "proxyuser";
    if (c.field == "ssh.proxyPassword") p.SSH->ProxyPassword = "proxy-secret";
    if (c.field == "ssh.totpSecret") p.SSH->TOTPSecret = "JBFHX9CSUMMI2IFV";
    auto read = sealedAs(p);
    ASSERT_EQ(read.UnavailableSecrets.size(), 1u) << testing::PrintToString(read.UnavailableSecrets);
    const std::string reason = read.UnavailableSecrets.begin()->second;
    ASSERT_EQ(read.UnavailableSecrets.begin()->first, c.field);
    // The counter runs on across the cases, so only its change during this connect matters.
    const int asked = hostKeyPrompts.load();
    auto id = m->Connect(read, nullptr);
    ASSERT_TRUE(id);
    if (!c.fails) {
      EXPECT_TRUE(ui->WaitForState(*id, "connected")) << m->GetSession(*id)->Error;
      EXPECT_TRUE(m->Disconnect(*id));
      continue;
    }
    // Waits for either end state, so a connect that wrongly succeeds is seen at once instead of
    // after the deadline; the state list below tells which it was.
    ASSERT_TRUE(ui->WaitUntil(
        [&](const std::vector<ts::FakeUI::Event>& evs) {
          for (auto& e : evs)
            if (e.name == "session:state" && e.payload.value("sessionID", "") == *id &&
                (e.payload.value("state", "") == "error" || e.payload.value("state", "") == "connected"))
              return true;
          return false;
        },
        ts::kDeadline));
    ASSERT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "error"}));
    const std::string error = m->GetSession(*id)->Error;
    EXPECT_NE(error.find(Sprintf("ssh: stored secret %q cannot be used: %s", c.field, reason)), std::string::npos)
        << error;
    EXPECT_EQ(hostKeyPrompts.load(), asked);  // failed before any dial
  }
  EXPECT_EQ(auditStore->Count("connect"), 1u);  // only the profile without a proxy
}

}  // namespace
}  // namespace tq::sessions
