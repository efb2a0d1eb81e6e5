#pragma once
// The master-password vault: one JSON file whose entries are each sealed with
// AES-256-GCM under a key derived from the master password. The key and the
// document live in memory only while the vault is unlocked.
//
// Beside the secrets the file holds one check entry, kVaultCheckName (no
// secret name can take it: those begin with "profile:"), sealed with the
// derived key like any entry. Unlock proves the password on it, so a wrong
// password fails even while the vault holds no secrets. Files written without
// it unlock as before (proved on one entry, or with any password while they
// hold none) and get it with their next write once they hold an entry.
// ListKeys, GetSecret and DeleteProfileSecrets never show or touch it;
// SetSecret and DeleteSecret refuse its name.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "secrets/crypto.hpp"

namespace tq::secrets {

inline constexpr const char* kVaultFileName = "vault.json";
inline constexpr uint64_t kMaxVaultFileSize = 10485760;  // 10 MiB
inline constexpr size_t kSaltSize = 32;
inline constexpr const char* kVaultCheckName = "__quorl_vault_check__";
inline constexpr std::string_view kVaultCheckValue = "Tessivane Quorl vault check 1";

// The vault document: the salt in Base64 and each entry's Base64 of nonce,
// ciphertext and tag, by name in ascending order.
struct secretVault {
  int64_t Version = 1;  // always written as 1; ignored when read
  std::string Salt;
  std::map<std::string, std::string> Secrets;
};

class SecretStore {
 public:
  explicit SecretStore(std::string storePath);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  bool IsInitialised() const;
  Status Initialise(std::string_view password);
  Status Unlock(std::string_view password);
  void Lock();
  bool IsUnlocked() const;
  Status SetSecret(const std::string& name, std::string_view value);
  Result<std::string> GetSecret(const std::string& name) const;
  Status DeleteSecret(const std::string& name);
  Status DeleteProfileSecrets(const std::string& profileID);
  std::vector<std::string> ListKeys() const;

  const std::string& StorePath() const { return storePath_; }
  std::string VaultPath() const;

 private:
  friend struct SecretStoreTestPeer;  // lets tests check the key is wiped

  Result<secretVault> load() const;
  Status save() const;
  void lockInternal();
  Result<std::string> encrypt(std::string_view value) const;
  Result<std::string> decrypt(const std::string& encoded) const;
  Status addCheckIfDue();
  bool proveKey() const;

  mutable std::shared_mutex mu_;
  std::string storePath_;
  Key key_{};
  bool hasKey_ = false;
  std::optional<secretVault> vault_;
  bool unlocked_ = false;
  bool proven_ = false;  // the key was proved (or made) for this vault, not taken on trust
};

// Factory named as the rest of the system calls it.
inline std::unique_ptr<SecretStore> NewSecretStore(std::string storePath) {
  return std::make_unique<SecretStore>(std::move(storePath));
}

// The vault file's text: members in order, two-space indentation, no final newline.
std::string EncodeVault(const secretVault& v);
Result<secretVault> DecodeVault(std::string_view text);

}  // namespace tq::secrets
