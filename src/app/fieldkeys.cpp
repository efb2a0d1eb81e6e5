/*
 * Gives a data folder its ordered list of places for the field key and implements the one that
 * lives in a credential-store entry. FieldKeyPlaces asks FolderID for the ID, which makes the ID
 * file on first use, and derives the entry's name from it; if that fails, an Unusable provider
 * carrying the error text takes the first position. Saving leans on loading twice: once to prove
 * the entry is empty, once to prove what was stored. The Base64 text and the decoded buffer are
 * wiped as soon as they have been used.
 */
#include "app/fieldkeys.hpp"

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "secrets/keychain.hpp"

namespace tq::app {
namespace {

constexpr size_t kFolderIDDigits = 32;

// Upper-case digits are refused, since HexEncode writes lower case only. An ID in another form
// would also name a different credential-store entry.
bool IsFolderID(std::string_view s) {
  if (s.size() != kFolderIDDigits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A place that cannot be used at all, and says why.
class Unusable : public storage::FieldKeyProvider {
 public:
  explicit Unusable(std::string why) : why_(std::move(why)) {}
  Result<std::optional<storage::FieldKey>> LoadFieldKey() override { return Fail(why_); }
  Status SaveFieldKey(const storage::FieldKey&) override { return Fail(why_); }
  std::string Describe() const override { return "the credential store"; }

 private:
  std::string why_;
};

}  // namespace

Result<std::string> FolderID(const std::string& dataDir) {
  const std::string path = JoinPath(dataDir, kFolderIDFileName);
  if (!FileExists(path)) {
    // 16 random bytes become 32 hex digits. Finding that the file exists by now is no failure:
    // another program made it between the check and this call, and the read below takes its ID, so
    // both agree on one.
    auto st = CreateFileOnce(path, HexEncode(RandomBytes(kFolderIDDigits / 2)) + "\n", 0600);
    if (!st && !st.error().Is(kErrFileExists)) return Failf("failed to make the folder ID: %w", st.error());
  }
  auto text = ReadFileNoFollow(path, 256);
  if (!text) return Failf("failed to read the folder ID: %w", text.error());
  std::string id(TrimSpace(*text));
  // A damaged file is reported and left alone. A fresh ID would name a new entry, and the key
  // under the old name would no longer be found.
  if (!IsFolderID(id)) return Failf("the folder ID file %s is damaged", kFolderIDFileName);
  return id;
}

std::string FieldKeySecretName(std::string_view folderID) {
  return std::string(kSharedFieldKeySecretName) + ":" + std::string(folderID);
}

KeychainFieldKeyProvider::KeychainFieldKeyProvider(std::shared_ptr<secrets::KeychainStore> kc, std::string entry,
                                                   bool shared)
    : kc_(std::move(kc)), entry_(std::move(entry)), shared_(shared) {}

Result<std::optional<storage::FieldKey>> KeychainFieldKeyProvider::LoadFieldKey() {
  if (!kc_->AvailableNow()) return Fail(kc_->UnavailableReason());
  auto text = kc_->GetSecret(entry_);
  if (!text) {
    // A missing entry is a success holding an empty optional, while other errors stay errors.
    // SaveFieldKey relies on this difference to know that it may write.
    if (text.error().Is(secrets::kKeychainNotFound)) return std::optional<storage::FieldKey>{};
    return Fail(text.error());
  }
  auto raw = Base64Decode(*text);
  Wipe(*text);
  // The exact length must be settled before the copy below, which does no bounds check of its own
  // on the key.
  if (!raw || raw->size() != storage::kFieldKeySize) {
    if (raw) Wipe(*raw);
    return Fail("keychain: stored field key is damaged");
  }
  storage::FieldKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  Wipe(*raw);
  return std::optional<storage::FieldKey>(key);
}

Status KeychainFieldKeyProvider::SaveFieldKey(const storage::FieldKey& key) {
  if (shared_) return Fail("keychain: the shared entry takes no new key");
  auto existing = LoadFieldKey();
  // An entry that cannot be read, or holds damaged text, also stops the save, because writing over
  // it could destroy a key that is still needed.
  if (!existing) return Fail(existing.error());
  if (*existing) {
    Wipe(existing->value().data(), existing->value().size());
    return Fail(Error::Kind(storage::kErrKeyExists, "keychain: a field key exists already"));
  }
  std::string text = Base64Encode(std::span<const uint8_t>(key.data(), key.size()));
  auto st = kc_->SetSecret(entry_, text);
  Wipe(text);
  if (!st) return st;
  // The credential store replaces an entry without asking: whoever stored
  // last owns it, so the key is proved only by reading it back.
  auto back = LoadFieldKey();
  if (!back) return Failf("keychain: the stored field key did not read back: %w", back.error());
  if (!*back) return Fail("keychain: the stored field key did not read back");
  bool same = **back == key;
  Wipe((*back)->data(), (*back)->size());
  if (!same) return Fail("keychain: another field key was stored at the same time");
  return Ok();
}

Status KeychainFieldKeyProvider::DeleteFieldKey() {
  if (shared_) return Fail("keychain: the shared entry is kept for the other data folders");
  return kc_->DeleteSecret(entry_);
}

// A new answer of the probe may change what this place can give.
uint64_t KeychainFieldKeyProvider::Generation() {
  (void)kc_->AvailableNow();
  return kc_->Answers();
}

std::string KeychainFieldKeyProvider::Describe() const {
  return shared_ ? "the credential store's shared entry" : "the credential store";
}

std::vector<std::shared_ptr<storage::FieldKeyProvider>> FieldKeyPlaces(std::shared_ptr<secrets::KeychainStore> kc,
                                                                       const std::string& dataDir) {
  std::vector<std::shared_ptr<storage::FieldKeyProvider>> places;
  auto id = FolderID(dataDir);
  if (id) {
    // The pointer is copied here because the shared entry below needs it too; only that last use
    // may move it.
    places.push_back(std::make_shared<KeychainFieldKeyProvider>(kc, FieldKeySecretName(*id), false));
  } else {
    places.push_back(std::make_shared<Unusable>(id.error().Text()));
  }
  places.push_back(std::make_shared<storage::FileFieldKeyProvider>(JoinPath(dataDir, storage::kFieldKeyFileName)));
  places.push_back(std::make_shared<KeychainFieldKeyProvider>(std::move(kc), kSharedFieldKeySecretName, true));
  return places;
}

}  // namespace tq::app
