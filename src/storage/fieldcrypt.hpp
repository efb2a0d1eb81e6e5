#pragma once
// Encryption at rest of the secret members of a profile row. Values are
// sealed with AES-256-GCM under one random 256-bit key, the field key, made
// once for the life of the data folder and kept in one of several places
// (the OS credential store when the application wires it, and a file of mode
// 0600 beside the database).
//
// Contract:
// - A sealed value names the key that sealed it: "quorl-enc:v2:" + the key's
//   ID (16 hex digits of a hash of the key) + ":" + Base64 of nonce,
//   ciphertext and tag. The older "quorl-enc:v1:" form without an ID is still
//   opened (with every key at hand); clear text never begins with either.
// - The cipher asks every place for the key and keeps every key it finds, so
//   a value opens whichever place answers. A place that had no key or could
//   not be reached is asked again only when its Generation changed, or on
//   Refresh.
// - A new key is made only when no place holds one and the database holds no
//   sealed value (the caller hands them over); otherwise sealing fails with
//   kErrNoFieldKey, so a key that is away is never replaced by a new one.
// - A place may be shared with other data folders (an older credential-store
//   entry that every folder used): its key opens values, but seals new ones
//   only once it has opened a value of this folder, and it is never removed
//   from there. So a folder never seals under another folder's key.
// - When the first place answers without a key while a later one holds this
//   folder's key, the key is copied there, read back, and only then removed
//   from the later place (never from a shared one).
// - A value that does not open is reported with kErrSealedUnavailable and a
//   text that says why; it never reads as empty.
// - Thread-safe (one lock). Places are called under that lock.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tq::storage {

inline constexpr size_t kFieldKeySize = 32;
using FieldKey = std::array<uint8_t, kFieldKeySize>;

inline constexpr const char* kErrKeyExists = "storage.field_key_exists";
inline constexpr const char* kErrNoFieldKey = "storage.no_field_key";
inline constexpr const char* kErrSealedUnavailable = "storage.sealed_unavailable";

// One place where the field key may be kept.
class FieldKeyProvider {
 public:
  virtual ~FieldKeyProvider() = default;
  // The key kept here; none when the place answered and holds no key; an
  // error when it cannot be reached now (the text says why).
  virtual Result<std::optional<FieldKey>> LoadFieldKey() = 0;
  // Never replaces a key: a place that holds one fails with kErrKeyExists.
  virtual Status SaveFieldKey(const FieldKey& key) = 0;
  // Removes the key kept here, once it is proved to be kept elsewhere.
  virtual Status DeleteFieldKey() { return Fail("this place cannot remove its key"); }
  // Whether other data folders may keep their key here too.
  virtual bool Shared() const { return false; }
  // Changes when asking again may give another answer.
  virtual uint64_t Generation() { return 0; }
  // The place in messages, as in "the key file quorl-field.key".
  virtual std::string Describe() const { return "the key store"; }
};

// The key as Base64 text in one file of mode 0600. The file is written in
// full beside its final name and then linked into place, so a crash never
// leaves half a key and two processes can never both install one.
class FileFieldKeyProvider : public FieldKeyProvider {
 public:
  explicit FileFieldKeyProvider(std::string path) : path_(std::move(path)) {}
  Result<std::optional<FieldKey>> LoadFieldKey() override;
  Status SaveFieldKey(const FieldKey& key) override;
  Status DeleteFieldKey() override;
  uint64_t Generation() override;  // from the file's inode, size and times
  std::string Describe() const override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The file name of the key file in the data folder.
inline constexpr const char* kFieldKeyFileName = "quorl-field.key";

inline constexpr std::string_view kSealedPrefix = "quorl-enc:v2:";
inline constexpr std::string_view kSealedPrefixV1 = "quorl-enc:v1:";

// The ID a sealed value carries for its key.
std::string FieldKeyID(const FieldKey& key);

// One stored sealed value and the context it was sealed for.
struct SealedValue {
  std::string stored;
  std::string context;
};

class FieldCipher {
 public:
  // `places`: where the key may be kept, the preferred place first.
  explicit FieldCipher(std::vector<std::shared_ptr<FieldKeyProvider>> places);
  ~FieldCipher();
  FieldCipher(const FieldCipher&) = delete;
  FieldCipher& operator=(const FieldCipher&) = delete;

  static bool IsSealed(std::string_view stored) {
    return stored.starts_with(kSealedPrefix) || stored.starts_with(kSealedPrefixV1);
  }

  // Seals a clear value; `context` is bound into the tag so a sealed value
  // only opens in the place it was written for. Without a key of this
  // folder, `storedValues` (every sealed value the database holds) decides:
  // one that opens with a key of a shared place makes that key this
  // folder's; none at all lets a new key be made.
  Result<std::string> Seal(std::string_view clear, std::string_view context,
                           const std::function<Result<std::vector<SealedValue>>()>& storedValues);
  // Opens a sealed value; the error (kErrSealedUnavailable) says why not.
  Result<std::string> Open(std::string_view stored, std::string_view context);
  // Asks every place that gave no key again, and moves the key to the
  // preferred place when that now answers without one.
  void Refresh();

 private:
  struct Place;
  struct RingKey;
  void refreshLocked(bool force);
  void moveToFirstPlaceLocked();
  void chooseSealKeyLocked();
  RingKey* addKeyLocked(const FieldKey& key, bool mine);
  void ownLocked(RingKey* key);
  // The key that opened the value into `clear`; null with the reason in `why`.
  RingKey* openLocked(std::string_view stored, std::string_view context, std::string& clear, Error* why = nullptr);
  RingKey* findLocked(std::string_view id);
  Status makeKeyLocked();
  std::string placesSummaryLocked() const;
  Error awayLocked() const;

  std::mutex mu_;
  std::vector<Place> places_;
  std::vector<std::unique_ptr<RingKey>> ring_;
  RingKey* seal_ = nullptr;  // the key new values are sealed with
};

}  // namespace tq::storage
