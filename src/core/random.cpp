/*
 * Draws bytes from OpenSSL and shapes sixteen of them into UUID text. RandomFill is the single
 * path to the source, so its callers never see a failure: the process has aborted by then.
 */
#include "core/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/codec.hpp"

namespace tq {

void RandomFill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  RandomFill(b);
  return b;
}

std::string NewUUID() {
  uint8_t b[16];
  RandomFill(b);
  // Version 4 goes in the high nibble: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b.
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  std::string h = HexEncode(std::span<const uint8_t>(b, 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

void Wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace tq
