// MIPS32 word decoder; delay slots are ordinary rows.
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/internal.hpp"

namespace tq::keelmaw::disasm {
namespace {

constexpr std::array<std::string_view, 32> kMipsRegs = {
    "$zero", "$at", "$v0", "$v1", "$a0", "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3", "$t4", "$t5", "$t6", "$t7",
    "$s0",   "$s1", "$s2", "$s3", "$s4", "$s5", "$s6", "$s7", "$t8", "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra"};

// The fallback for words not decoded here: all eight digits are kept, so the row still shows the
// full value, and it is never confident.
Decoded word(uint32_t w) { return Decoded{".word", hexFixed(w, 8), false}; }

std::string regs(std::initializer_list<uint32_t> list) {
  std::string s;
  for (uint32_t r : list) {
    if (!s.empty()) s += ", ";
    s += mipsReg(r);
  }
  return s;
}

}  // namespace

std::string_view mipsReg(uint32_t n) { return kMipsRegs[n & 31]; }

// The jump replaces the low 28 bits of the address after it and keeps the rest, so the region
// comes from pc + 4, not pc. Multiplying by 4 pushes the opcode bits above bit 27, where the mask
// drops them: 0x0C100004 at 0x400000 gives 0x400010.
int64_t mipsJumpTarget(uint32_t w, int64_t pc) {
  uint64_t high = static_cast<uint64_t>(addrAdd(pc, 4)) & ~uint64_t{0x0FFFFFFF};
  return static_cast<int64_t>(high | ((uint64_t{w} * 4) & 0x0FFFFFFF));
}

int64_t mipsBranchTarget(uint32_t w, int64_t pc) {
  // The cast makes the offset signed before it is scaled to bytes. It counts words from pc + 4, so
  // 0xFFFF (-1) is a branch to itself.
  int64_t imm = static_cast<int16_t>(w & 0xFFFF);
  return addrAdd(addrAdd(pc, 4), imm * 4);
}

std::string mipsMem(uint32_t rt, uint32_t rs, int16_t offset) {
  std::string s(mipsReg(rt));
  s += ", ";
  appendDec(s, offset);
  s += '(';
  s += mipsReg(rs);
  s += ')';
  return s;
}

Decoded decodeMIPS32(uint32_t w, int64_t pc) {
  // An all-zero word would otherwise decode below as sll $zero, $zero, 0.
  if (w == 0) return Decoded{"nop", "", true};
  const uint32_t opcode = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31,
                 sa = (w >> 6) & 31, funct = w & 63;
  const uint32_t uimm = w & 0xFFFF;
  const int16_t simm = static_cast<int16_t>(uimm);
  if (opcode > 43) return word(w);
  switch (opcode) {
    case 0:
      switch (funct) {
        case 0:
        case 2:
        case 3: {
          // The rs field must be zero, except that 1 in srl's is the
          // release-2 rotate.
          const bool rotate = funct == 2 && rs == 1;
          if (rs != 0 && !rotate) return word(w);
          // The shifted register is rt, so 0x00221882 prints as "rotr $v1, $v0, 2".
          std::string ops = regs({rd, rt}) + ", ";
          appendDec(ops, sa);
          return Decoded{funct == 0 ? "sll" : rotate ? "rotr" : funct == 2 ? "srl" : "sra", ops, true};
        }
        case 8:
        case 9: {
          // rt (and for jr rd) must be zero; the hint field is 0, or 16 for
          // the hazard-barrier forms.
          if (rt != 0 || (funct == 8 && rd != 0) || (sa != 0 && sa != 16)) return word(w);
          std::string name = funct == 8 ? "jr" : "jalr";
          if (sa == 16) name += ".hb";
          return Decoded{name, funct == 8 ? std::string(mipsReg(rs)) : regs({rd, rs}), true};
        }
        case 12:
          return Decoded{"syscall", hexU((w >> 6) & 0xFFFFF), true};
        case 32:
        case 33:
        case 34:
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 42: {
          if (sa != 0) return word(w);
          static constexpr std::array<std::string_view, 8> names = {"add", "addu", "sub", "subu",
                                                                    "and", "or",   "xor", "nor"};
          // slt must be picked before the table is indexed: 42 - 32 would be past its eight
          // entries, while 32 to 39 map to 0 to 7.
          std::string_view name = funct == 42 ? "slt" : names[funct - 32];
          return Decoded{std::string(name), regs({rd, rs, rt}), true};
        }
        default:
          return word(w);
      }
    case 2:
    case 3:
      return Decoded{opcode == 2 ? "j" : "jal", hexSigned(mipsJumpTarget(w, pc)), true};
    case 4:
    case 5:
      // Branches list rs before rt, unlike the immediate forms below, which put the destination rt
      // first.
      return Decoded{opcode == 4 ? "beq" : "bne", regs({rs, rt}) + ", " + hexSigned(mipsBranchTarget(w, pc)), true};
    case 8:
    case 9:
    case 10: {
      std::string ops = regs({rt, rs}) + ", ";
      // Arithmetic immediates are sign-extended and printed in decimal, the logical ones below
      // zero-extended and in hexadecimal: 0xFFFF is -1 for addiu but 0xffff for ori.
      appendDec(ops, simm);
      return Decoded{opcode == 8 ? "addi" : opcode == 9 ? "addiu" : "slti", ops, true};
    }
    case 12:
    case 13:
    case 14:
      return Decoded{opcode == 12 ? "andi" : opcode == 13 ? "ori" : "xori", regs({rt, rs}) + ", " + hexU(uimm), true};
    case 15:
      if (rs != 0) return word(w);
      // The immediate is shown as encoded, not shifted into the upper half: 0x3C011234 gives "lui
      // $at, 0x1234".
      return Decoded{"lui", regs({rt}) + ", " + hexU(uimm), true};
    case 32:
    case 33:
    case 35:
      // rs is the base register and the offset is signed, so 0x8FBF0014 reads "lw $ra, 20($sp)".
      return Decoded{opcode == 32 ? "lb" : opcode == 33 ? "lh" : "lw", mipsMem(rt, rs, simm), true};
    case 40:
    case 41:
    case 43:
      return Decoded{opcode == 40 ? "sb" : opcode == 41 ? "sh" : "sw", mipsMem(rt, rs, simm), true};
    default:
      return word(w);
  }
}

}  // namespace tq::keelmaw::disasm
