// The master-password vault and per-profile credentials: a credential goes
// to the OS credential store when it answers, else to the unlocked vault.
#include <ctime>

#include "core/format.hpp"
#include "core/random.hpp"
#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"
#include "service/dispatch.hpp"
#include "sshclient/auth.hpp"

namespace tq::service {

namespace {

constexpr const char* kErrNoVault = "secret store is not configured";

// Builds the key used in both stores: profile "p1" and kind "totp" give "profile:p1:totp".
// Changing the format would leave secrets already stored under the old keys out of reach.
std::string SecretName(const std::string& profileID, std::string_view kind) {
  return tq::Sprintf("profile:%s:%s", profileID, kind);
}

}  // namespace

// Asks for availability on each call, so the choice between the OS store and the vault can change
// while the program runs.
std::shared_ptr<secrets::KeychainStore> Service::availableKeychain() const {
  auto kc = keychain();
  if (kc && kc->Available()) return kc;
  return nullptr;
}

// False also when no vault is configured, so it cannot tell the two cases apart.
bool Service::IsSecretStoreInitialised() {
  auto v = vault();
  return v && v->IsInitialised();
}

tq::Status Service::InitialiseSecretStore(const std::string& password) {
  auto v = vault();
  if (!v) return tq::Fail(kErrNoVault);
  return v->Initialise(password);
}

tq::Status Service::UnlockSecretStore(const std::string& password) {
  auto v = vault();
  if (!v) return tq::Fail(kErrNoVault);
  return v->Unlock(password);
}

// Affects the vault alone: credentials kept in the OS store can still be read through the methods
// below.
void Service::LockSecretStore() {
  if (auto v = vault()) v->Lock();
}

bool Service::IsSecretStoreUnlocked() {
  auto v = vault();
  return v && v->IsUnlocked();
}

// The stores are alternatives, not a chain: once the OS store reports itself available, its result
// is returned, and a failure there does not fall through to the vault. The final error covers both
// a locked and a missing vault.
tq::Status Service::SetProfileSecret(const std::string& profileID, const std::string& kind, const std::string& value) {
  const std::string name = SecretName(profileID, kind);
  if (auto kc = availableKeychain()) return kc->SetSecret(name, value);
  if (auto v = vault(); v && v->IsUnlocked()) return v->SetSecret(name, value);
  return tq::Fail("secret store is locked; unlock it first");
}

void Service::DeleteProfileSecrets(const std::string& profileID) {
  if (auto v = vault(); v && v->IsUnlocked()) (void)v->DeleteProfileSecrets(profileID);
}

tq::Status Service::SetTOTPSecret(const std::string& profileID, const std::string& secret) {
  return SetProfileSecret(profileID, "totp", secret);
}

// Looks in the OS store, then in the unlocked vault, because the secret sits in whichever was in
// use when it was set. A failed read and an empty value both count as absent, so either moves the
// search on.
tq::Result<std::string> Service::GetTOTPCode(const std::string& profileID) {
  const std::string name = SecretName(profileID, "totp");
  std::string secret;
  if (auto kc = availableKeychain()) {
    if (auto got = kc->GetSecret(name); got && !got->empty()) secret = std::move(*got);
  }
  if (secret.empty()) {
    if (auto v = vault(); v && v->IsUnlocked()) {
      if (auto got = v->GetSecret(name); got && !got->empty()) secret = std::move(*got);
    }
  }
  if (secret.empty()) return tq::Fail("no TOTP secret configured for this profile");
  auto code = sshclient::GenerateTOTP(secret, static_cast<int64_t>(std::time(nullptr)));
  // Wiped before the result is examined, so the secret is cleared whether or not a code was
  // generated.
  tq::Wipe(secret);
  if (!code) return tq::Failf("failed to generate TOTP code: %w", code.error());
  return code;
}

// Searches in the same order as GetTOTPCode. It has to read the secret to learn whether it is
// there, so each copy is wiped before returning.
bool Service::HasTOTPSecret(const std::string& profileID) {
  const std::string name = SecretName(profileID, "totp");
  if (auto kc = availableKeychain()) {
    if (auto got = kc->GetSecret(name); got && !got->empty()) {
      tq::Wipe(*got);
      return true;
    }
  }
  if (auto v = vault(); v && v->IsUnlocked()) {
    if (auto got = v->GetSecret(name); got && !got->empty()) {
      tq::Wipe(*got);
      return true;
    }
  }
  return false;
}

// The secret may be in either store, so both are tried rather than stopping at the first. Results
// are dropped, as a store without the entry is an ordinary case.
void Service::DeleteTOTPSecret(const std::string& profileID) {
  const std::string name = SecretName(profileID, "totp");
  if (auto kc = availableKeychain()) (void)kc->DeleteSecret(name);
  if (auto v = vault(); v && v->IsUnlocked()) (void)v->DeleteSecret(name);
}

namespace {

const Operation kVault[] = {
    TQ_SERVICE_OP(IsSecretStoreInitialised), TQ_SERVICE_OP(InitialiseSecretStore), TQ_SERVICE_OP(UnlockSecretStore),
    TQ_SERVICE_OP(LockSecretStore),          TQ_SERVICE_OP(IsSecretStoreUnlocked), TQ_SERVICE_OP(SetProfileSecret),
    TQ_SERVICE_OP(DeleteProfileSecrets),     TQ_SERVICE_OP(SetTOTPSecret),         TQ_SERVICE_OP(GetTOTPCode),
    TQ_SERVICE_OP(HasTOTPSecret),            TQ_SERVICE_OP(DeleteTOTPSecret),
};

}  // namespace

std::span<const Operation> VaultOperations() { return kVault; }

}  // namespace tq::service
