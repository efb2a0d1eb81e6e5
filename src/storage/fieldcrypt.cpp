/*
 * Seals and opens secrets with AES-256-GCM, and finds, makes and moves the key they need. Loaded
 * keys gather in a ring that only grows; Open picks from it by the ID inside the value, if there
 * is one, while Seal uses only seal_. When the ring falls short, refreshLocked asks the places,
 * moves the key to the first place and picks the sealing key. Seal goes on to makeKeyLocked only
 * when that found nothing and the caller reports no sealed values. Seal, Open and Refresh take
 * mu_; the methods ending in Locked need it held.
 */
#include "storage/fieldcrypt.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"

namespace tq::storage {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeyIDDigits = 16;
constexpr uint64_t kKeyFileMax = 4096;
constexpr size_t kMaxClear = size_t{1} << 30;  // EVP takes int lengths

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes a link or unlink durable, since fsync on a file does not cover its name. Best effort: a
// failure here is not reported.
void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Error Unavailable(std::string text) { return Error::Kind(kErrSealedUnavailable, std::move(text)); }

// A sealed value taken apart: the key's ID (empty for the first form) and
// the Base64 body.
struct Parts {
  std::string_view id;
  std::string_view body;
};

std::optional<Parts> Split(std::string_view stored) {
  if (stored.starts_with(kSealedPrefixV1)) return Parts{{}, stored.substr(kSealedPrefixV1.size())};
  if (!stored.starts_with(kSealedPrefix)) return std::nullopt;
  // The prefix is 13 characters, so in a whole value the ID fills positions 13 to 28, the colon is
  // at 29 and the body starts at 30. An empty body passes here; Open refuses it by its decoded
  // size.
  std::string_view rest = stored.substr(kSealedPrefix.size());
  if (rest.size() < kKeyIDDigits + 1 || rest[kKeyIDDigits] != ':') return std::nullopt;
  return Parts{rest.substr(0, kKeyIDDigits), rest.substr(kKeyIDDigits + 1)};
}

}  // namespace

// The first 8 bytes of SHA-256 over the label and then the key, as 16 hex digits. Changing the
// label or the length would cut stored values off from their keys, as Open finds a key by this ID.
std::string FieldKeyID(const FieldKey& key) {
  static constexpr std::string_view kLabel = "quorl field key id";
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, kLabel.data(), kLabel.size()) == 1 &&
            EVP_DigestUpdate(md, key.data(), key.size()) == 1 && EVP_DigestFinal_ex(md, digest, &len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || len < kKeyIDDigits / 2) return std::string(kKeyIDDigits, '0');
  return HexEncode(std::span<const uint8_t>(digest, kKeyIDDigits / 2));
}

// ---------------------------------------------------------------------------
// The key file.

Result<std::optional<FieldKey>> FileFieldKeyProvider::LoadFieldKey() {
  // lstat looks at the name itself, so a link whose target is gone goes on to the read below
  // instead of counting as "no key".
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FieldKey>{};
    return Failf("failed to read field key %s: %s", path_, ErrnoText(errno));
  }
  // A link could lead to a copy of the key that others can read.
  auto data = ReadFileNoFollow(path_, kKeyFileMax);
  if (!data) return Failf("failed to read field key %s: %w", path_, data.error());
  auto raw = Base64Decode(TrimSpace(*data));
  Wipe(*data);
  // Anything but exactly 32 bytes is an error and not an absent key, so refreshLocked marks the
  // place unreachable and makeKeyLocked leaves it alone.
  if (!raw || raw->size() != kFieldKeySize) {
    if (raw) Wipe(*raw);
    return Failf("field key %s is damaged", path_);
  }
  FieldKey key{};
  std::memcpy(key.data(), raw->data(), kFieldKeySize);
  Wipe(*raw);
  return std::optional<FieldKey>(key);
}

Status FileFieldKeyProvider::SaveFieldKey(const FieldKey& key) {
  std::string tmp = AtomicTempName(path_);
  // O_EXCL refuses a name that exists, even as a link. The mode is given at creation so others
  // cannot open the file in the meantime; fchmod then sets it exactly, whatever the umask took
  // away.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("failed to write field key %s: %s", path_, ErrnoText(errno));
  ::fchmod(fd, 0600);
  std::string text = Base64Encode(std::span<const uint8_t>(key)) + "\n";
  // The content is synced before link gives it its final name, so after a crash that name does not
  // lead to missing content.
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  Wipe(text);
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Failf("failed to write field key %s: %s", path_, ErrnoText(err));
  }
  // link() refuses an existing name, so a key already in place always wins.
  int rc = ::link(tmp.c_str(), path_.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return Fail(Error::Kind(kErrKeyExists, Sprintf("field key %s already exists", path_)));
    return Failf("failed to install field key %s: %s", path_, ErrnoText(err));
  }
  SyncDir(DirName(path_));
  return Ok();
}

Status FileFieldKeyProvider::DeleteFieldKey() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Failf("failed to remove field key %s: %s", path_, ErrnoText(errno));
  }
  SyncDir(DirName(path_));
  return Ok();
}

// A fingerprint of the file's metadata, compared only for equality. The change time is part of it,
// so even a chmod that makes the file readable again gets the place asked once more.
uint64_t FileFieldKeyProvider::Generation() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return 0;
  uint64_t g = uint64_t(st.st_ino) * 1000003u;
  g ^= uint64_t(st.st_size) * 7919u;
  g ^= uint64_t(st.st_mtim.tv_sec) * 31u + uint64_t(st.st_mtim.tv_nsec);
  g ^= uint64_t(st.st_ctim.tv_sec) * 131u + uint64_t(st.st_ctim.tv_nsec);
  return g | 1;  // never 0, which stands for "no file"
}

std::string FileFieldKeyProvider::Describe() const { return "the key file " + BaseName(path_); }

// ---------------------------------------------------------------------------
// The cipher.

struct FieldCipher::Place {
  enum class State { kUnasked, kHasKey, kNoKey, kUnreachable };
  std::shared_ptr<FieldKeyProvider> provider;
  State state = State::kUnasked;
  std::string keyID;
  std::string why;
  uint64_t generation = 0;
};

// One distinct key and the context that opens values under it. The ring holds these by unique_ptr,
// so seal_ and other pointers to them stay valid when the vector grows.
struct FieldCipher::RingKey {
  FieldKey key{};
  std::string id;
  EVP_CIPHER_CTX* openCtx = nullptr;  // key schedule set up once, reused by Open
  ~RingKey() {
    EVP_CIPHER_CTX_free(openCtx);
    Wipe(key.data(), key.size());
  }
};

FieldCipher::FieldCipher(std::vector<std::shared_ptr<FieldKeyProvider>> places) {
  for (auto& p : places) {
    if (!p) continue;
    Place place;
    place.provider = std::move(p);
    places_.push_back(std::move(place));
  }
}

FieldCipher::~FieldCipher() = default;

FieldCipher::RingKey* FieldCipher::findLocked(std::string_view id) {
  for (auto& k : ring_)
    if (k->id == id) return k.get();
  return nullptr;
}

// The same key found in two places gives one entry. The ring keeps its own copy, so callers wipe
// theirs afterwards.
FieldCipher::RingKey* FieldCipher::addKeyLocked(const FieldKey& key) {
  std::string id = FieldKeyID(key);
  if (auto* k = findLocked(id)) return k;
  auto k = std::make_unique<RingKey>();
  k->key = key;
  k->id = std::move(id);
  ring_.push_back(std::move(k));
  return ring_.back().get();
}

void FieldCipher::chooseSealKeyLocked() {
  // Once chosen it stays: every new value of this run goes under one key.
  if (seal_) return;
  for (const auto& p : places_) {
    if (p.state == Place::State::kHasKey) {
      seal_ = findLocked(p.keyID);
      if (seal_) return;
    }
  }
  // A key found once stays usable after its place went away.
  if (!ring_.empty()) seal_ = ring_.front().get();
}

// A place in kHasKey is not asked again; `force` asks the others even when their Generation is
// unchanged. A provider that keeps the default Generation of 0 is thus asked here once and then
// only by force.
void FieldCipher::refreshLocked(bool force) {
  for (auto& p : places_) {
    if (p.state == Place::State::kHasKey) continue;
    // Taken before the load, so a key that arrives during the load still shows as a change next
    // time. Read afterwards, that change would be recorded as already seen.
    uint64_t g = p.provider->Generation();
    if (!force && p.state != Place::State::kUnasked && g == p.generation) continue;
    p.generation = g;
    auto loaded = p.provider->LoadFieldKey();
    if (!loaded) {
      p.state = Place::State::kUnreachable;
      p.why = loaded.error().Text();
      continue;
    }
    if (!*loaded) {
      p.state = Place::State::kNoKey;
      continue;
    }
    p.state = Place::State::kHasKey;
    p.keyID = addKeyLocked(**loaded)->id;
    Wipe((*loaded)->data(), (*loaded)->size());
  }
  // The move comes first because it can change which key the first place holds. If another process
  // has just put its own key there, that one is read back and preferred for sealing.
  moveToFirstPlaceLocked();
  chooseSealKeyLocked();
}

void FieldCipher::moveToFirstPlaceLocked() {
  if (places_.size() < 2) return;
  Place& first = places_[0];
  if (first.state == Place::State::kNoKey) {
    for (size_t i = 1; i < places_.size(); ++i) {
      if (places_[i].state != Place::State::kHasKey) continue;
      RingKey* k = findLocked(places_[i].keyID);
      if (!k) continue;
      auto st = first.provider->SaveFieldKey(k->key);
      if (!st && !st.error().Is(kErrKeyExists)) return;  // the key stays where it is
      // What is read back counts, not what was sent: after kErrKeyExists it may be a different
      // key. Without a readable copy the method returns before any deletion, so the later place
      // keeps its key.
      auto back = first.provider->LoadFieldKey();
      if (!back || !*back) return;
      first.state = Place::State::kHasKey;
      first.keyID = addKeyLocked(**back)->id;
      first.generation = first.provider->Generation();
      Wipe((*back)->data(), (*back)->size());
      break;
    }
  }
  if (first.state != Place::State::kHasKey) return;
  // The copy in the preferred place is proved: it was read back from there.
  for (size_t i = 1; i < places_.size(); ++i) {
    Place& p = places_[i];
    // Only a copy of the same key is removed; a different one may still be needed to open older
    // values.
    if (p.state != Place::State::kHasKey || p.keyID != first.keyID) continue;
    if (p.provider->DeleteFieldKey()) {
      p.state = Place::State::kNoKey;
      p.keyID.clear();
      p.generation = p.provider->Generation();
    }
  }
}

std::string FieldCipher::placesSummaryLocked() const {
  std::string out;
  for (const auto& p : places_) {
    if (!out.empty()) out += "; ";
    out += p.provider->Describe();
    switch (p.state) {
      case Place::State::kUnreachable:
        out += " cannot be reached: " + p.why;
        break;
      case Place::State::kNoKey:
        out += " holds no key";
        break;
      case Place::State::kHasKey:
        out += " holds another key";
        break;
      case Place::State::kUnasked:
        out += " was not asked";
        break;
    }
  }
  return out.empty() ? "no place to keep a key" : out;
}

Error FieldCipher::awayLocked() const {
  return Unavailable("sealed with a key that cannot be reached now (" + placesSummaryLocked() + ")");
}

// Called once Seal knows of no key and no sealed value. The key goes to the first place that takes
// it and gives it back; later places are not written.
Status FieldCipher::makeKeyLocked() {
  FieldKey fresh{};
  RandomFill(fresh);
  std::string failures;
  for (auto& p : places_) {
    if (p.state == Place::State::kUnreachable) continue;
    auto st = p.provider->SaveFieldKey(fresh);
    if (st || st.error().Is(kErrKeyExists)) {
      // Someone else may have installed a key first: use what the place holds.
      auto back = p.provider->LoadFieldKey();
      // A key is used only after it was read back. Values sealed under one that no place can
      // return would be lost when the process ends.
      if (back && *back) {
        p.state = Place::State::kHasKey;
        p.keyID = addKeyLocked(**back)->id;
        p.generation = p.provider->Generation();
        Wipe((*back)->data(), (*back)->size());
        Wipe(fresh.data(), fresh.size());
        chooseSealKeyLocked();
        return Ok();
      }
      failures += (failures.empty() ? "" : "; ") + p.provider->Describe() + ": the key did not read back";
      continue;
    }
    failures += (failures.empty() ? "" : "; ") + st.error().Text();
  }
  Wipe(fresh.data(), fresh.size());
  if (failures.empty()) failures = placesSummaryLocked();
  return Failf("failed to save field key: %s", failures);
}

void FieldCipher::Refresh() {
  std::lock_guard lock(mu_);
  refreshLocked(true);
}

Result<std::string> FieldCipher::Seal(std::string_view clear, std::string_view context,
                                      const std::function<Result<bool>()>& sealedValuesExist) {
  if (clear.size() > kMaxClear || context.size() > kMaxClear) return Fail("secret too large to encrypt");
  std::lock_guard lock(mu_);
  if (!seal_) refreshLocked(false);
  if (!seal_) {
    // Runs with mu_ held, so the callback must not call Seal, Open or Refresh on this cipher. An
    // empty callback counts as no sealed values; a failing one ends the call before a key is made.
    auto exist = sealedValuesExist ? sealedValuesExist() : Result<bool>(false);
    if (!exist) return Failf("failed to check for sealed values: %w", exist.error());
    // A racing writer may have made the key and sealed a value meanwhile.
    refreshLocked(true);
    if (!seal_ && *exist) {
      return Fail(Error::Kind(kErrNoFieldKey,
                              "the key of the stored secrets cannot be reached (" + placesSummaryLocked() +
                                  "); no new key is made while sealed secrets are stored"));
    }
    if (!seal_) {
      if (auto st = makeKeyLocked(); !st) return Fail(st.error());
    }
  }
  const RingKey* key = seal_;

  // Layout: nonce, ciphertext, tag. GCM keeps the length, so 5 clear bytes give 12 + 5 + 16 = 33
  // bytes, which is 44 Base64 characters and, with prefix, ID and colon, a value of 13 + 16 + 1 +
  // 44 = 74.
  std::vector<uint8_t> out(kNonceSize + clear.size() + kTagSize);
  // GCM loses its protection if a nonce repeats under one key, so each value gets a fresh random
  // one.
  RandomFill(std::span<uint8_t>(out.data(), kNonceSize));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, context, clear text, tag. The context
  // goes in with no output buffer, so the tag covers it but it is not stored, and Open must be
  // given the same one.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, reinterpret_cast<const uint8_t*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + clear.size()) == 1;
  if (!ok) return Fail("failed to encrypt a secret");
  return std::string(kSealedPrefix) + key->id + ":" + Base64Encode(std::span<const uint8_t>(out));
}

namespace {

// Opens under one key; false when the tag does not match.
bool OpenWith(EVP_CIPHER_CTX*& ctxSlot, const FieldKey& key, const std::vector<uint8_t>& raw,
              std::string_view context, std::string& clear) {
  // The caller must have checked that `raw` holds at least 28 bytes, or this subtraction wraps
  // around.
  size_t ctLen = raw.size() - kNonceSize - kTagSize;
  clear.assign(ctLen, '\0');
  // Built on the first use of a key and handed to the slot only when fully set up, so a failure
  // leaves the slot null and the next call starts over.
  if (ctxSlot == nullptr) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      return false;
    }
    ctxSlot = ctx;
  }
  EVP_CIPHER_CTX* ctx = ctxSlot;
  int len = 0;
  // Giving only a nonce keeps the cipher and key and starts a new message, also after one that
  // failed. The context holds that message's state, so two threads must not use it at once.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, raw.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(clear.data()), &len, raw.data() + kNonceSize,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(raw.data() + kNonceSize + ctLen)) == 1;
  int fin = 0;
  // The tag is checked here. Until then `clear` holds unproved text, which is why it is wiped on
  // failure.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(clear.data()) + len, &fin) == 1;
  if (!ok) Wipe(clear);
  return ok;
}

}  // namespace

Result<std::string> FieldCipher::Open(std::string_view stored, std::string_view context) {
  auto parts = Split(stored);
  if (!parts) return Fail(Unavailable("the stored value is damaged"));
  auto raw = Base64Decode(parts->body);
  if (!raw || raw->size() < kNonceSize + kTagSize || raw->size() > kMaxClear || context.size() > kMaxClear) {
    return Fail(Unavailable("the stored value is damaged"));
  }
  std::lock_guard lock(mu_);
  std::string clear;
  if (!parts->id.empty()) {
    RingKey* key = findLocked(parts->id);
    if (!key) {
      refreshLocked(false);
      key = findLocked(parts->id);
    }
    if (!key) return Fail(awayLocked());
    // The ID matched, so no other key is tried: a tag mismatch means changed bytes or another
    // context.
    if (OpenWith(key->openCtx, key->key, *raw, context, clear)) return clear;
    return Fail(Unavailable("the stored value is damaged"));
  }
  // The first form names no key: try each key at hand, the sealing key first.
  if (ring_.empty()) refreshLocked(false);
  if (ring_.empty()) return Fail(awayLocked());
  if (seal_ && OpenWith(seal_->openCtx, seal_->key, *raw, context, clear)) return clear;
  for (auto& k : ring_) {
    if (k.get() == seal_) continue;
    if (OpenWith(k->openCtx, k->key, *raw, context, clear)) return clear;
  }
  return Fail(Unavailable("it does not open with the field key at hand: it is damaged or was sealed with another key"));
}

}  // namespace tq::storage
