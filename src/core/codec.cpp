/*
 * Converts bytes to Base64, Base32 and hexadecimal text and back. The Base64 encoder works on
 * groups of three bytes, while the Base64 and Base32 decoders and the Base32 encoder push bits
 * through an accumulator and take out whole units as they fill. Decoders return nullopt on bad
 * input, never a partial result, and empty text decodes to an empty vector. The text overloads
 * forward to the byte versions.
 */
#include "core/codec.hpp"

namespace tq {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool Padded(B64 f) { return f == B64::Std || f == B64::URL; }
const char* Alphabet(B64 f) { return (f == B64::Std || f == B64::RawStd) ? kStd : kURL; }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> d, B64 form) {
  const char* a = Alphabet(form);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. That is exact for
  // padded forms and an upper bound for raw ones.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    // The bytes 4D 61 6E join to 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = (uint32_t(d[i]) << 16) | (uint32_t(d[i + 1]) << 8) | d[i + 2];
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = d.size() - i;
  if (rest) {
    // A lone byte 4D gives the indexes 19 and 16, so "TQ" and then "==" in a padded form. Two
    // bytes give three characters and one "=".
    uint32_t v = uint32_t(d[i]) << 16;
    if (rest == 2) v |= uint32_t(d[i + 1]) << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (Padded(form)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Base64Encode(std::string_view d, B64 form) { return Base64Encode(AsBytes(d), form); }

std::optional<Bytes> Base64Decode(std::string_view text, B64 form) {
  int8_t map[256];
  for (auto& m : map) m = -1;
  const char* a = Alphabet(form);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(a[k])] = int8_t(k);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean.push_back(c);
  size_t n = clean.size();
  size_t pad = 0;
  if (Padded(form)) {
    // The length is counted after line breaks are dropped, so wrapped text passes.
    if (n % 4 != 0) return std::nullopt;
    while (pad < 2 && n > pad && clean[n - 1 - pad] == '=') ++pad;
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  size_t body = n - pad;
  Bytes out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int8_t v = map[static_cast<unsigned char>(clean[i])];
    if (v < 0) return std::nullopt;
    // Older bits simply fall off the top of the unsigned value; at most the lowest 12 are still of
    // use. For "TQ==" acc reaches 1232, and 1232 >> 4 gives the byte 77.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // Leftover bits must be zero and the count must fit a whole quantum.
  if (bits >= 6) return std::nullopt;
  // This refuses "TR==": acc ends as 1233, whose four unused bits are not zero, though the byte
  // would again be 77.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (Padded(form) && pad > 0 && (body % 4) + pad != 4) return std::nullopt;
  return out;
}

std::string Base32Encode(std::span<const uint8_t> d, bool pad) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : d) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(a[(acc >> bits) & 31]);
    }
  }
  // The last bits are moved up to fill five. The byte 66 gives 12, then its remaining 110 becomes
  // 11000, or 24: "MY", padded to eight characters.
  if (bits > 0) out.push_back(a[(acc << (5 - bits)) & 31]);
  if (pad)
    while (out.size() % 8) out.push_back('=');
  return out;
}

std::optional<Bytes> Base32Decode(std::string_view t) {
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | uint64_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rem = t.size() % 8;
  // Groups of 2, 4, 5 and 7 characters carry 10, 20, 25 and 35 bits, enough for 1, 2, 3 and 4
  // bytes with under five bits spare.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  return out;
}

std::string HexEncode(std::span<const uint8_t> d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string HexEncode(std::string_view d) { return HexEncode(AsBytes(d)); }

std::optional<Bytes> HexDecode(std::string_view t) {
  if (t.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(t.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(t[2 * i]), lo = val(t[2 * i + 1]);
    // Both digits are checked before they are combined, as val marks a bad one with -1. Either
    // letter case is accepted.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

}  // namespace tq
