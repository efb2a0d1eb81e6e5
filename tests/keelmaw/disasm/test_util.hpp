/*
 * Turns hex text and integers into input bytes for decoder tests, and turns a DisasmRow back into
 * one line of text or a byte count.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelmaw/disasm/disasm.hpp"

namespace tq::keelmaw::disasm::testing {

// "48 89 e5" -> bytes; spaces optional.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // A high digit waits across skipped characters, so "4 8" gives 0x48; an odd last digit is
    // dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> Word32(uint32_t w, bool littleEndian) {
  if (littleEndian) return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
  return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}

inline std::vector<uint8_t> Half16(uint16_t h) { return {uint8_t(h), uint8_t(h >> 8)}; }

// A row as one line of text, for readable failure messages.
inline std::string RowText(const DisasmRow& r) {
  std::string s = r.mnemonic;
  if (!r.operands.empty()) s += " " + r.operands;
  if (!r.confident) s += "  (not confident)";
  return s;
}

// Assumes two digits per byte with one separator between: "48 89 e5" has 8 characters, and (8 + 1)
// / 3 = 3.
inline size_t RowLen(const DisasmRow& r) { return r.bytes.empty() ? 0 : (r.bytes.size() + 1) / 3; }

}  // namespace tq::keelmaw::disasm::testing
