#pragma once
// Encryption at rest of the secret members of a profile row. Values are
// sealed with AES-256-GCM under one random 256-bit key that is made once and
// kept by a key provider (the OS credential store when the application wires
// one, else a file of mode 0600 beside the database). Sealed values carry a
// prefix, and GCM's tag makes sure nothing else ever decrypts.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq::storage {

inline constexpr size_t kFieldKeySize = 32;
using FieldKey = std::array<uint8_t, kFieldKeySize>;

// Where the field key lives. Load gives none when no key has been made yet.
// Save must not replace a key that exists: it fails with the kind
// kErrKeyExists, after which the caller loads the key that won.
class FieldKeyProvider {
 public:
  virtual ~FieldKeyProvider() = default;
  virtual Result<std::optional<FieldKey>> LoadFieldKey() = 0;
  virtual Status SaveFieldKey(const FieldKey& key) = 0;
};

inline constexpr const char* kErrKeyExists = "storage.field_key_exists";

// The key as Base64 text in one file of mode 0600. The file is written in
// full beside its final name and then linked into place, so a crash never
// leaves half a key and two processes can never both install one.
class FileFieldKeyProvider : public FieldKeyProvider {
 public:
  explicit FileFieldKeyProvider(std::string path) : path_(std::move(path)) {}
  Result<std::optional<FieldKey>> LoadFieldKey() override;
  Status SaveFieldKey(const FieldKey& key) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Reads from the first provider that holds a key; a new key goes to the
// first provider that takes it. Lets the application put the credential
// store in front of the file and still read keys made while it was away.
class FallbackFieldKeyProvider : public FieldKeyProvider {
 public:
  FallbackFieldKeyProvider(std::shared_ptr<FieldKeyProvider> primary, std::shared_ptr<FieldKeyProvider> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  Result<std::optional<FieldKey>> LoadFieldKey() override;
  Status SaveFieldKey(const FieldKey& key) override;

 private:
  std::shared_ptr<FieldKeyProvider> primary_;
  std::shared_ptr<FieldKeyProvider> secondary_;
};

// The file name of the key file in the data folder.
inline constexpr const char* kFieldKeyFileName = "quorl-field.key";

inline constexpr std::string_view kSealedPrefix = "quorl-enc:v1:";

class FieldCipher {
 public:
  explicit FieldCipher(std::shared_ptr<FieldKeyProvider> keys) : keys_(std::move(keys)) {}
  ~FieldCipher();

  static bool IsSealed(std::string_view stored) { return stored.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

  // Seals a clear value; `context` is bound into the tag so a sealed value
  // only opens in the place it was written for. Makes the key on first use.
  Result<std::string> Seal(std::string_view clear, std::string_view context);
  // Opens a sealed value; none when it cannot be opened (no key, wrong key,
  // damaged text).
  std::optional<std::string> Open(std::string_view stored, std::string_view context);

 private:
  Result<const FieldKey*> KeyForWrite();
  const FieldKey* KeyForRead();

  std::shared_ptr<FieldKeyProvider> keys_;
  std::mutex mu_;
  std::optional<FieldKey> key_;
  bool readMiss_ = false;  // a read found no key; reads stop asking until a write makes one
  void* openCtx_ = nullptr;  // EVP_CIPHER_CTX with the key schedule set, reused by Open
};

}  // namespace tq::storage
