// Credentials with a real Secret Service (gnome-keyring in a private bus; see
// tests/support/keyring): the keychain store is preferred over the vault, and
// it keeps the key of the profile fields sealed at rest.
#include <cstdlib>
#include <filesystem>

#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"
#include "service/harness.hpp"

namespace tq::servicetest {
namespace {

class KeyringFacade : public Facade {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("TQ_KEYRING");
    if (mode == nullptr || std::string(mode) != "running") GTEST_SKIP() << "needs run-with-keyring.sh";
    // One keyring serves every test here: start without an earlier test's field key.
    (void)tq::secrets::KeychainStore("TessivaneQuorl").DeleteSecret(tq::app::kFieldKeySecretName);
    Facade::SetUp();
  }
  std::string KeyFile() const { return appData_ + "/TessivaneQuorl/quorl-field.key"; }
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
  ASSERT_TRUE(WaitFor([&] { return kc.GetSecret(tq::app::kFieldKeySecretName) && !std::filesystem::exists(KeyFile()); },
                      std::chrono::seconds(60)));
  auto key = kc.GetSecret(tq::app::kFieldKeySecretName);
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
  ASSERT_TRUE(WaitFor([&] { return kc.GetSecret(tq::app::kFieldKeySecretName) && !std::filesystem::exists(KeyFile()); },
                      std::chrono::seconds(60)));
  app_->Shutdown();
  ASSERT_TRUE(kc.DeleteSecret(tq::app::kFieldKeySecretName));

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
            "holds no key); no new key is made while sealed secrets are stored");
  EXPECT_FALSE(kc.GetSecret(tq::app::kFieldKeySecretName));
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

}  // namespace
}  // namespace tq::servicetest
