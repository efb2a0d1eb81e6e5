/*
 * Turns a list of profiles into one password-sealed file and back. Export serialises the list to
 * JSON, derives a key from the password and a fresh salt, seals the text and writes it out behind
 * salt and nonce. Import takes the same path backwards, with the size and version checks ahead of
 * the key derivation. Both sides must agree on the byte offsets built from the header's constants.
 * Guards zero the local buffers holding plaintext, password bytes and key on return.
 */
#include "exportimport/exportimport.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "secrets/crypto.hpp"

namespace tq::exportimport {
namespace {

// The file's offsets come from this module's constants, while the crypto code has its own sizes. A
// salt may be longer than the minimum, but a nonce or tag of another length would shift what
// import cuts out of the file.
static_assert(kSaltSize >= secrets::kMinSaltSize && kNonceSize == secrets::kNonceSize &&
              kTagSize == secrets::kTagSize);

// Zeroes a buffer on every way out of a scope. Declared right after the
// buffer it guards, so it runs before the buffer is freed.
template <class T>
struct ScopedWipe {
  // Read at destruction, so the wipe covers the buffer as it is then. A guarded buffer must not
  // grow meanwhile: reallocation would free the old bytes unwiped.
  T& buf;
  explicit ScopedWipe(T& b) : buf(b) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ~ScopedWipe() { Wipe(buf.data(), buf.size()); }
};

Result<std::string> BundleJSON(const std::vector<models::Profile>& profiles) {
  try {
    Json doc = Json::object();
    doc["version"] = 1;
    doc["exportedAt"] = Time::NowUTC().Truncate().RFC3339();
    Json list = Json::array();
    for (const auto& p : profiles) list.push_back(p);
    doc["profiles"] = std::move(list);
    doc["count"] = int64_t(profiles.size());
    return DumpJSON(doc, 2);
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// All or nothing: the first entry that does not convert fails the whole import. A missing
// "profiles" key counts as an empty list, whereas a value that is neither array nor null is an
// error.
Result<std::vector<models::Profile>> ParseBundle(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("bundle is not a JSON object");
  std::vector<models::Profile> out;
  auto it = parsed->find("profiles");
  if (it == parsed->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail("\"profiles\" is not a JSON array");
  out.reserve(it->size());
  for (const auto& item : *it) {
    auto p = models::FromJSON<models::Profile>(item);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

Status EncryptAndExport(const std::vector<models::Profile>& profiles, std::string_view password,
                        const std::string& path) {
  if (password.empty()) return Fail("exportimport: password cannot be empty");
  if (profiles.empty()) return Fail("exportimport: no profiles to export");

  auto json = BundleJSON(profiles);
  if (!json) return Failf("exportimport: failed to serialise profiles: %w", json.error());
  ScopedWipe wipeJSON(*json);

  // Drawn anew for each export: the salt makes equal passwords give different keys, and GCM must
  // not see one nonce twice under the same key.
  Bytes salt(kSaltSize), nonce(kNonceSize);
  RandomFill(salt);
  RandomFill(nonce);

  Bytes pass = ToBytes(password);
  ScopedWipe wipePass(pass);
  secrets::Key key{};
  ScopedWipe wipeKey(key);
  if (auto s = secrets::DeriveKey(pass, salt, key); !s) return Failf("exportimport: key derivation failed: %w", s.error());

  auto sealed = secrets::SealGCM(key, nonce, AsBytes(*json));
  if (!sealed) {
    if (sealed.error().Is(secrets::kModeSetup)) return Failf("exportimport: GCM init failed: %w", sealed.error());
    return Failf("exportimport: cipher init failed: %w", sealed.error());
  }

  // The sealed text already ends in the tag, so 1000 bytes of JSON make a file of 45 + 1000 + 16 =
  // 1061 bytes.
  std::string file;
  file.reserve(kHeaderSize + sealed->size());
  file.push_back(char(kFormatVersion));
  file.append(AsText(salt));
  file.append(AsText(nonce));
  file.append(AsText(*sealed));
  // Written to a temporary file in the same folder, synced and renamed over
  // the target: an interrupted export never leaves half a file behind.
  if (auto s = WriteFileAtomic(path, file, 0600); !s) return Failf("exportimport: failed to create file: %w", s.error());
  return Ok();
}

Result<std::vector<models::Profile>> DecryptAndImport(const std::string& path, std::string_view password) {
  if (password.empty()) return Fail("exportimport: password cannot be empty");

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Failf("exportimport: failed to stat file: %w", Errorf("stat %s: %s", path, ErrnoText(errno)));
  }
  // st_size is meaningful for regular files; for others, such as a pipe, the limit given to
  // ReadFile has to do the work.
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxFileSize) {
    return Failf("exportimport: file is too large (max %d bytes)", kMaxFileSize);
  }
  auto data = ReadFile(path, kMaxFileSize);
  if (!data) {
    // A file that grew past the limit after the size check is refused the same way.
    if (data.error().Text().ends_with("file too large"))
      return Failf("exportimport: file is too large (max %d bytes)", kMaxFileSize);
    return Failf("exportimport: failed to read file: %w", data.error());
  }
  if (data->size() < kMinFileSize) return Fail("exportimport: file is too small or corrupt");
  auto version = uint8_t((*data)[0]);
  if (version != kFormatVersion) return Failf("exportimport: unsupported format version %d", int(version));

  std::span<const uint8_t> all = AsBytes(*data);
  Bytes pass = ToBytes(password);
  ScopedWipe wipePass(pass);
  secrets::Key key{};
  ScopedWipe wipeKey(key);
  if (auto s = secrets::DeriveKey(pass, all.subspan(1, kSaltSize), key); !s)
    return Failf("exportimport: key derivation failed: %w", s.error());

  auto plain = secrets::OpenGCM(key, all.subspan(1 + kSaltSize, kNonceSize), all.subspan(kHeaderSize));
  if (!plain) {
    if (plain.error().Is(secrets::kModeSetup)) return Failf("exportimport: GCM init failed: %w", plain.error());
    if (plain.error().Is(secrets::kCipherSetup)) return Failf("exportimport: cipher init failed: %w", plain.error());
    // A failed tag check looks the same for a wrong key and for altered bytes, so the message has
    // to name both causes.
    return Fail("exportimport: decryption failed \u2014 wrong password or corrupt file");
  }
  ScopedWipe wipePlain(*plain);

  auto profiles = ParseBundle(AsText(*plain));
  if (!profiles) return Failf("exportimport: invalid bundle JSON: %w", profiles.error());
  return profiles;
}

}  // namespace tq::exportimport
