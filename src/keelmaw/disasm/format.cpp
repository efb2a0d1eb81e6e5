/*
 * Turns numbers, byte runs and operand texts into the strings a row shows. The append functions
 * add to the end of the caller's string and leave its earlier text alone; the number forms that
 * return a string start an empty one and pass it to them. No state is kept between calls.
 */
#include "keelmaw/disasm/format.hpp"

namespace tq::keelmaw::disasm {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

void appendHex(std::string& out, uint64_t v) {
  // Sixteen digits hold any 64-bit value. They come out lowest first and are copied back in
  // reverse; the do-while makes zero print as "0" instead of nothing.
  char buf[16];
  int n = 0;
  do {
    buf[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// digits must not exceed 16, or the first shift would reach 64 bits, which is undefined. With 2
// digits, 0x1ab gives "ab".
void appendHexPadded(std::string& out, uint64_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

std::string hexU(uint64_t v) {
  std::string s = "0x";
  appendHex(s, v);
  return s;
}

std::string hexImm(uint64_t v) {
  std::string s = "#0x";
  appendHex(s, v);
  return s;
}

void appendHexSigned(std::string& out, int64_t v) {
  out += "0x";
  if (v < 0) {
    out.push_back('-');
    // Negate in unsigned arithmetic so the most negative value stays defined.
    appendHex(out, uint64_t{0} - static_cast<uint64_t>(v));
  } else {
    appendHex(out, static_cast<uint64_t>(v));
  }
}

std::string hexSigned(int64_t v) {
  std::string s;
  appendHexSigned(s, v);
  return s;
}

void appendSignHex(std::string& out, int64_t v) {
  if (v < 0) {
    out += "-0x";
    appendHex(out, uint64_t{0} - static_cast<uint64_t>(v));
  } else {
    out += "+0x";
    appendHex(out, static_cast<uint64_t>(v));
  }
}

std::string signHex(int64_t v) {
  std::string s;
  appendSignHex(s, v);
  return s;
}

std::string hexFixed(uint64_t v, int digits) {
  std::string s = "0x";
  appendHexPadded(s, v, digits);
  return s;
}

void appendDec(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    u = uint64_t{0} - u;
  }
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n > 0) out.push_back(buf[--n]);
}

std::string decS(int64_t v) {
  std::string s;
  appendDec(s, v);
  return s;
}

std::string byteText(std::span<const uint8_t> b) {
  std::string s;
  if (b.empty()) return s;
  // Two digits per byte plus a space between neighbours: 3 bytes take 8 characters. Empty input
  // has to return earlier, because 0 * 3 - 1 would wrap.
  s.resize(b.size() * 3 - 1);
  char* p = s.data();
  for (size_t i = 0; i < b.size(); i++) {
    if (i != 0) *p++ = ' ';
    *p++ = kDigits[b[i] >> 4];
    *p++ = kDigits[b[i] & 0xF];
  }
  return s;
}

std::string JoinOps(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size() + 2);
  s += a;
  s += ", ";
  s += b;
  return s;
}

std::string JoinOps(std::string_view a, std::string_view b, std::string_view c) {
  std::string s = JoinOps(a, b);
  s += ", ";
  s += c;
  return s;
}

}  // namespace tq::keelmaw::disasm
