#pragma once
// The two primitives behind the vault and the export file: Argon2id key
// derivation (libargon2) and AES-256-GCM (OpenSSL EVP). Callers own the
// buffers and wipe them; nothing here keeps a copy.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/codec.hpp"
#include "core/error.hpp"

namespace tq::secrets {

inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonMemoryKiB = 131072;  // 128 MiB
inline constexpr uint32_t kArgonLanes = 4;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinSaltSize = 8;  // libargon2's lower bound

using Key = std::array<uint8_t, kKeySize>;

// Argon2id, version 0x13, no secret value and no associated data.
Status DeriveKey(std::span<const uint8_t> password, std::span<const uint8_t> salt, Key& out);

// Error kinds of the GCM helpers, so each caller can word the failure its own way.
inline constexpr const char* kCipherSetup = "gcm-cipher";  // cipher context or key
inline constexpr const char* kModeSetup = "gcm-mode";      // GCM mode, nonce length
inline constexpr const char* kAuthFailed = "gcm-auth";     // tag mismatch or short input

// Returns ciphertext followed by the 16-byte tag.
Result<Bytes> SealGCM(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> plain);
// Takes ciphertext followed by the tag; the result is the plain bytes.
Result<Bytes> OpenGCM(const Key& key, std::span<const uint8_t> nonce, std::span<const uint8_t> sealed);

}  // namespace tq::secrets
