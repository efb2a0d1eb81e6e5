// Credentials with a real Secret Service (gnome-keyring in a private bus; see
// tests/support/keyring): the keychain store is preferred over the vault, and
// it keeps the key of the profile fields sealed at rest.
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include "app/fieldkeys.hpp"
#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"
#include "service/harness.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::servicetest {
namespace {

class KeyringFacade : public Facade {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("TQ_KEYRING");
    if (mode == nullptr || std::string(mode) != "running") GTEST_SKIP() << "needs run-with-keyring.sh";
    // One keyring serves every test here: start without an earlier test's field key.
    (void)tq::secrets::KeychainStore("TessivaneQuorl").DeleteSecret(tq::app::kSharedFieldKeySecretName);
    Facade::SetUp();
  }
  std::string KeyFile() const { return appData_ + "/TessivaneQuorl/quorl-field.key"; }
  std::string KeyEntry() const { return tq::app::FieldKeySecretName(*tq::app::FolderID(appData_ + "/TessivaneQuorl")); }
};

TEST_F(KeyringFacade, SecretsGoToTheKeychainFirst) {
  tq::secrets::KeychainStore kc("TessivaneQuorl");
  ASSERT_TRUE(kc.Available());
  tq::Json p = Must("CreateProfile", {SSHProfile("Web")});
  std::string id = p["id"];
  // Vault locked and not even initialised: the keychain takes the secret.
  Must("SetProfileSecret", {id, "password", "kc-pw"});
  auto got = kc.GetSecret("profile:" + id + ":password");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "kc-pw");

  Must("SetTOTPSecret", {id, "JBSWY3DPEHPK3PXP"});
  EXPECT_EQ(Must("HasTOTPSecret", {id}), true);
  EXPECT_EQ(Must("GetTOTPCode", {id}).get<std::string>().size(), 6u);

  // An empty keychain value falls through to the unlocked vault's.
  Must("InitialiseSecretStore", {"master"});
  ASSERT_TRUE(app_->SecretStore()->SetSecret("profile:" + id + ":totp", "GEZDGNBVGY3TQOJQ"));
  ASSERT_TRUE(kc.SetSecret("profile:" + id + ":totp", ""));
  EXPECT_EQ(Must("HasTOTPSecret", {id}), true);
  EXPECT_EQ(Must("GetTOTPCode", {id}).get<std::string>().size(), 6u);

  Must("DeleteTOTPSecret", {id});
  EXPECT_FALSE(kc.GetSecret("profile:" + id + ":totp"));
  EXPECT_FALSE(app_->SecretStore()->GetSecret("profile:" + id + ":totp"));
  EXPECT_EQ(Must("HasTOTPSecret", {id}), false);
}

TEST_F(KeyringFacade, FieldKeyLivesInTheKeychain) {
  tq::Json in = SSHProfile("Sealed");
  in["ssh"] = {{"authMethods", {"password"}}, {"proxyPassword", "proxy-pw"}};
  tq::Json p = Must("CreateProfile", {in});
  tq::secrets::KeychainStore kc("TessivaneQuorl");
  // A key made before the start-up probe answered moves there from the file.
  ASSERT_TRUE(WaitFor([&] { return kc.GetSecret(KeyEntry()) && !std::filesystem::exists(KeyFile()); },
                      std::chrono::seconds(60)));
  auto key = kc.GetSecret(KeyEntry());
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_FALSE(key->empty());

  // A second run reads the sealed field back with the keychain's key.
  app_->Shutdown();
  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  ASSERT_TRUE(app2.Startup(std::make_shared<FakeContext>()));
  // Start-up does not wait for the keychain; its key is used once it answers.
  tq::Result<tq::Json> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        got = svc2->Call("GetProfile", Array({p["id"]}));
        return got && !got->contains("unavailableSecrets");
      },
      std::chrono::seconds(60)));
  EXPECT_EQ((*got)["ssh"]["proxyPassword"], "proxy-pw");
  app2.Shutdown();
}

// The key kept only in the credential store, deleted there: the clear
// error, and never a new key in either place.
TEST_F(KeyringFacade, KeyDeletedFromTheKeychainIsAClearErrorNeverANewKey) {
  tq::Json in = SSHProfile("Sealed");
  in["ssh"] = {{"authMethods", {"password"}}, {"proxyPassword", "proxy-pw"}};
  tq::Json p = Must("CreateProfile", {in});
  tq::secrets::KeychainStore kc("TessivaneQuorl");
  ASSERT_TRUE(WaitFor([&] { return kc.GetSecret(KeyEntry()) && !std::filesystem::exists(KeyFile()); },
                      std::chrono::seconds(60)));
  app_->Shutdown();
  ASSERT_TRUE(kc.DeleteSecret(KeyEntry()));

  svc_ = std::make_shared<tq::service::Service>();
  app_ = std::make_unique<tq::app::App>(svc_);
  ASSERT_TRUE(app_->Startup(std::make_shared<FakeContext>()));
  const std::string want =
      "sealed with a key that cannot be reached now (the credential store holds no key; the key file "
      "quorl-field.key holds no key)";
  tq::Json got;
  ASSERT_TRUE(WaitFor(
      [&] {
        got = Must("GetProfile", {p["id"]});
        return got.contains("unavailableSecrets") && got["unavailableSecrets"].value("ssh.proxyPassword", "") == want;
      },
      std::chrono::seconds(60)))
      << got.dump();
  EXPECT_EQ(got["ssh"]["proxyPassword"], "");

  in["displayName"] = "Another";
  std::string err = MustFail("CreateProfile", {in});
  EXPECT_EQ(err,
            "failed to create profile: storage: failed to create profile: failed to encrypt proxyPassword: the key of "
            "the stored secrets cannot be reached (the credential store holds no key; the key file quorl-field.key "
            "holds no key); no new key is made while sealed secrets are stored; to save new secrets, clear the ones "
            "no key opens: \"Sealed\" ssh.proxyPassword");
  EXPECT_FALSE(kc.GetSecret(KeyEntry()));
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

tq::models::Profile WithProxyPassword(const std::string& id, const std::string& password) {
  tq::models::Profile p = tq::models::NewProfile("ssh");
  p.ID = id;
  p.DisplayName = id;
  p.Host = "example.org";
  p.SSH->ProxyType = "socks5";
  p.SSH->ProxyHost = "127.0.0.1";
  p.SSH->ProxyPort = 1080;
  p.SSH->ProxyPassword = password;
  return p;
}

// Data folders side by side against one credential store.
class KeyringFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("TQ_KEYRING");
    if (mode == nullptr || std::string(mode) != "running") GTEST_SKIP() << "needs run-with-keyring.sh";
    kc_ = std::make_shared<tq::secrets::KeychainStore>("TessivaneQuorl");
    ASSERT_TRUE(kc_->Available()) << kc_->UnavailableReason();
    (void)kc_->DeleteSecret(tq::app::kSharedFieldKeySecretName);
  }
  void TearDown() override {
    if (kc_) (void)kc_->DeleteSecret(tq::app::kSharedFieldKeySecretName);
  }
  std::shared_ptr<tq::storage::Store> Open(const tq::testsupport::TempDir& dir) {
    auto s = tq::storage::NewStore(dir.File("quorl.db"), tq::app::FieldKeyPlaces(kc_, dir.Path()));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  tq::Result<std::string> EntryOf(const tq::testsupport::TempDir& dir) {
    return kc_->GetSecret(tq::app::FieldKeySecretName(*tq::app::FolderID(dir.Path())));
  }
  std::shared_ptr<tq::secrets::KeychainStore> kc_;
};

// Two folders saving their first secret at the same moment: each keeps a
// key of its own, and each reads its secret back in a later run.
TEST_F(KeyringFolders, TwoFoldersRacingTheirFirstSecretEachKeepTheirKey) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tq::testsupport::TempDir a, b;
    const tq::testsupport::TempDir* dirs[] = {&a, &b};
    std::shared_ptr<tq::storage::Store> stores[] = {Open(a), Open(b)};
    ASSERT_TRUE(stores[0] && stores[1]);
    std::latch go(2);
    tq::Status results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        go.arrive_and_wait();
        results[i] = stores[i]->CreateProfile(WithProxyPassword("p", "pw-" + std::to_string(i)));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(results[i]) << results[i].error().Text();
    stores[0].reset();
    stores[1].reset();

    for (int i = 0; i < 2; ++i) {
      auto again = Open(*dirs[i]);
      auto got = again->GetProfile("p");
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(got->UnavailableSecrets.empty()) << got->UnavailableSecrets.begin()->second;
      EXPECT_EQ(got->SSH->ProxyPassword, "pw-" + std::to_string(i));
      EXPECT_FALSE(std::filesystem::exists(dirs[i]->File(tq::storage::kFieldKeyFileName)));
    }
    auto keyA = EntryOf(a), keyB = EntryOf(b);
    ASSERT_TRUE(keyA && keyB);
    EXPECT_NE(*keyA, *keyB);
    EXPECT_FALSE(kc_->GetSecret(tq::app::kSharedFieldKeySecretName));
  }
}

// Two folders that both used the entry every folder shared before: each
// reads its values, gets its own copy of the key, and the shared entry stays
// for whoever else still needs it. A new folder never takes it.
TEST_F(KeyringFolders, TheSharedEntryIsCopiedToEachFolderThatUsedItAndKept) {
  tq::testsupport::TempDir a, b, fresh;
  for (auto* d : {&a, &b}) {
    auto older = std::make_shared<tq::app::KeychainFieldKeyProvider>(kc_, tq::app::kSharedFieldKeySecretName, false);
    auto s = tq::storage::NewStore(d->File("quorl.db"), std::shared_ptr<tq::storage::FieldKeyProvider>(older));
    ASSERT_TRUE((*s)->CreateProfile(WithProxyPassword("old", "pw-old")));
  }
  auto shared = kc_->GetSecret(tq::app::kSharedFieldKeySecretName);
  ASSERT_TRUE(shared) << shared.error().Text();
  for (auto* d : {&a, &b}) {
    auto s = Open(*d);
    auto got = s->GetProfile("old");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SSH->ProxyPassword, "pw-old");
    auto own = EntryOf(*d);
    ASSERT_TRUE(own) << own.error().Text();
    EXPECT_EQ(*own, *shared);
  }
  EXPECT_EQ(*kc_->GetSecret(tq::app::kSharedFieldKeySecretName), *shared);

  auto s = Open(fresh);
  ASSERT_TRUE(s->CreateProfile(WithProxyPassword("new", "pw-new")));
  auto own = EntryOf(fresh);
  ASSERT_TRUE(own);
  EXPECT_NE(*own, *shared);
}

}  // namespace
}  // namespace tq::servicetest
