#pragma once
// Pieces shared between the row loops and the word decoders of this package.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelmaw/disasm/disasm.hpp"

namespace tq::keelmaw::disasm {

// What a word decoder answers; an empty mnemonic (x86 only) means "not decoded".
struct Decoded {
  std::string mnemonic;
  std::string operands;
  bool confident = true;
};

// Row loops.
std::vector<DisasmRow> diRaw(std::span<const uint8_t> code, int64_t base, std::string_view arch, int64_t max);
std::vector<DisasmRow> diARM32(std::span<const uint8_t> code, int64_t base, int64_t max);
std::vector<DisasmRow> diThumb16(std::span<const uint8_t> code, int64_t base, int64_t max);
std::vector<DisasmRow> diAArch64(std::span<const uint8_t> code, int64_t base, int64_t max);
std::vector<DisasmRow> diMIPS32(std::span<const uint8_t> code, int64_t base, int64_t max, bool littleEndian);
std::vector<DisasmRow> decodeX86(std::span<const uint8_t> code, int64_t base, int64_t max, bool mode64);

std::string hexCommaList(std::span<const uint8_t> b);

// ARM32 and Thumb-16.
Decoded decodeARM32(uint32_t w, int64_t pc);
Decoded decodeThumb16(uint16_t h, int64_t pc);
// Thumb: an IT halfword; whether its block is a defined one; a first
// halfword of a 32-bit instruction.
bool thumbIsIt(uint16_t h);
bool thumbItPredictable(uint16_t h);
bool thumbIsWide(uint16_t h);
// Turns a 16-bit row into the form it takes inside an IT block under
// `cond`; `last` marks the block's last slot.
void thumbInIt(Decoded& d, uint16_t h, uint32_t cond, bool last, bool predictable);
std::string_view armReg(uint32_t n);
std::string_view thumbHighReg(uint32_t n);
std::string armRegList(uint32_t mask);
std::string armShift(uint32_t s);
std::string_view armCondSuffix(uint32_t c);
std::string_view armDataProcName(uint32_t op);

// AArch64.
Decoded decodeA64(uint32_t w, int64_t pc);
std::string_view condName(uint32_t c);
std::string regX(uint32_t n);
std::string regW(uint32_t n);
std::string regXorSP(uint32_t n);
std::string regWorWSP(uint32_t n);
int64_t signExtend64(uint64_t value, int bits);

// MIPS32.
Decoded decodeMIPS32(uint32_t w, int64_t pc);
std::string_view mipsReg(uint32_t n);
int64_t mipsJumpTarget(uint32_t w, int64_t pc);
int64_t mipsBranchTarget(uint32_t w, int64_t pc);
std::string mipsMem(uint32_t rt, uint32_t rs, int16_t offset);

}  // namespace tq::keelmaw::disasm
