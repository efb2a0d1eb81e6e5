// ARM32 (A32) and Thumb-16 word decoders: a fixed chain of bit-pattern tests,
// first match wins.
#include <array>
#include <bit>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/internal.hpp"

namespace tq::keelmaw::disasm {
namespace {

constexpr std::array<std::string_view, 16> kArmRegs = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                                       "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
constexpr std::array<std::string_view, 16> kCondSuffix = {".eq", ".ne", ".cs", ".cc", ".mi", ".pl", ".vs", ".vc",
                                                          ".hi", ".ls", ".ge", ".lt", ".gt", ".le", "",    ".nv"};
constexpr std::array<std::string_view, 16> kDataProc = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                                        "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
constexpr std::array<std::string_view, 16> kThumbDataProc = {"ands", "eors", "lsls", "lsrs", "asrs", "adcs",
                                                             "sbcs", "rors", "tst",  "rsbs", "cmp",  "cmn",
                                                             "orrs", "muls", "bics", "mvns"};
constexpr std::array<std::string_view, 4> kShiftNames = {"lsl", "lsr", "asr", "ror"};

uint32_t ror32(uint32_t v, uint32_t n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

}  // namespace

std::string_view armReg(uint32_t n) { return kArmRegs[n & 0xF]; }
std::string_view thumbHighReg(uint32_t n) { return kArmRegs[n & 0xF]; }
std::string_view armCondSuffix(uint32_t c) { return kCondSuffix[c & 0xF]; }
std::string_view armDataProcName(uint32_t op) { return kDataProc[op & 0xF]; }

std::string armRegList(uint32_t mask) {
  std::string s = "{";
  bool first = true;
  for (uint32_t i = 0; i < 16;) {
    if (!(mask & (1u << i))) {
      i++;
      continue;
    }
    uint32_t j = i;
    while (j + 1 < 16 && (mask & (1u << (j + 1)))) j++;
    if (!first) s += ", ";
    first = false;
    s += armReg(i);
    if (j != i) {
      s += '-';
      s += armReg(j);
    }
    i = j + 1;
  }
  s += '}';
  return s;
}

std::string armShift(uint32_t s) {
  uint32_t type = (s >> 1) & 3;
  uint32_t amount = (s >> 3) & 0x1F;
  std::string out;
  if (amount == 0) {
    if (type == 0) return "lsl #0";
    if (type == 3) return "rrx";
    amount = 32;
  }
  out += kShiftNames[type];
  out += " #";
  appendDec(out, amount);
  return out;
}

Decoded decodeARM32(uint32_t w, int64_t pc) {
  std::string_view c = armCondSuffix(w >> 28);
  Decoded d;
  if ((w >> 28) == 0xF) {
    // The unconditional space holds other instructions than the
    // conditional forms below (barriers, preloads, cps); of it only blx
    // with an immediate target, the branch's sibling, is decoded. Bit 24
    // adds a halfword to the target.
    if (((w >> 25) & 7) == 5) {
      int64_t off = signExtend64(w & 0xFFFFFF, 24);
      int64_t target = addrAdd(addrAdd(pc, 8), static_cast<int64_t>(static_cast<uint64_t>(off) * 4));
      return Decoded{"blx", hexSigned(addrAdd(target, (w >> 24) & 1 ? 2 : 0)), true};
    }
    return Decoded{".word", hexFixed(w, 8), false};
  }
  if ((w & 0x0FFFFFF0) == 0x012FFF10) {
    d.mnemonic = std::string("bx").append(c);
    d.operands = armReg(w & 0xF);
    return d;
  }
  if (((w >> 24) & 0xF) == 0xF) {
    d.mnemonic = std::string("svc").append(c);
    d.operands = hexImm(w & 0xFFFFFF);
    return d;
  }
  if (((w >> 25) & 7) == 5) {
    d.mnemonic = std::string((w >> 24) & 1 ? "bl" : "b").append(c);
    int64_t off = signExtend64(w & 0xFFFFFF, 24);
    d.operands = hexSigned(addrAdd(addrAdd(pc, 8), static_cast<int64_t>(static_cast<uint64_t>(off) * 4)));
    return d;
  }
  if ((w & 0xFFFF0000) == 0xE92D0000) {
    d.mnemonic = "push";
    d.operands = armRegList(w & 0xFFFF);
    return d;
  }
  if ((w & 0xFFFF0000) == 0xE8BD0000) {
    d.mnemonic = "pop";
    d.operands = armRegList(w & 0xFFFF);
    return d;
  }
  if (((w >> 26) & 3) == 1) {
    bool p = (w >> 24) & 1, wb = (w >> 21) & 1;
    d.mnemonic = (w >> 20) & 1 ? "ldr" : "str";
    if ((w >> 22) & 1) d.mnemonic += 'b';
    // Post-indexed with W set is the user-mode (unprivileged) access.
    if (!p && wb) d.mnemonic += 't';
    d.mnemonic += c;
    std::string_view rn = armReg(w >> 16);
    uint32_t offset = w & 0xFFF;
    std::string_view sign = (w >> 23) & 1 ? "" : "-";
    const bool regOffset = (w >> 25) & 1;
    // With bit 25 and bit 4 both set the word is no single transfer at all.
    if (regOffset && ((w >> 4) & 1)) return Decoded{".word", hexFixed(w, 8), false};
    // The offset: a register, shifted by an immediate, or a 12-bit immediate.
    std::string off;
    if (regOffset) {
      off += sign;
      off += armReg(w & 0xF);
      if (((w >> 5) & 0x7F) != 0) {
        off += ", ";
        off += armShift((w >> 4) & 0xFF);
      }
    } else {
      off += '#';
      off += sign;
      off += hexU(offset);
    }
    std::string addr = "[";
    addr += rn;
    if (!p) {
      addr += "], ";
      addr += off;
    } else if (!regOffset && offset == 0 && !wb) {
      addr += ']';
    } else {
      addr += ", ";
      addr += off;
      addr += ']';
      if (wb) addr += '!';
    }
    d.operands = JoinOps(armReg(w >> 12), addr);
    return d;
  }
  if (((w >> 26) & 3) == 0) {
    uint32_t op = (w >> 21) & 0xF;
    const bool imm = (w >> 25) & 1;
    // Multiplies, halfword and signed transfers and swaps (bits 7 and 4 set
    // without an immediate), and the status-register and other miscellaneous
    // forms (a compare opcode without S) are no data processing: printing
    // them as such would show another instruction.
    // The hint space's nop sits among them and is worth keeping.
    if ((w & 0x0FFFFFFF) == 0x0320F000) return Decoded{std::string("nop").append(c), "", true};
    if ((!imm && ((w >> 4) & 1) && ((w >> 7) & 1)) || (op >= 8 && op <= 11 && !((w >> 20) & 1)))
      return Decoded{".word", hexFixed(w, 8), false};
    d.mnemonic = std::string(armDataProcName(op)).append(c);
    if (((w >> 20) & 1) && !(op >= 8 && op <= 11)) d.mnemonic += 's';
    std::string op2;
    if (imm) {
      op2 = hexImm(ror32(w & 0xFF, 2 * ((w >> 8) & 0xF)));
    } else if (((w >> 4) & 0xFF) == 0) {
      op2 = armReg(w & 0xF);
    } else if ((w >> 4) & 1) {
      // Shifted by the register in bits 11..8.
      std::string sh(kShiftNames[(w >> 5) & 3]);
      sh += ' ';
      sh += armReg(w >> 8);
      op2 = JoinOps(armReg(w & 0xF), sh);
    } else {
      op2 = JoinOps(armReg(w & 0xF), armShift((w >> 4) & 0xFF));
    }
    std::string_view rd = armReg(w >> 12), rn = armReg(w >> 16);
    if (op >= 8 && op <= 11) {
      d.operands = JoinOps(rn, op2);
    } else if (op == 13 || op == 15) {
      d.operands = JoinOps(rd, op2);
    } else {
      d.operands = JoinOps(rd, rn, op2);
    }
    return d;
  }
  d.mnemonic = ".word";
  d.operands = hexFixed(w, 8);
  d.confident = false;
  return d;
}

bool thumbIsIt(uint16_t h) { return (h & 0xFF00) == 0xBF00 && (h & 0xF) != 0; }

bool thumbItPredictable(uint16_t h) {
  uint32_t first = (h >> 4) & 0xF, mask = h & 0xF;
  // Condition 15 has no IT form, and an always block has no else slots.
  return first != 0xF && (first != 0xE || std::popcount(mask) == 1);
}

bool thumbIsWide(uint16_t h) { return h >= 0xE800; }

void thumbInIt(Decoded& d, uint16_t h, uint32_t cond, bool last, bool predictable) {
  if (!d.confident) return;
  // A nested IT and a conditional branch have no defined meaning here.
  const bool condBranch = (h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 0xE;
  if (thumbIsIt(h) || condBranch) {
    d.confident = false;
    return;
  }
  // Inside a block the flag-setting forms (movs, adds, ...) lose their s.
  if (d.mnemonic.size() > 1 && d.mnemonic.back() == 's') d.mnemonic.pop_back();
  d.mnemonic += armCondSuffix(cond);
  // A block of an impossible condition, or a branch before the block's
  // last slot, is unpredictable too.
  const bool branch = (h & 0xF800) == 0xE000 || (h & 0xFF00) == 0x4700 || ((h & 0xFE00) == 0xBC00 && (h & 0x100));
  if (!predictable || (branch && !last)) d.confident = false;
}

Decoded decodeThumb16(uint16_t h, int64_t pc) {
  Decoded d;
  auto lo = [h](int shift) { return armReg((h >> shift) & 7); };
  if (h == 0xBF00) {
    d.mnemonic = "nop";
    return d;
  }
  if (thumbIsIt(h)) {
    if (!thumbItPredictable(h)) return Decoded{".hword", hexFixed(h, 4), false};
    // "it" and one letter per further slot: t when the mask bit equals the
    // condition's low bit, e otherwise; the lowest set bit ends the mask.
    uint32_t first = (h >> 4) & 0xF, mask = h & 0xF;
    d.mnemonic = "it";
    for (int k = 3; k > std::countr_zero(mask); k--) d.mnemonic += ((mask >> k) & 1) == (first & 1) ? 't' : 'e';
    d.operands = condName(first);
    return d;
  }
  if ((h & 0xFF87) == 0x4700 || (h & 0xFF87) == 0x4780) {
    d.mnemonic = (h & 0xFF87) == 0x4700 ? "bx" : "blx";
    d.operands = thumbHighReg((h >> 3) & 0xF);
    return d;
  }
  if ((h & 0xF800) == 0xE000) {
    int64_t off = signExtend64(h & 0x7FF, 11);
    return Decoded{"b", hexSigned(addrAdd(addrAdd(pc, 4), off * 2)), true};
  }
  if ((h & 0xFF00) == 0xDE00) {
    // Condition 14 of the branch space is the permanently undefined udf.
    d.mnemonic = "udf";
    d.operands = hexImm(h & 0xFF);
    return d;
  }
  if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) != 0xF) {
    int64_t off = signExtend64(h & 0xFF, 8);
    return Decoded{std::string("b").append(armCondSuffix((h >> 8) & 0xF)),
                   hexSigned(addrAdd(addrAdd(pc, 4), off * 2)), true};
  }
  if ((h & 0xFF00) == 0xDF00) {
    d.mnemonic = "svc";
    d.operands = hexImm(h & 0xFF);
    return d;
  }
  if ((h & 0xFE00) == 0xB400) {
    d.mnemonic = "push";
    d.operands = armRegList((h & 0xFF) | ((h >> 8) & 1 ? 1u << 14 : 0));
    return d;
  }
  if ((h & 0xFE00) == 0xBC00) {
    d.mnemonic = "pop";
    d.operands = armRegList((h & 0xFF) | ((h >> 8) & 1 ? 1u << 15 : 0));
    return d;
  }
  switch (h & 0xF800) {
    case 0x2000:
    case 0x2800:
    case 0x3000:
    case 0x3800: {
      static constexpr std::array<std::string_view, 4> names = {"movs", "cmp", "adds", "subs"};
      d.mnemonic = names[((h & 0xF800) - 0x2000) >> 11];
      d.operands = JoinOps(lo(8), hexImm(h & 0xFF));
      return d;
    }
    default:
      break;
  }
  if ((h & 0xFC00) == 0x4000) {
    d.mnemonic = kThumbDataProc[(h >> 6) & 0xF];
    d.operands = JoinOps(lo(0), lo(3));
    return d;
  }
  if ((h & 0xFC00) == 0x1800) {
    d.mnemonic = (h >> 9) & 1 ? "subs" : "adds";
    d.operands = JoinOps(lo(0), lo(3), lo(6));
    return d;
  }
  if ((h & 0xE000) == 0x6000) {
    // Bit 12 picks the byte forms, whose offset is not scaled.
    const bool byte = (h >> 12) & 1;
    d.mnemonic = (h >> 11) & 1 ? "ldr" : "str";
    if (byte) d.mnemonic += 'b';
    std::string addr = "[";
    addr += lo(3);
    addr += ", ";
    addr += hexImm((byte ? 1u : 4u) * ((h >> 6) & 0x1F));
    addr += ']';
    d.operands = JoinOps(lo(0), addr);
    return d;
  }
  d.mnemonic = ".hword";
  d.operands = hexFixed(h, 4);
  d.confident = false;
  return d;
}

}  // namespace tq::keelmaw::disasm
