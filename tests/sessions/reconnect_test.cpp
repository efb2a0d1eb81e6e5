// Automatic reconnection against a real sshd behind a relay that can crash
// and restart on the same port; the delays run on the test clock.
#include "connfixture.hpp"
#include "core/format.hpp"
#include "relay.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

// One sshd, key pair and key directory serve the whole suite, while gtest builds a new fixture
// object, and so a new relay, for each test. Profiles dial the relay's port and never the sshd's
// own, so Down and Up look like a server crash and restart although the sshd keeps running. A
// session's progress is read back from the events recorded in ui.
class ReconnectTest : public ConnectorTest {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    auto k = ts::GenerateKey(keys_->Path(), "id_reconnect");
    ASSERT_TRUE(k);
    key_ = new ts::KeyPair(*k);
    ASSERT_TRUE(ts::EnsureUser("tqsshpw", "Pw-4-tests"));
    // The key has to exist before the server starts, because its public line goes into the
    // options. Password login is switched on as well, for the test that uses the tqsshpw account.
    ts::SshdOptions o;
    o.authorizedKeys = {key_->publicLine};
    o.passwordAuth = true;
    sshd_ = ts::Sshd::Start(o).release();
    ASSERT_NE(sshd_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }
  void TearDown() override {
    // A responder may hold what the test body made; Shutdown answers any
    // prompt still open.
    ui->SetResponder(nullptr);
    // The relay outlives the base class teardown, so PendingState can still describe it during
    // that step. After the reset its null check leaves the relay's line out.
    ConnectorTest::TearDown();
    relay.reset();
  }
  std::string PendingState() override {
    std::string out = ConnectorTest::PendingState();
    if (relay) out += relay->State() + "\n";
    return out;
  }
  // From the reconnection's thread, where no ASSERT can end the test.
  void BringUp() {
    // Up returns only when the relay is listening again or its deadline has passed. A caller
    // inside a delay hook therefore holds back the next attempt until the port accepts
    // connections.
    if (auto e = relay->Up(); !e.empty()) ADD_FAILURE() << e;
  }
  // maxTries limits the reconnection attempts after a lost connection; the first connect is not
  // counted. The profile logs in with the suite's key, and tests that need another login change
  // the returned copy.
  models::Profile Profile(int64_t maxTries) {
    models::Profile p;
    p.ID = "prof-re";
    p.DisplayName = "re";
    p.Protocol = "ssh";
    p.Host = "127.0.0.1";
    p.Port = relay->Port();
    p.Username = ts::TestLogin();
    p.ConnectTimeout = 5;
    models::SSHConfig s;
    s.PrivateKeyPath = key_->privatePath;
    s.AuthMethods = std::vector<std::string>{"publickey"};
    s.HostKeyPolicy = "accept-new";
    s.AutoReconnect = true;
    s.MaxReconnectTries = maxTries;
    p.SSH = s;
    return p;
  }
  // Collects what the page was told, in event order. An event without delaySec yields -1, so a
  // missing field shows up as a mismatch instead of passing unnoticed.
  std::vector<int64_t> AnnouncedDelays(const std::string& id) {
    std::vector<int64_t> out;
    for (auto& e : ui->Named("session:state", id))
      if (e.payload.value("state", "") == "reconnecting") out.push_back(e.payload.value("delaySec", int64_t(-1)));
    return out;
  }
  std::vector<std::chrono::milliseconds> Delays() {
    // The copy is made under the lock, so callers can compare it while a reconnection thread is
    // still running.
    std::lock_guard lock(clockMu);
    return delays;
  }

  // Reads sshd_ while the fixture object is constructed, which works because SetUpTestSuite runs
  // before the first object exists.
  std::unique_ptr<Relay> relay = std::make_unique<Relay>(sshd_->Port());
  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::Sshd* sshd_;
};
ts::TempDir* ReconnectTest::keys_ = nullptr;
ts::KeyPair* ReconnectTest::key_ = nullptr;
ts::Sshd* ReconnectTest::sshd_ = nullptr;

TEST_F(ReconnectTest, ComesBackAfterTheServerRestartsOnTheSamePort) {
  const int threads = ts::CountThreads();
  auto p = Profile(8);
  // The shell has to evaluate the sum: the typed text holds "again-$((2+2))" and only the result
  // holds "again-4". Finding "again-4" thus proves that the command ran and was not merely echoed.
  p.SSH->LoginScripts = std::vector<models::LoginScriptStep>{{"send", "echo again-$((2+2))", 0}};
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(WaitOutput(*id, "again-4"));
  ASSERT_TRUE(m->RenameSession(*id, "kept"));
  ASSERT_TRUE(m->StartRecording(*id, 80, 24));
  // Three attempts find the server down; it is back for the fourth.
  {
    // The hook is set before Down, since the first delay can begin as soon as the connection
    // drops. Delays 1 to 3 leave the port closed; during delay 4 the relay comes back, so attempt
    // 4 succeeds.
    std::lock_guard lock(clockMu);
    onDelay = [this](size_t n) {
      if (n == 4) BringUp();
    };
  }
  ASSERT_EQ(relay->Down(), "");
  ASSERT_TRUE(ui->WaitUntil(
      [&](const std::vector<ts::FakeUI::Event>& evs) {
        // The first connect already left one "connected" in the history, so the return of the
        // session shows only as a second one.
        size_t connected = 0;
        for (auto& e : evs)
          connected += e.name == "session:state" && e.payload.value("state", "") == "connected";
        return connected == 2;
      },
      2 * ts::kDeadline))
      << testing::PrintToString(ui->States(*id));
  // Each failed attempt adds "reconnecting", "connecting", "error". Two initial states, three such
  // groups and the closing "reconnecting", "connecting", "connected" make 14.
  EXPECT_EQ(ui->States(*id),
            (std::vector<std::string>{"connecting", "connected", "reconnecting", "connecting", "error", "reconnecting",
                                      "connecting", "error", "reconnecting", "connecting", "error", "reconnecting",
                                      "connecting", "connected"}));
  EXPECT_EQ(AnnouncedDelays(*id), (std::vector<int64_t>{1, 2, 4, 8}));
  // The delay doubles from one second. The seconds announced to the page and the waits asked of
  // the test clock are checked separately, so the two cannot drift apart.
  EXPECT_EQ(Delays(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TabName, "kept");
  EXPECT_EQ(info->State, "connected");
  EXPECT_TRUE(m->IsRecording(*id));
  EXPECT_EQ(auditStore->Count("connect"), 1u);  // a reconnect writes no connect entry
  // The login script ran again, and the new connection carries input.
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        auto out = Output(*id);
        // The first and last match differ only when the text occurs at least twice. With no match
        // both are npos, which compares equal and keeps the wait going.
        return out.find("again-4") != out.rfind("again-4");
      },
      ts::kDeadline))
      << Output(*id);
  ASSERT_TRUE(Type(*id, "echo back-$((1+2))\n"));
  EXPECT_TRUE(WaitOutput(*id, "back-3"));
  // The same recording went on; what the script typed is not in its input.
  ASSERT_TRUE(m->StopRecording(*id));
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec) << rec.error().Text();
  std::string input;
  for (auto& e : rec->second)
    if (e.Type == "i") input += e.Data;
  EXPECT_EQ(input, "echo back-$((1+2))\n");
  // A user's disconnect never brings it back.
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads + 1; }, ts::kDeadline)) << ts::CountThreads();
  // Still the four delays from the outage; a reconnection started by the disconnect would have
  // announced a fifth.
  EXPECT_EQ(AnnouncedDelays(*id).size(), 4u);
}

TEST_F(ReconnectTest, GivesUpAfterTheLastAttempt) {
  auto id = m->Connect(Profile(2), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_EQ(relay->Down(), "");
  ASSERT_TRUE(ui->WaitFor("session:closed", *id));
  // "session:closed" can be seen before the final state event, so the count is awaited too: 2
  // initial states, 2 failed attempts of 3 states each, and "disconnected" make 9.
  ASSERT_TRUE(ui->WaitStateCount(*id, 9));
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected", "reconnecting", "connecting", "error",
                                                       "reconnecting", "connecting", "error", "disconnected"}));
  auto last = ui->Named("session:state", *id).back();
  EXPECT_EQ(last.payload.value("error", ""), "auto-reconnect failed after maximum attempts");
  auto info = m->GetSession(*id);
  ASSERT_TRUE(info);  // still registered
  EXPECT_EQ(info->State, "disconnected");
  EXPECT_FALSE(info->Error.empty());
}

TEST_F(ReconnectTest, CloseOrCancelDuringTheDelay) {
  const int threads = ts::CountThreads();
  // Held delays keep both sessions in "reconnecting", so neither dials again before it is
  // disconnected or cancelled.
  holdDelays = true;
  auto a = m->Connect(Profile(5), nullptr);
  auto b = m->Connect(Profile(5), nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(ui->WaitForState(*a, "connected"));
  ASSERT_TRUE(ui->WaitForState(*b, "connected"));
  ASSERT_EQ(relay->Down(), "");
  ASSERT_TRUE(ui->WaitForState(*a, "reconnecting"));
  ASSERT_TRUE(ui->WaitForState(*b, "reconnecting"));
  // The two ways out differ: Disconnect ends the wait without another state event, while
  // CancelReconnect reports "disconnected" and leaves the session registered.
  ASSERT_TRUE(m->Disconnect(*a));
  m->CancelReconnect(*b);
  // Falling back to the starting count shows that both waits were ended even though the delays are
  // held. The state lists are compared only after that.
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads; }, ts::kDeadline)) << ts::CountThreads();
  EXPECT_EQ(ui->States(*a), (std::vector<std::string>{"connecting", "connected", "reconnecting"}));
  EXPECT_EQ(ui->States(*b), (std::vector<std::string>{"connecting", "connected", "reconnecting", "disconnected"}));
  auto info = m->GetSession(*b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->State, "disconnected");
  m->CancelReconnect(*b);  // nothing pending any more: no further event
  EXPECT_EQ(ui->States(*b).size(), 4u);
}

TEST_F(ReconnectTest, AsksForThePasswordAgainThroughThePage) {
  auto p = Profile(3);
  p.Username = "tqsshpw";
  p.SSH->PrivateKeyPath.clear();
  p.SSH->AuthMethods = std::vector<std::string>{"password"};
  p.SSH->SecretMode = models::kSecretAskEveryTime;
  // Shared ownership, because the responder keeps its copy until TearDown removes it, after this
  // test body has returned.
  auto prompts = std::make_shared<std::atomic<int>>(0);
  ui->SetResponder([this, prompts](const std::string& name, const Json& e) {
    if (name != "session:secret:prompt") return;
    (*prompts)++;
    EXPECT_EQ(e.value("title", ""), "Reconnection Credentials");
    EXPECT_EQ(e.value("message", ""), "Enter password:");
    m->RespondSecret(e.value("requestID", ""), "Pw-4-tests", false);
  });
  // This callback supplies the password for the first connect only. The reconnection has to ask
  // through the "session:secret:prompt" event, which the responder above answers and counts.
  auto id = m->Connect(p, [](const std::string&) -> Result<std::string> { return std::string("Pw-4-tests"); });
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  {
    std::lock_guard lock(clockMu);
    // Runs at every delay, so the first attempt already finds the port open. Calling Up on a
    // listening relay returns at once, which makes repeats harmless.
    onDelay = [this](size_t) { BringUp(); };
  }
  ASSERT_EQ(relay->Down(), "");
  // Back once the page has answered the reconnection's own prompt.
  ASSERT_TRUE(ui->WaitUntil(
      [&](const std::vector<ts::FakeUI::Event>& evs) {
        size_t connected = 0;
        for (auto& e : evs) connected += e.name == "session:state" && e.payload.value("state", "") == "connected";
        return connected == 2;
      },
      2 * ts::kDeadline));
  auto states = ui->States(*id);
  std::string errors;
  for (auto& e : ui->Named("session:state", *id)) errors += e.payload.value("error", "") + ";";
  ASSERT_GE(states.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 4),
            (std::vector<std::string>{"connecting", "connected", "reconnecting", "connecting"}));
  EXPECT_EQ(states.back(), "connected");
  // One attempt is enough; on a loaded machine the relay's fresh listener has
  // been seen to reset a first handshake, and the next attempt then connects.
  // Any extra attempt must have failed on the transport, never on the password.
  for (size_t i = 4; i + 1 < states.size(); ++i) EXPECT_NE(states[i], "connected") << errors;
  // The shortened word matches both "authenticate" and "authentication" in the collected error
  // texts.
  EXPECT_EQ(errors.find("authenticat"), std::string::npos) << errors;
  EXPECT_GE(prompts->load(), 1);
  // The responder counts prompts for any session, while this list is limited to one id. Equal
  // numbers mean that each prompt carried this session's id.
  EXPECT_EQ(ui->Named("session:secret:prompt", *id).size(), size_t(prompts->load()));
}

}  // namespace
}  // namespace tq::sessions
