/*
 * Keeps named secrets in a password-protected JSON file and holds its decoded form in memory
 * between Unlock and Lock. Unlock reads and decodes the file, derives a key from the password and
 * the stored salt, then tests that key on an existing entry. Values stay sealed in the in-memory
 * map and are opened one at a time by GetSecret. A change edits that map, adds the check entry if
 * due and rewrites the whole file. The mutex mu_ guards the key, the document and the flags; the
 * private helpers take no lock and rely on their caller holding it.
 */
#include "secrets/vault.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/random.hpp"

namespace tq::secrets {

std::string EncodeVault(const secretVault& v) {
  Json secrets = Json::object();
  for (const auto& [name, sealed] : v.Secrets) secrets[name] = sealed;  // std::map: ascending names
  Json doc = Json::object();
  doc["version"] = 1;
  doc["salt"] = v.Salt;
  doc["secrets"] = std::move(secrets);
  return DumpJSON(doc, 2);
}

// A missing or null "secrets" member gives an empty map, so such a file decodes as a vault without
// entries.
Result<secretVault> DecodeVault(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("vault document is not a JSON object");
  secretVault v;
  try {
    ReadField(j, "salt", v.Salt);
    if (auto it = j.find("secrets"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("\"secrets\" is not a JSON object");
      // get throws when a value is not a string, and the catch below turns that into an error for
      // the whole document instead of skipping the entry.
      for (auto e = it->begin(); e != it->end(); ++e) v.Secrets[e.key()] = e->get<std::string>();
    }
  } catch (const std::exception& e) {
    return Fail(std::string("invalid vault document: ") + e.what());
  }
  return v;
}

SecretStore::SecretStore(std::string storePath) : storePath_(std::move(storePath)) {}

// Takes no lock, so no other thread may still be using the store when it is destroyed.
SecretStore::~SecretStore() { lockInternal(); }

std::string SecretStore::VaultPath() const { return JoinPath(storePath_, kVaultFileName); }

// lstat does not follow links, so even a dangling link counts as a vault and makes Initialise
// refuse. It takes no lock because Initialise calls it while holding mu_, which is not recursive.
bool SecretStore::IsInitialised() const {
  struct stat st {};
  return ::lstat(VaultPath().c_str(), &st) == 0;
}

bool SecretStore::IsUnlocked() const {
  std::shared_lock lock(mu_);
  return unlocked_;
}

// The key bytes are overwritten, not just flagged as absent. Initialise and Unlock also call this
// to drop the previous state before installing a new one, so mu_ must already be held exclusively
// there.
void SecretStore::lockInternal() {
  Wipe(key_.data(), key_.size());
  hasKey_ = false;
  vault_.reset();
  unlocked_ = false;
  proven_ = false;
}

void SecretStore::Lock() {
  std::unique_lock lock(mu_);
  lockInternal();
}

Result<secretVault> SecretStore::load() const {
  std::string path = VaultPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Failf("failed to stat vault file: %w", Errorf("stat %s: %s", path, ErrnoText(errno)));
  }
  if (S_ISLNK(st.st_mode)) return Fail(RefuseSymlink(path).error());
  if (S_ISDIR(st.st_mode)) return Fail("vault path is a directory");
  // A file of exactly 10485760 bytes passes and one byte more is refused before any content is
  // read. The read below gets the same limit, since the file can change after the lstat.
  if (uint64_t(st.st_size) > kMaxVaultFileSize) {
    return Failf("vault file is too large: %d bytes exceeds %d bytes", int64_t(st.st_size), kMaxVaultFileSize);
  }
  auto text = ReadFileNoFollow(path, kMaxVaultFileSize);
  if (!text) return Failf("failed to read vault file: %w", text.error());
  auto doc = DecodeVault(*text);
  if (!doc) return Failf("failed to parse vault file: %w", doc.error());
  return doc;
}

// Dereferences vault_, so it may run only once a document is in place.
Status SecretStore::save() const {
  // Replaced atomically (temporary file, fsync, rename): a crash leaves the
  // old vault or the new one, never a truncated file. A link in its place is
  // refused rather than replaced by a file.
  if (auto st = RefuseSymlink(VaultPath()); !st) return st;
  return WriteFileAtomic(VaultPath(), EncodeVault(*vault_), 0600);
}

Status SecretStore::Initialise(std::string_view password) {
  std::unique_lock lock(mu_);
  if (IsInitialised()) return Fail("secrets: vault already initialised");
  Bytes salt(kSaltSize);
  RandomFill(salt);
  secretVault doc;
  doc.Salt = Base64Encode(salt);
  // The key is derived into a local first, so a failed derivation leaves the store's current state
  // untouched.
  Key key{};
  if (auto s = DeriveKey(AsBytes(password), salt, key); !s) {
    return Failf("secrets: key derivation failed: %w", s.error());
  }
  lockInternal();
  key_ = key;
  Wipe(key.data(), key.size());
  hasKey_ = true;
  vault_ = std::move(doc);
  unlocked_ = true;
  // Must be set before addCheckIfDue: the new vault is empty, and an unproved empty vault would
  // get no check entry.
  proven_ = true;
  if (auto s = addCheckIfDue(); !s) return Failf("secrets: failed to save initial vault: %w", s.error());
  if (auto s = MkdirAll(storePath_, 0700); !s) return Failf("secrets: failed to create store directory: %w", s.error());
  if (auto s = save(); !s) return Failf("secrets: failed to save initial vault: %w", s.error());
  return Ok();
}

// Errors before lockInternal (unreadable file, bad salt) leave a vault that was already open as it
// was. A failed derivation or a wrong password leaves the store locked.
Status SecretStore::Unlock(std::string_view password) {
  std::unique_lock lock(mu_);
  auto doc = load();
  if (!doc) return Failf("secrets: failed to load vault: %w", doc.error());
  auto salt = Base64Decode(doc->Salt);
  if (!salt) return Failf("secrets: corrupt vault salt: %w", Error("illegal base64 data"));
  // libargon2 needs at least 8 bytes of salt; a shorter one is a damaged file.
  if (salt->size() < kMinSaltSize) {
    return Failf("secrets: corrupt vault salt: %w", Errorf("salt is %d bytes", salt->size()));
  }
  Key key{};
  auto derived = DeriveKey(AsBytes(password), *salt, key);
  lockInternal();
  if (!derived) return Failf("secrets: key derivation failed: %w", derived.error());
  key_ = key;
  Wipe(key.data(), key.size());
  hasKey_ = true;
  vault_ = std::move(*doc);
  unlocked_ = true;
  // A file written before the check entry existed, still empty, cannot tell
  // a right password from a wrong one.
  if (vault_->Secrets.empty()) return Ok();
  // Getting here means the map holds at least one entry, which proveKey needs because it may
  // dereference begin().
  if (proveKey()) {
    proven_ = true;
    return Ok();
  }
  lockInternal();
  return Fail("secrets: incorrect master password or corrupt vault");
}

bool SecretStore::proveKey() const {
  // On the check entry when there is one, else on one secret: a wrong
  // password fails the tag check.
  auto check = vault_->Secrets.find(kVaultCheckName);
  auto probe = decrypt(check != vault_->Secrets.end() ? check->second : vault_->Secrets.begin()->second);
  if (!probe) return false;
  // Without a check entry, a successful decryption is proof enough; with one, the plaintext must
  // also equal the known value.
  bool ok = check == vault_->Secrets.end() || *probe == kVaultCheckValue;
  Wipe(*probe);
  return ok;
}

// Callers run this after editing the map and before save. For example, deleting the last secret of
// a proved vault that has no check entry adds one here, so the emptied file can still tell a wrong
// password.
Status SecretStore::addCheckIfDue() {
  if (vault_->Secrets.contains(kVaultCheckName)) return Ok();
  // An old empty vault opened with an unproved password gets no check until
  // it holds a secret sealed under that password anyway.
  if (!proven_ && vault_->Secrets.empty()) return Ok();
  auto sealed = encrypt(kVaultCheckValue);
  if (!sealed) return Failf("secrets: encryption failed: %w", sealed.error());
  vault_->Secrets[kVaultCheckName] = std::move(*sealed);
  return Ok();
}

Result<std::string> SecretStore::encrypt(std::string_view value) const {
  Bytes nonce(kNonceSize);
  // GCM breaks down if a nonce repeats under one key, so every sealing draws a fresh one, even
  // when the same name is overwritten.
  RandomFill(nonce);
  auto sealed = SealGCM(key_, nonce, AsBytes(value));
  if (!sealed) {
    if (sealed.error().Is(kModeSetup)) return Failf("failed to create GCM: %w", sealed.error());
    return Failf("failed to create cipher: %w", sealed.error());
  }
  Bytes out;
  out.reserve(nonce.size() + sealed->size());
  // The nonce goes first, unencrypted, because decrypt splits it off by its fixed length.
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return Base64Encode(out);
}

Result<std::string> SecretStore::decrypt(const std::string& encoded) const {
  auto raw = Base64Decode(encoded);
  if (!raw) return Failf("failed to decode secret: %w", Error("illegal base64 data"));
  // Taking the first kNonceSize bytes of a shorter span would be undefined behaviour.
  if (raw->size() < kNonceSize) return Fail("ciphertext too short");
  std::span<const uint8_t> all(*raw);
  auto plain = OpenGCM(key_, all.first(kNonceSize), all.subspan(kNonceSize));
  if (!plain) {
    if (plain.error().Is(kCipherSetup)) return Failf("failed to create cipher: %w", plain.error());
    if (plain.error().Is(kModeSetup)) return Failf("failed to create GCM: %w", plain.error());
    return Failf("decryption failed: %w", plain.error());
  }
  // The text is copied out before the decrypted buffer is wiped; the returned copy is the caller's
  // to clear, as proveKey does.
  std::string out(AsText(*plain));
  Wipe(*plain);
  return out;
}

Status SecretStore::SetSecret(const std::string& name, std::string_view value) {
  std::unique_lock lock(mu_);
  if (!unlocked_) return Fail("secrets: vault is locked");
  if (name == kVaultCheckName) return Failf("secrets: key %q is reserved for the vault's password check", name);
  // Sealing comes before the map is touched, so a failed encryption keeps the old value of the
  // name.
  auto sealed = encrypt(value);
  if (!sealed) return Failf("secrets: encryption failed: %w", sealed.error());
  vault_->Secrets[name] = std::move(*sealed);
  if (auto st = addCheckIfDue(); !st) return st;
  return save();
}

// A shared lock is enough because decryption only reads the key and the map, so several readers
// can run at once.
Result<std::string> SecretStore::GetSecret(const std::string& name) const {
  std::shared_lock lock(mu_);
  if (!unlocked_) return Fail("secrets: vault is locked");
  auto it = vault_->Secrets.find(name);
  if (it == vault_->Secrets.end() || name == kVaultCheckName) return Failf("secrets: key %q not found", name);
  return decrypt(it->second);
}

Status SecretStore::DeleteSecret(const std::string& name) {
  std::unique_lock lock(mu_);
  if (!unlocked_) return Fail("secrets: vault is locked");
  if (name == kVaultCheckName) return Failf("secrets: key %q is reserved for the vault's password check", name);
  // Erasing an unknown name does nothing, so deleting a missing secret is not an error, though the
  // file is still rewritten.
  vault_->Secrets.erase(name);
  if (auto st = addCheckIfDue(); !st) return st;
  return save();
}

Status SecretStore::DeleteProfileSecrets(const std::string& profileID) {
  std::unique_lock lock(mu_);
  if (!unlocked_) return Fail("secrets: vault is locked");
  // The closing colon keeps one ID from matching a longer one: for ID "1" the prefix "profile:1:"
  // does not match "profile:12:x".
  std::string prefix = "profile:" + profileID + ":";
  std::erase_if(vault_->Secrets, [&](const auto& e) { return e.first.starts_with(prefix); });
  if (auto st = addCheckIfDue(); !st) return st;
  return save();
}

// A locked vault gives an empty list, the same answer as an open vault without secrets; IsUnlocked
// tells them apart.
std::vector<std::string> SecretStore::ListKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  if (!unlocked_) return names;
  for (const auto& e : vault_->Secrets)
    if (e.first != kVaultCheckName) names.push_back(e.first);
  return names;
}

}  // namespace tq::secrets
