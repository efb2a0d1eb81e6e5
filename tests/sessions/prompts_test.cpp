/*
 * Checks how a session gets its secrets and its host-key decisions. The first half calls the
 * credential getters directly, with in-memory stores and a scripted prompt, and looks at what was
 * read, asked, stored and audited under keys of the form "profile:<id>:<kind>". The second half
 * goes through the manager: a connect or a helper thread blocks on a prompt, the fake page
 * receives an event with a requestID, and the response carrying that ID releases the waiting side.
 * Timeouts, closing a session, a stop request and Shutdown must release it as well.
 */
#include <thread>

#include "core/format.hpp"
#include "fixture.hpp"
#include "secrets/vault.hpp"
#include "support/deadline.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClient;

class FakeSource : public SecretSource {
 public:
  Result<std::string> Get(const std::string& name) override {
    std::lock_guard l(mu);
    // Counted before any failure, so a count of 0 proves that the source was not consulted at all.
    ++gets;
    if (failGet) return Fail("unavailable");
    auto it = values.find(name);
    if (it == values.end()) return Fail("not found");
    return it->second;
  }
  Status Set(const std::string& name, std::string_view v) override {
    std::lock_guard l(mu);
    if (failSet) return Fail("refused");
    values[name] = std::string(v);
    return Ok();
  }
  bool Usable() const override { return usable; }
  std::mutex mu;
  std::map<std::string, std::string> values;
  // usable is only reported through Usable(); Get and Set still work when it is false, so a value
  // read or changed then shows that the caller skipped the check.
  bool failGet = false, failSet = false, usable = true;
  int gets = 0;
};

// Records each message and hands out the queued answers in order, then "typed" once the queue is
// empty. The function from Func() points back to this object, so the Prompter must outlive the
// getters built with it.
struct Prompter {
  std::vector<std::string> asked;
  std::vector<Result<std::string>> answers;
  PromptFunc Func() {
    return [this](const std::string& msg) -> Result<std::string> {
      asked.push_back(msg);
      if (answers.empty()) return std::string("typed");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
};

class GetterTest : public ::testing::Test {
 protected:
  // The stores share their pointers with the fixture, so a test can change or inspect them after a
  // getter has been built.
  CredentialStores Stores() { return {keychain, vault, auditLog}; }
  std::shared_ptr<FakeSource> keychain = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSource> vault = std::make_shared<FakeSource>();
  std::shared_ptr<MemAudit> auditStore = std::make_shared<MemAudit>();
  std::shared_ptr<audit::Logger> auditLog = audit::NewLogger(auditStore);
  Prompter prompter;
};

TEST_F(GetterTest, SavedPrefersTheKeychainAndAudits) {
  keychain->values["profile:p1:password"] = "from-keychain";
  vault->values["profile:p1:password"] = "from-vault";
  auto get = buildSecretCallback(Stores(), "p1", "password", "saved", prompter.Func());
  EXPECT_EQ(*get(), "from-keychain");
  auto entries = auditStore->Entries("secret.access");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ProfileID, "p1");
  EXPECT_EQ(entries[0].Details, "Accessed password credential");
  EXPECT_TRUE(prompter.asked.empty());

  // The same getter is used again: it looks in the stores on each call, so with the keychain
  // emptied it now finds the vault's value, and audits that read too.
  keychain->values.clear();
  EXPECT_EQ(*get(), "from-vault");
  EXPECT_EQ(auditStore->Entries("secret.access").size(), 2u);
}

TEST_F(GetterTest, SavedWithNothingUsableAsksAndDoesNotStore) {
  // The keychain refuses reads and writes and the vault is not usable, so the typed answer has
  // nowhere to go. The vault's old value must be neither returned nor overwritten.
  keychain->failGet = keychain->failSet = true;
  vault->usable = false;
  vault->values["profile:p1:password"] = "hidden while locked";
  auto get = buildSecretCallback(Stores(), "p1", "password", "saved", prompter.Func());
  EXPECT_EQ(*get(), "typed");
  EXPECT_EQ(prompter.asked, (std::vector<std::string>{"Enter password:"}));
  EXPECT_EQ(vault->values.at("profile:p1:password"), "hidden while locked");
  EXPECT_TRUE(auditStore->Entries().empty());
}

TEST_F(GetterTest, SavedStoresTheAnswerAndAnEmptyOneAsksAgain) {
  // The first call returns the empty answer and stores it. The second finds that empty value, asks
  // again and replaces it with "second".
  prompter.answers = {std::string(""), std::string("second")};
  auto get = buildSecretCallback(Stores(), "p1", "passphrase", "saved", prompter.Func());
  EXPECT_EQ(*get(), "");
  EXPECT_EQ(keychain->values.at("profile:p1:passphrase"), "");
  EXPECT_EQ(*get(), "second");  // the stored empty value counts as missing
  EXPECT_EQ(prompter.asked.size(), 2u);
  EXPECT_EQ(keychain->values.at("profile:p1:passphrase"), "second");
  // Without a keychain store (or when it refuses) the vault keeps it.
  keychain->failSet = true;
  prompter.answers = {std::string("third")};
  auto get2 = buildSecretCallback(Stores(), "p2", "password", "saved", prompter.Func());
  // Neither store holds anything for p2, so the getter asks; the keychain refuses the answer and
  // the vault takes it.
  EXPECT_EQ(*get2(), "third");
  EXPECT_EQ(vault->values.at("profile:p2:password"), "third");
}

TEST_F(GetterTest, SessionOnlyAsksOncePerGetter) {
  keychain->values["profile:p1:password"] = "stored";
  auto get = buildSecretCallback(Stores(), "p1", "password", "session-only", prompter.Func());
  EXPECT_EQ(*get(), "typed");
  // The answer is kept inside the getter, so the second call neither asks nor touches a store.
  EXPECT_EQ(*get(), "typed");
  EXPECT_EQ(prompter.asked.size(), 1u);
  EXPECT_EQ(keychain->gets, 0);
  EXPECT_TRUE(auditStore->Entries().empty());
  // The next attempt builds a new getter, which asks again.
  auto next = buildSecretCallback(Stores(), "p1", "password", "session-only", prompter.Func());
  EXPECT_EQ(*next(), "typed");
  EXPECT_EQ(prompter.asked.size(), 2u);
}

TEST_F(GetterTest, OtherModesAskEveryTimeAndReadNothing) {
  keychain->values["profile:p1:password"] = "stored";
  // An empty or unknown mode behaves like ask-every-time: a prompt on each call, with no store
  // read and nothing audited.
  for (const char* mode : {"ask-every-time", "", "prompt", "whatever"}) {
    prompter.asked.clear();
    auto get = buildSecretCallback(Stores(), "p1", "password", mode, prompter.Func());
    EXPECT_EQ(*get(), "typed");
    EXPECT_EQ(*get(), "typed");
    EXPECT_EQ(prompter.asked.size(), 2u) << mode;
  }
  EXPECT_EQ(keychain->gets, 0);
  EXPECT_TRUE(auditStore->Entries().empty());
}

TEST_F(GetterTest, PromptFailuresPassThroughAndStoreNothing) {
  // One queued failure, after which the prompter falls back to "typed"; the second call can only
  // succeed if the failure was not remembered.
  prompter.answers = {Fail("user cancelled secret prompt")};
  auto get = buildSecretCallback(Stores(), "p1", "password", "session-only", prompter.Func());
  EXPECT_EQ(get().error().Text(), "user cancelled secret prompt");
  EXPECT_EQ(*get(), "typed");  // nothing was cached by the failure

  prompter.answers = {Fail("secret prompt timed out")};
  auto saved = buildSecretCallback(Stores(), "p1", "token", "saved", prompter.Func());
  EXPECT_EQ(saved().error().Text(), "secret prompt timed out");
  EXPECT_TRUE(keychain->values.empty());

  // With empty stores and no prompt function there is no way left to get a value, so the error
  // names the kind of secret.
  auto none = buildSecretCallback(Stores(), "p1", "github-token", "saved", nullptr);
  EXPECT_EQ(none().error().Text(), "no github-token available and no prompt callback provided");
}

TEST_F(GetterTest, PromptAndStoreSecret) {
  EXPECT_EQ(promptAndStoreSecret(Stores(), "p1", "github-token", "saved", nullptr, "m").error().Text(),
            "no github-token available and no prompt callback provided");
  // An empty answer is an error here, whereas a getter in saved mode returns it and even stores
  // it.
  prompter.answers = {std::string("")};
  EXPECT_EQ(promptAndStoreSecret(Stores(), "p1", "github-token", "saved", prompter.Func(), "Token refused").error().Text(),
            "github-token cannot be empty");
  EXPECT_EQ(prompter.asked.back(), "Token refused");
  EXPECT_EQ(*promptAndStoreSecret(Stores(), "p1", "github-token", "saved", prompter.Func(), "m"), "typed");
  EXPECT_EQ(keychain->values.at("profile:p1:github-token"), "typed");
  // The mode decides about storing: session-only still returns the answer but leaves the keychain
  // without an entry for p9.
  EXPECT_EQ(*promptAndStoreSecret(Stores(), "p9", "github-token", "session-only", prompter.Func(), "m"), "typed");
  EXPECT_FALSE(keychain->values.contains("profile:p9:github-token"));
}

TEST(GetterVault, ReadsAndStoresInARealVault) {
  testsupport::TempDir dir;
  auto vault = std::make_shared<secrets::SecretStore>(dir.Path());
  ASSERT_TRUE(vault->Initialise("master password"));
  // The keychain and the audit log are null, so the vault alone must serve both the read and the
  // write.
  CredentialStores stores{nullptr, VaultSource(vault), nullptr};
  Prompter p;
  auto get = buildSecretCallback(stores, "p1", "password", "saved", p.Func());
  EXPECT_EQ(*get(), "typed");
  EXPECT_EQ(*vault->GetSecret("profile:p1:password"), "typed");
  EXPECT_EQ(*get(), "typed");
  EXPECT_EQ(p.asked.size(), 1u);  // the second read came from the vault
  vault->Lock();
  // The value is still in the vault but cannot be read while it is locked, so the prompt is used
  // again.
  EXPECT_EQ(*get(), "typed");
  EXPECT_EQ(p.asked.size(), 2u);
}

// ---- Host-key and credential prompts through the page ----

class PromptTest : public RegistryTest {
 protected:
  // A connector that asks about a host key and attaches when accepted.
  void UseHostKeyConnector() {
    conn->SetScript([this](ConnectContext& ctx, const std::shared_ptr<FakeClient>& c) -> Status {
      // Blocks the connect until the prompt is answered or ends. Display name and fingerprint both
      // carry the profile's name, so two prompts can be told apart.
      auto accepted = ctx.HostKeyPrompt()(ctx.Profile()->DisplayName, "ssh-ed25519", "SHA256:" + ctx.Profile()->DisplayName);
      {
        // Two connects can run this script at once while the test thread reads the map through
        // Answer.
        std::lock_guard l(mu);
        // Recorded before the script returns, so the entry is there once the resulting state has
        // been seen. It is "yes", "no" or the text of the prompt's error.
        answers[ctx.Profile()->DisplayName] = accepted ? (*accepted ? "yes" : "no") : accepted.error().Text();
      }
      if (!accepted) return Failf("host key prompt failed: %w", accepted.error());
      if (!*accepted) return Fail("host key rejected");
      return ctx.Attach(Slot::SSH, c);
    });
  }
  std::string Answer(const std::string& name) {
    std::lock_guard l(mu);
    return answers.count(name) ? answers[name] : "";
  }
  std::mutex mu;
  std::map<std::string, std::string> answers;
};

TEST_F(PromptTest, TwoHostKeyPromptsAnsweredInReverseOrder) {
  UseHostKeyConnector();
  auto a = m->Connect(Profile("ssh", "alpha"), nullptr);
  auto b = m->Connect(Profile("ssh", "beta"), nullptr);
  // Both prompts must be open before either is answered, or the reverse order would prove nothing.
  ASSERT_TRUE(ui->WaitUntil([](auto& evs) {
    int n = 0;
    for (auto& e : evs) n += e.name == "session:hostkey:verify";
    return n == 2;
  }));
  auto verify = ui->Named("session:hostkey:verify");
  std::map<std::string, Json> byHost;
  // Keyed by host because the two connects may ask in either order.
  for (auto& e : verify) byHost[e.payload["host"]] = e.payload;
  EXPECT_EQ(byHost["alpha"]["sessionID"], *a);
  EXPECT_EQ(byHost["beta"]["fingerprint"], "SHA256:beta");
  EXPECT_EQ(byHost["beta"]["keyType"], "ssh-ed25519");
  // Beta first (accepted), then alpha (refused); a second answer and an
  // answer for an unknown request are dropped.
  ui->Send("session:hostkey:response", {{"requestID", byHost["beta"]["requestID"]}, {"accepted", true}});
  ui->Send("session:hostkey:response", {{"requestID", byHost["beta"]["requestID"]}, {"accepted", false}});
  ui->Send("session:hostkey:response", {{"requestID", "not-a-request"}, {"accepted", true}});
  ui->Send("session:hostkey:response", Json("not a map"));
  ASSERT_TRUE(ui->WaitForState(*b, "connected"));
  ui->Send("session:hostkey:response", {{"requestID", byHost["alpha"]["requestID"]}, {"accepted", "yes"}});
  ASSERT_TRUE(ui->WaitForState(*a, "error"));
  EXPECT_EQ(Answer("beta"), "yes");
  EXPECT_EQ(Answer("alpha"), "no");  // a non-boolean counts as a refusal
  EXPECT_EQ(ui->Named("session:state", *a).back().payload["error"], "host key rejected");
}

TEST_F(PromptTest, HostKeyPromptTimesOutAndALateAnswerIsDropped) {
  // The manager from the first set-up is shut down and a new one built once the 200 ms limit is in
  // place, so that the limit applies to it.
  m->Shutdown();
  hostKeyTimeoutMs = 200;
  SetUp();
  UseHostKeyConnector();
  auto a = m->Connect(Profile("ssh", "late"), nullptr);
  ASSERT_TRUE(ui->WaitForState(*a, "error"));
  EXPECT_EQ(Answer("late"), "host key prompt timed out waiting for user response");
  EXPECT_EQ(ui->Named("session:state", *a).back().payload["error"],
            "host key prompt failed: host key prompt timed out waiting for user response");
  auto rid = ui->Named("session:hostkey:verify")[0].payload["requestID"].get<std::string>();
  m->RespondHostKey(rid, true);  // nothing is waiting: dropped without harm
}

TEST_F(PromptTest, HostKeyPromptNeedsAPageOrASink) {
  auto bare = NewManager(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare->promptHostKey("s", "h", "t", "f").error().Text(), "host key prompt unavailable");
  // An event sink alone is enough to ask; it answers at once here.
  Manager* raw = bare.get();
  // The answer arrives inside the sink call, before promptHostKey can start waiting, so the
  // request has to be registered before its event is sent.
  bare->SetEventSink([raw](const std::string& name, const Json& p) {
    if (name == "session:hostkey:verify") raw->RespondHostKey(p["requestID"], true);
  });
  auto r = bare->promptHostKey("s", "h", "t", "f");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  bare->Shutdown();
}

TEST_F(PromptTest, ClosingTheSessionEndsItsHostKeyPrompt) {
  UseHostKeyConnector();
  auto a = m->Connect(Profile("ssh", "closing"), nullptr);
  ASSERT_TRUE(ui->WaitFor("session:hostkey:verify"));
  ASSERT_TRUE(m->Disconnect(*a));
  // Shutting down first lets the connect finish, so its recorded answer can be read.
  m->Shutdown();
  EXPECT_EQ(Answer("closing"), "no");
  // The script fails with a refusal after the disconnect, yet no error state may be emitted for
  // the closed session.
  EXPECT_EQ(ui->States(*a), (std::vector<std::string>{"connecting"}));
}

TEST_F(PromptTest, ShutdownAnswersEveryPendingPrompt) {
  UseHostKeyConnector();
  auto a = m->Connect(Profile("ssh", "waiting"), nullptr);
  ASSERT_TRUE(ui->WaitFor("session:hostkey:verify"));
  std::optional<secretPromptResponse> secret;
  // awaitSecret blocks its caller, so it needs a thread of its own while the test shuts the
  // manager down.
  std::thread t([&] { secret = m->awaitSecret("s1", "Reconnection Credentials", "Enter password:", 60s, {}); });
  ASSERT_TRUE(ui->WaitFor("session:secret:prompt"));
  const auto start = std::chrono::steady_clock::now();
  m->Shutdown();
  t.join();
  // Half of the prompt's own limit: finishing within it shows that Shutdown released the wait and
  // not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the prompt alone waits 60 s
  ASSERT_TRUE(secret.has_value());
  // Shutdown gives a cancelled response with an empty value, unlike a stop or a timeout, which
  // give no response at all.
  EXPECT_TRUE(secret->cancelled);
  EXPECT_EQ(secret->value, "");
  EXPECT_EQ(Answer("waiting"), "no");
  // Every listener (host keys, secrets, output and event acknowledgements) was unsubscribed.
  EXPECT_EQ(ui->Subscriptions(), 4);
  EXPECT_EQ(ui->Unsubscribed(), 4);
}

TEST_F(PromptTest, SecretAnswersReachOnlyTheirOwnRequest) {
  std::optional<secretPromptResponse> first, second;
  std::thread t1([&] { first = m->awaitSecret("s1", "Reconnection Credentials", "Enter password:", tq::testsupport::kDeadline, {}); });
  std::thread t2([&] { second = m->awaitSecret("s2", "Reconnection Credentials", "Enter passphrase:", tq::testsupport::kDeadline, {}); });
  ASSERT_TRUE(ui->WaitUntil([](auto& evs) {
    int n = 0;
    for (auto& e : evs) n += e.name == "session:secret:prompt";
    return n == 2;
  }));
  std::map<std::string, std::string> rid;
  for (auto& e : ui->Named("session:secret:prompt")) {
    EXPECT_EQ(e.payload["title"], "Reconnection Credentials");
    // The requestID is looked up by session because the two threads may ask in either order.
    rid[e.payload["sessionID"]] = e.payload["requestID"];
  }
  // A facade request's answer is not ours: dropped.
  ui->Send("session:secret:response", {{"requestID", "facade-request"}, {"value", "x"}});
  // s2 is answered first. Its "cancelled" is a string and not true, so it does not count and the
  // value "pp" is delivered.
  ui->Send("session:secret:response", {{"requestID", rid["s2"]}, {"value", "pp"}, {"cancelled", "yes"}});
  ui->Send("session:secret:response", {{"requestID", rid["s1"]}, {"cancelled", true}});
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->cancelled);
  EXPECT_EQ(second->value, "pp");
  EXPECT_FALSE(second->cancelled);
  // Stop and time-out end a wait with nothing.
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the call, so the wait ends without an answer and need not use
  // its 10 s; the next call has no stop and runs into its 50 ms limit.
  EXPECT_FALSE(m->awaitSecret("s3", "t", "m", 10s, stop.get_token()).has_value());
  EXPECT_FALSE(m->awaitSecret("s3", "t", "m", 50ms, {}).has_value());
}

}  // namespace
}  // namespace tq::sessions
