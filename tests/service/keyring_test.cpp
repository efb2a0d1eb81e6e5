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
    Facade::SetUp();
  }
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
  auto key = kc.GetSecret(tq::app::kFieldKeySecretName);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_FALSE(key->empty());
  EXPECT_FALSE(std::filesystem::exists(appData_ + "/TessivaneQuorl/quorl-field.key"));

  // A second run reads the sealed field back with the keychain's key.
  app_->Shutdown();
  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  ASSERT_TRUE(app2.Startup(std::make_shared<FakeContext>()));
  auto got = svc2->Call("GetProfile", Array({p["id"]}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["ssh"]["proxyPassword"], "proxy-pw");
  app2.Shutdown();
}

}  // namespace
}  // namespace tq::servicetest
