#pragma once
// The number forms every decoder prints. Kept in one place so the signed
// forms ("0x-c" for a target below zero, "+0x0"/"-0x8" for displacements)
// are written alike everywhere.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tq::keelmaw::disasm {

// Lower-case hexadecimal digits of v, no prefix, no leading zeros.
void appendHex(std::string& out, uint64_t v);
// Exactly `digits` lower-case hexadecimal digits (high ones dropped when v is wider).
void appendHexPadded(std::string& out, uint64_t v, int digits);

// "0x%x" of an unsigned value.
std::string hexU(uint64_t v);
// "#0x%x" of an unsigned value (ARM and AArch64 immediates).
std::string hexImm(uint64_t v);
// "0x%x" of a signed value: the minus sign follows the prefix ("0x-c").
std::string hexSigned(int64_t v);
void appendHexSigned(std::string& out, int64_t v);
// The signed displacement form: "+0x%x" for v >= 0, "-0x%x" of -v otherwise.
std::string signHex(int64_t v);
void appendSignHex(std::string& out, int64_t v);
// "0x" followed by exactly `digits` digits ("0x%08x", "0x%04x", "0x%02x").
std::string hexFixed(uint64_t v, int digits);
// Decimal text of a signed value.
void appendDec(std::string& out, int64_t v);
std::string decS(int64_t v);

// The "bytes" text of a row: two lower-case digits per byte, single spaces.
std::string byteText(std::span<const uint8_t> b);

// Addresses are signed 64-bit values that wrap instead of overflowing.
inline int64_t addrAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Operand lists: "a, b" and "a, b, c".
std::string JoinOps(std::string_view a, std::string_view b);
std::string JoinOps(std::string_view a, std::string_view b, std::string_view c);

}  // namespace tq::keelmaw::disasm
