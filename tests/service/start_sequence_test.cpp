// One data folder over three starts of the application, as a user sees it:
// the credential store answering, then no session bus at all, then the store
// back (tests/support/keyring/run-start-sequence.sh runs this binary once per
// start). No secret may be lost or hidden at the end, no key may be made
// while the first one is away, and an edit made meanwhile changes nothing
// sealed.
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "app/fieldkeys.hpp"
#include "core/json.hpp"
#include "secrets/keychain.hpp"
#include "service/harness.hpp"

namespace tq::servicetest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFirst = "aaaaaaaa-1111-4111-8111-111111111111";
constexpr const char* kSecond = "bbbbbbbb-2222-4222-8222-222222222222";
constexpr const char* kTOTPField = "JBSWY3DPEHPK3PXP";
constexpr const char* kTOTPStored = "GEZDGNBVGY3TQOJQ";

class StartSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TQ_SEQUENCE_DIR");
    const char* phase = std::getenv("TQ_SEQUENCE_PHASE");
    if (dir == nullptr || phase == nullptr) GTEST_SKIP() << "runs inside tests/support/keyring/run-start-sequence.sh";
    dir_ = dir;
    phase_ = std::atoi(phase);
    ::setenv("APPDATA", (dir_ + "/appdata").c_str(), 1);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  void Start() {
    if (app_) app_->Shutdown();
    svc_ = std::make_shared<tq::service::Service>();
    app_ = std::make_unique<tq::app::App>(svc_);
    auto st = app_->Startup(std::make_shared<FakeContext>());
    ASSERT_TRUE(st) << st.error().Text();
  }

  tq::Result<tq::Json> Call(std::string_view method, std::initializer_list<tq::Json> args) {
    tq::Json a = tq::Json::array();
    for (const auto& v : args) a.push_back(v);
    return svc_->Call(method, a);
  }
  tq::Json Must(std::string_view method, std::initializer_list<tq::Json> args) {
    auto r = Call(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    return r ? *r : tq::Json();
  }

  std::string DataDir() const { return dir_ + "/appdata/TessivaneQuorl"; }
  std::string KeyFile() const { return DataDir() + "/quorl-field.key"; }
  std::string KeyEntry() const { return tq::app::FieldKeySecretName(*tq::app::FolderID(DataDir())); }

  // The SSH block as it lies in the database.
  tq::Json StoredSSH(const std::string& id) const {
    sqlite3* db = nullptr;
    tq::Json out;
    if (sqlite3_open_v2((DataDir() + "/quorl.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_busy_timeout(db, 5000);
      if (sqlite3_prepare_v2(db, "SELECT ssh_config FROM profiles WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
          out = tq::ParseJSON(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).value_or(tq::Json());
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  void SaveNote(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name) << text; }
  std::string Note(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static tq::Json SSHWithSecrets(const std::string& id, const std::string& name, const std::string& totp,
                                 const std::string& proxy) {
    return tq::Json{{"id", id},
                    {"displayName", name},
                    {"protocol", "ssh"},
                    {"host", "example.org"},
                    {"port", 22},
                    {"username", "me"},
                    {"ssh",
                     {{"authMethods", {"password"}},
                      {"totpSecret", totp},
                      {"proxyType", "socks5"},
                      {"proxyHost", "127.0.0.1"},
                      {"proxyPort", 1080},
                      {"proxyUsername", "pu"},
                      {"proxyPassword", proxy}}}};
  }

  std::string dir_;
  int phase_ = 0;
  std::shared_ptr<tq::service::Service> svc_;
  std::unique_ptr<tq::app::App> app_;
};

TEST_F(StartSequence, FirstStartWithTheCredentialStore) {
  if (phase_ != 1) GTEST_SKIP() << "phase " << phase_;
  Start();
  Must("CreateProfile", {SSHWithSecrets(kFirst, "First", kTOTPField, "proxy-pw-1")});
  // The one-time-code secret of the TOTP block goes to the credential store
  // once the application has found it answering.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(Call("SetTOTPSecret", {kFirst, kTOTPStored})); }, 60s));

  // The field key ends in the credential store, with no copy in a file.
  tq::secrets::KeychainStore kc("TessivaneQuorl");
  ASSERT_TRUE(WaitFor([&] { return kc.GetSecret(KeyEntry()) && !std::filesystem::exists(KeyFile()); },
                      60s))
      << "key file present: " << std::filesystem::exists(KeyFile());
  tq::Json p = Must("GetProfile", {kFirst});
  EXPECT_EQ(p["ssh"]["totpSecret"], kTOTPField);
  EXPECT_EQ(p["ssh"]["proxyPassword"], "proxy-pw-1");
  SaveNote("first-ssh.json", StoredSSH(kFirst).dump());
}

TEST_F(StartSequence, SecondStartWithoutAnyBus) {
  if (phase_ != 2) GTEST_SKIP() << "phase " << phase_;
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  Start();
  const tq::Json before = tq::ParseJSON(Note("first-ssh.json")).value();
  ASSERT_TRUE(before.is_object());

  // The secrets are shown as unavailable, with the reason, never as empty
  // values; once the probe has answered, the reason names the missing bus.
  tq::Json p;
  ASSERT_TRUE(WaitFor(
      [&] {
        p = Must("GetProfile", {kFirst});
        return p.contains("unavailableSecrets") &&
               p["unavailableSecrets"].value("ssh.proxyPassword", "").find("no session bus") != std::string::npos;
      },
      30s))
      << p.dump();
  EXPECT_EQ(p["ssh"]["totpSecret"], "");
  EXPECT_EQ(p["ssh"]["proxyPassword"], "");
  const std::string why = p["unavailableSecrets"]["ssh.totpSecret"];
  EXPECT_TRUE(why.starts_with("sealed with a key that cannot be reached now (the credential store cannot be reached: "
                              "no session bus"))
      << why;
  EXPECT_TRUE(why.ends_with("; the key file quorl-field.key holds no key)")) << why;

  // An edit of the profile as read changes nothing sealed.
  p["displayName"] = "First, edited while the key was away";
  p["ssh"]["proxyUsername"] = "pu2";
  Must("UpdateProfile", {p});
  tq::Json after = StoredSSH(kFirst);
  EXPECT_EQ(after["totpSecret"], before["totpSecret"]);
  EXPECT_EQ(after["proxyPassword"], before["proxyPassword"]);
  EXPECT_EQ(after["proxyUsername"], "pu2");

  // A new secret cannot be sealed, and no new key is made for it.
  auto refused = Call("CreateProfile", {SSHWithSecrets(kSecond, "Second", "", "proxy-pw-2")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "failed to create profile: storage: failed to create profile: failed to encrypt proxyPassword: the key of the "
      "stored secrets cannot be reached ("))
      << refused.error().Text();
  EXPECT_TRUE(refused.error().Text().ends_with(
      "); no new key is made while sealed secrets are stored; to save new secrets, clear the ones no key opens: "
      "\"First, edited while the key was away\" ssh.totpSecret, ssh.proxyPassword"))
      << refused.error().Text();
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  Must("CreateProfile", {SSHWithSecrets(kSecond, "Second", "", "")});
  EXPECT_EQ(Must("HasTOTPSecret", {kFirst}), false);  // the credential store is away
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST_F(StartSequence, ThirdStartWithTheCredentialStoreBack) {
  if (phase_ != 3) GTEST_SKIP() << "phase " << phase_;
  const tq::Json before = tq::ParseJSON(Note("first-ssh.json")).value();
  Start();
  // The store that answers after start-up is used once it answers.
  tq::Json p;
  ASSERT_TRUE(WaitFor(
      [&] {
        p = Must("GetProfile", {kFirst});
        return !p.contains("unavailableSecrets");
      },
      60s))
      << p.dump();
  EXPECT_EQ(p["ssh"]["totpSecret"], kTOTPField);
  EXPECT_EQ(p["ssh"]["proxyPassword"], "proxy-pw-1");
  EXPECT_EQ(p["displayName"], "First, edited while the key was away");
  EXPECT_EQ(p["ssh"]["proxyUsername"], "pu2");
  ASSERT_TRUE(WaitFor([&] { return Call("HasTOTPSecret", {kFirst}).value_or(false) == true; }, 60s));

  // The second profile's secret can be saved now, under the one key.
  tq::Json second = Must("GetProfile", {kSecond});
  second["ssh"]["proxyPassword"] = "proxy-pw-2";
  Must("UpdateProfile", {second});
  const std::string sealedFirst = StoredSSH(kFirst)["proxyPassword"];
  const std::string sealedSecond = StoredSSH(kSecond)["proxyPassword"];
  EXPECT_EQ(sealedSecond.substr(0, 30), sealedFirst.substr(0, 30));  // prefix and the same key ID
  EXPECT_EQ(StoredSSH(kFirst)["totpSecret"], before["totpSecret"]);

  // And everything reads back after one more start.
  Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto a = Call("GetProfile", {kFirst});
        auto b = Call("GetProfile", {kSecond});
        return a && b && !a->contains("unavailableSecrets") && !b->contains("unavailableSecrets");
      },
      60s));
  EXPECT_EQ(Must("GetProfile", {kSecond})["ssh"]["proxyPassword"], "proxy-pw-2");
  EXPECT_EQ(Must("GetProfile", {kFirst})["ssh"]["totpSecret"], kTOTPField);
  ASSERT_TRUE(WaitFor([&] { return Call("GetTOTPCode", {kFirst}).has_value(); }, 60s));
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

}  // namespace
}  // namespace tq::servicetest
