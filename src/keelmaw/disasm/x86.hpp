#pragma once
// The x86 decoder record: one per instruction, reading through u8(), which
// never steps past the end of the input (it marks the record truncated).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keelmaw/disasm/internal.hpp"

namespace tq::keelmaw::disasm {

struct x86dec {
  std::span<const uint8_t> code;  // the whole input of the call
  int64_t pos = 0;                // next byte to read
  int64_t base = 0;               // address of code[0]
  bool mode64 = false;
  int opSize = 0;
  int addrSize = 0;
  bool opSizePrefix = false;
  std::string_view segment;
  std::string_view repeat;
  bool lock = false;
  bool rex = false, rexW = false, rexR = false, rexX = false, rexB = false;
  bool truncated = false;
  bool ripRelative = false;
  int64_t ripDisp = 0;

  // Where the legacy-prefix run of this attempt ended, and the last position
  // of each prefix class in it (-1 when absent); the row loop uses them to
  // skip re-decoding attempts whose outcome is already known.
  int64_t prefixEnd = 0;
  int64_t last66 = -1, last67 = -1, lastSeg = -1, lastRep = -1, lastLock = -1;

  int64_t size() const { return static_cast<int64_t>(code.size()); }

  uint8_t u8() {
    if (pos >= size()) {
      truncated = true;
      return 0;
    }
    return code[static_cast<size_t>(pos++)];
  }
  uint8_t peek() const { return pos < size() ? code[static_cast<size_t>(pos)] : 0; }
  uint16_t u16() {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (uint16_t{u8()} << 8));
  }
  uint32_t u32() {
    uint32_t v = u16();
    return v | (uint32_t{u16()} << 16);
  }
  uint64_t u64() {
    uint64_t lo = u32();
    return lo | (uint64_t{u32()} << 32);
  }

  struct ModRM {
    int reg = 0;     // reg field, REX.R counted
    std::string rm;  // the r/m operand text
  };

  Decoded decode();
  Decoded decode1(uint8_t op);
  Decoded decode0F();
  Decoded sse0F(uint8_t op);
  Decoded grp3(int size);
  Decoded grp5();

  std::string_view regName(int size, int n) const;
  ModRM modrmEx(int size, bool withSizeWord);
  std::string mem32(int mod, int rm, int size, bool withSizeWord);
  std::string mem16(int mod, int rm, int size, bool withSizeWord);
  std::string formatMem(std::string_view baseName, std::string_view indexName, int scale, bool hasDisp, int64_t disp,
                        bool rip, int size, bool withSizeWord);
  std::string segPart() const;

  std::string immB();
  // One byte sign-extended and printed at the operand's width in bits.
  std::string immBs(int width);
  std::string immZ();
  std::string immW();
  std::string rel8();
  std::string rel16();
  std::string rel32();
  std::string moffs();

  int stackSize() const;
  std::string_view accReg() const;
  // in and out move at most 32 bits: REX.W leaves the accumulator eax.
  std::string_view ioAccReg() const;
  // The MMX operand of a ModRM byte: "mm" + rm for register forms, else
  // the memory operand of memSize bits.
  ModRM modrmMM(int memSize);
  std::string_view repPfx() const;
  std::string_view sizeSuffix() const;
  std::string_view pfx2() const;
  std::string_view farRetName() const { return opSize == 16 ? "retfw" : opSize == 64 ? "retfq" : "retf"; }
  std::string_view sseScalar() const;
};

std::string_view ptrSize(int size);
// "mm0" to "mm7": MMX registers ignore the REX extension bits.
std::string_view mmReg(int n);
uint64_t addrMask(int addrSize);
std::string_view segReg(int n);
// Condition-code names "o" to "g" by the opcode's low four bits.
std::string_view x86ConditionCode(int n);

// What the bytes at a position take up, for every encoding the processors
// define, decoded here or not (VEX, EVEX, XOP, 0F 38, 0F 3A and the rest).
struct X86Extent {
  // The instruction's length; for bytes that are no instruction, the length
  // of the undefined opcode (its prefixes and the opcode bytes read before
  // it is known to be undefined, as binutils shows them). 0 when the input
  // ends first or the instruction would exceed the 15 bytes a processor
  // takes (the decoder itself follows a prefix run of any length).
  int length = 0;
  bool instruction = false;
};
X86Extent x86Extent(std::span<const uint8_t> code, int64_t pos, bool mode64);

}  // namespace tq::keelmaw::disasm
