#pragma once
// Base64 (standard and URL-safe, padded and raw) and hexadecimal codecs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

using Bytes = std::vector<uint8_t>;

enum class B64 { Std, URL, RawStd, RawURL };

std::string Base64Encode(std::span<const uint8_t> data, B64 form = B64::Std);
std::string Base64Encode(std::string_view data, B64 form = B64::Std);
// Strict decoding: wrong alphabet, bad padding or stray characters fail.
// (Line breaks are ignored, as Go's decoder does.)
std::optional<Bytes> Base64Decode(std::string_view text, B64 form = B64::Std);

// RFC 4648 Base32 (upper-case alphabet, "=" padding optional on decode).
std::string Base32Encode(std::span<const uint8_t> data, bool pad = true);
std::optional<Bytes> Base32Decode(std::string_view text);

std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
std::optional<Bytes> HexDecode(std::string_view text);

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace tq
