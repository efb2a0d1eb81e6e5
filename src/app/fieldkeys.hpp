#pragma once
// Where one data folder keeps the key of its profile fields sealed at rest:
// the credential store's entry named for the folder's own ID (made once and
// kept in the folder), else the key file in the folder. So two data folders
// of one user never share or overwrite a key. The entry that every folder
// shared before is still read; its key becomes a folder's own only once it
// opens one of that folder's values (it is then copied, never removed, as
// another folder may still need it).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "storage/fieldcrypt.hpp"

namespace tq::secrets {
class KeychainStore;
}

namespace tq::app {

// The file in the data folder that holds its ID.
inline constexpr const char* kFolderIDFileName = "quorl-folder.id";
// The credential-store entry that every data folder shared.
inline constexpr const char* kSharedFieldKeySecretName = "__quorl_field_key__";

// The folder's ID (32 hex digits), made once when the file is absent
// (written in full, then linked into place, mode 0600).
Result<std::string> FolderID(const std::string& dataDir);
// The credential-store entry of the folder's field key.
std::string FieldKeySecretName(std::string_view folderID);

// The key as Base64 text in one credential-store entry. Asked only once the
// store's background probe has found it answering, so no read of a profile
// waits for a credential store that is away. A key is stored only where the
// entry is empty and is then read back: another key read back is an error
// and is not used.
class KeychainFieldKeyProvider : public storage::FieldKeyProvider {
 public:
  KeychainFieldKeyProvider(std::shared_ptr<secrets::KeychainStore> kc, std::string entry, bool shared);
  Result<std::optional<storage::FieldKey>> LoadFieldKey() override;
  Status SaveFieldKey(const storage::FieldKey& key) override;
  Status DeleteFieldKey() override;
  bool Shared() const override { return shared_; }
  uint64_t Generation() override;
  std::string Describe() const override;

 private:
  std::shared_ptr<secrets::KeychainStore> kc_;
  std::string entry_;
  bool shared_;
};

// The places of one data folder, preferred first: the folder's own entry,
// the key file, the shared entry. Without a usable folder ID the own entry
// reports why it cannot be reached, and the key file serves.
std::vector<std::shared_ptr<storage::FieldKeyProvider>> FieldKeyPlaces(std::shared_ptr<secrets::KeychainStore> kc,
                                                                       const std::string& dataDir);

}  // namespace tq::app
