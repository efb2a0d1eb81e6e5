#pragma once
// The password-protected profile export file (".quorl"):
//   byte 0       format version (1)
//   bytes 1..32  Argon2id salt
//   bytes 33..44 AES-GCM nonce
//   bytes 45..   AES-256-GCM of the bundle's JSON, then the 16-byte tag
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::exportimport {

inline constexpr uint8_t kFormatVersion = 1;
inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 1 + kSaltSize + kNonceSize;  // 45
inline constexpr size_t kMinFileSize = kHeaderSize + kTagSize + 1;  // 62
inline constexpr uint64_t kMaxFileSize = 10485760;                 // 10 MiB

// The sealed text is the bundle, a JSON object with the keys "version" (1),
// "exportedAt" (UTC, whole seconds), "profiles" and "count", indented by two
// spaces. On import only "profiles" is read; null there is an empty list.
Status EncryptAndExport(const std::vector<models::Profile>& profiles, std::string_view password,
                        const std::string& path);
Result<std::vector<models::Profile>> DecryptAndImport(const std::string& path, std::string_view password);

}  // namespace tq::exportimport
