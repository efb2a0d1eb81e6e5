// x86 instruction lengths for every map the processors define, whether the
// decoder covers the instruction or not: legacy prefixes and REX, the one-
// and two-byte maps, 0F 38, 0F 3A, 3DNow!, VEX, EVEX and XOP. The row loop
// uses them to know which rows of its byte-by-byte resumption start inside
// an instruction it could not decode.
#include <initializer_list>

#include "keelmaw/disasm/x86.hpp"

namespace tq::keelmaw::disasm {
namespace {

// Reads at most the 15 bytes an instruction may have; any read past them or
// past the input marks the attempt failed.
struct LenReader {
  std::span<const uint8_t> code;
  int64_t start = 0, pos = 0;
  bool failed = false;

  bool avail() const { return pos < static_cast<int64_t>(code.size()) && pos - start < 15; }
  uint8_t peek() const { return avail() ? code[static_cast<size_t>(pos)] : 0; }
  uint8_t next() {
    if (!avail()) {
      failed = true;
      return 0;
    }
    return code[static_cast<size_t>(pos++)];
  }
  void skip(int n) {
    for (int i = 0; i < n; i++) next();
  }
  // ModRM with SIB and displacement at the given address size.
  void modrm(int addrSize) {
    uint8_t m = next();
    int mod = m >> 6, rm = m & 7;
    if (mod == 3) return;
    if (addrSize == 16) {
      if ((mod == 0 && rm == 6) || mod == 2) skip(2);
      if (mod == 1) skip(1);
      return;
    }
    if (rm == 4) {
      uint8_t sib = next();
      if (mod == 0 && (sib & 7) == 5) skip(4);
    }
    if (rm == 5 && mod == 0) skip(4);
    if (mod == 1) skip(1);
    if (mod == 2) skip(4);
  }
};

bool isLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

// The 3DNow! operations, by the suffix byte after the operands.
bool is3DNowSuffix(uint8_t s) {
  switch (s) {
    case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x86: case 0x87: case 0x8A: case 0x8E:
    case 0x90: case 0x94: case 0x96: case 0x97: case 0x9A: case 0x9E: case 0xA0: case 0xA4:
    case 0xA6: case 0xA7: case 0xAA: case 0xAE: case 0xB0: case 0xB4: case 0xB6: case 0xB7:
    case 0xBB: case 0xBF:
      return true;
    default:
      return false;
  }
}

// Opcodes of the 0F map (legacy, VEX and EVEX alike) that end in an imm8.
bool map1HasImm8(uint8_t op) {
  return (op >= 0x70 && op <= 0x73) || op == 0xC2 || op == 0xC4 || op == 0xC5 || op == 0xC6;
}

struct Prefixes {
  bool p66 = false, p67 = false, rexW = false;
  uint8_t rep = 0;  // F2 or F3, the last one seen
  bool mode64 = false;
  int opSize() const { return rexW ? 64 : p66 ? 16 : 32; }
  int addrSize() const { return mode64 ? (p67 ? 32 : 64) : (p67 ? 16 : 32); }
  int iz() const { return opSize() == 16 ? 2 : 4; }
};

// What a VEX, EVEX or XOP payload selects.
struct VexForm {
  enum Kind { kVex, kEvex, kXop } kind = kVex;
  int map = 1;
  int pp = 0;      // 0 none, 1 66, 2 F3, 3 F2
  int L = 0;       // vector length bits
  bool vvvv = false;  // a register is named in vvvv (not 1111)
};

// Operand rules of one opcode under one mandatory prefix.
enum : uint8_t {
  kMemOnly = 1,
  kRegOnly = 2,
  kNoV = 4,   // vvvv names no register
  kL0 = 8,    // 128-bit only
  kL1 = 16,   // 256-bit only
};

// Encoded rules for an opcode: a bit per allowed prefix (1 << pp) in the low
// nibble, the rules above in the high bits, shifted by 4.
constexpr uint16_t rule(int ppMask, uint8_t flags = 0) { return static_cast<uint16_t>(ppMask | flags << 4); }
constexpr int kNone = 1, k66 = 2, kF3 = 4, kF2 = 8, kAll = 15;

// The VEX 0F map as binutils lists it: which prefixes each opcode takes and
// with which operands. 0: no instruction.
uint16_t vexMap1Rule(uint8_t op, int pp, bool mem) {
  const bool scalar = pp >= 2;
  switch (op) {
    case 0x10:
    case 0x11:
      // The register forms of vmovss and vmovsd merge from vvvv.
      return rule(kAll, mem || !scalar ? kNoV : 0);
    case 0x12:
      if (pp == 0) return rule(kNone, kL0);
      if (pp == 1) return rule(k66, kMemOnly | kL0);
      return rule(kF3 | kF2, kNoV);
    case 0x13:
    case 0x17:
      return rule(kNone | k66, kMemOnly | kNoV | kL0);
    case 0x14:
    case 0x15:
      return rule(kNone | k66);
    case 0x16:
      if (pp == 0) return rule(kNone, kL0);
      if (pp == 1) return rule(k66, kMemOnly | kL0);
      return rule(kF3, kNoV);
    case 0x28:
    case 0x29:
    case 0x2E:
    case 0x2F:
      return rule(kNone | k66, kNoV);
    case 0x2A:
      return rule(kF3 | kF2);
    case 0x2B:
      return rule(kNone | k66, kMemOnly | kNoV);
    case 0x2C:
    case 0x2D:
      return rule(kF3 | kF2, kNoV);
    case 0x41: case 0x42: case 0x45: case 0x46: case 0x47: case 0x4A: case 0x4B:
      return rule(kNone | k66, kRegOnly | kL1);
    case 0x44:
      return rule(kNone | k66, kRegOnly | kL0 | kNoV);
    case 0x50:
      return rule(kNone | k66, kRegOnly | kNoV);
    case 0x51:
    case 0x5A:
      return rule(kAll, scalar ? 0 : kNoV);
    case 0x52:
    case 0x53:
      return rule(kNone | kF3, scalar ? 0 : kNoV);
    case 0x54: case 0x55: case 0x56: case 0x57:
      return rule(kNone | k66);
    case 0x58: case 0x59: case 0x5C: case 0x5D: case 0x5E: case 0x5F: case 0xC2:
      return rule(kAll);
    case 0x5B:
      return rule(kNone | k66 | kF3, kNoV);
    case 0x6E:
      return rule(k66, kNoV | kL0);
    case 0x6F:
    case 0x7F:
      return rule(k66 | kF3, kNoV);
    case 0x70:
      return rule(k66 | kF3 | kF2, kNoV);
    case 0x71: case 0x72: case 0x73:
      return rule(k66, kRegOnly);
    case 0x77:
      return rule(kNone, kNoV);
    case 0x7C:
    case 0x7D:
    case 0xD0:
      return rule(k66 | kF2);
    case 0x7E:
      return rule(k66 | kF3, kNoV | kL0);
    case 0x90:
      return rule(kNone | k66, kNoV | kL0);
    case 0x91:
      return rule(kNone | k66, kMemOnly | kNoV | kL0);
    case 0x92: case 0x93:
      return rule(kNone | k66 | kF2, kRegOnly | kNoV | kL0);
    case 0x98: case 0x99:
      return rule(kNone | k66, kRegOnly | kNoV | kL0);
    case 0xAE:
      return rule(kNone, kMemOnly | kNoV | kL0);
    case 0xC4:
      return rule(k66, kL0);
    case 0xC5:
      return rule(k66, kRegOnly | kNoV | kL0);
    case 0xC6:
      return rule(kNone | k66);
    case 0xD6:
      return rule(k66, kNoV | kL0);
    case 0xD7:
      return rule(k66, kRegOnly | kNoV);
    case 0xE6:
      return rule(k66 | kF3 | kF2, kNoV);
    case 0xE7:
      return rule(k66, kMemOnly | kNoV);
    case 0xF0:
      return rule(kF2, kMemOnly | kNoV);
    case 0xF7:
      return rule(k66, kRegOnly | kNoV | kL0);
    default:
      break;
  }
  if ((op >= 0x60 && op <= 0x6D) || (op >= 0x74 && op <= 0x76) || (op >= 0xD1 && op <= 0xD5) ||
      (op >= 0xD8 && op <= 0xE5) || (op >= 0xE8 && op <= 0xEF) || (op >= 0xF1 && op <= 0xF6) ||
      (op >= 0xF8 && op <= 0xFE))
    return rule(k66);
  return 0;
}

// The VEX 0F 38 map: nearly every form takes 66.
uint16_t vexMap2Rule(uint8_t op) {
  switch (op) {
    case 0x0E: case 0x0F: case 0x13: case 0x17: case 0x18: case 0x19: case 0x1C: case 0x1D: case 0x1E:
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x30: case 0x31: case 0x32:
    case 0x33: case 0x34: case 0x35: case 0x41: case 0x58: case 0x59: case 0x78: case 0x79: case 0xDB:
      return rule(k66, kNoV);
    case 0x1A: case 0x2A: case 0x5A:
      return rule(k66, kMemOnly | kNoV);
    case 0x2C: case 0x2D: case 0x2E: case 0x2F: case 0x8C: case 0x8E: case 0x90: case 0x91: case 0x92:
    case 0x93:
      return rule(k66, kMemOnly);
    case 0x49:
      return rule(kAll, kNoV);  // the tile configuration forms
    case 0x4B:
      return rule(k66 | kF3 | kF2, kMemOnly | kNoV);
    case 0x5C:
      return rule(kF3, kRegOnly);
    case 0x5E:
      return rule(kAll, kRegOnly);
    case 0x50: case 0x51:
      return rule(kAll);
    case 0x72:
      return rule(kF3, kNoV);
    case 0xB0:
      return rule(kAll, kMemOnly | kNoV);
    case 0xB1:
      return rule(k66 | kF3, kMemOnly | kNoV);
    case 0xF2:
      return rule(kNone);
    case 0xF3:
      return rule(kNone);
    case 0xF5:
      return rule(kNone | kF3 | kF2);
    case 0xF6:
      return rule(kF2);
    case 0xF7:
      return rule(kAll);
    default:
      break;
  }
  if (op <= 0x0D || op == 0x16 || (op >= 0x28 && op <= 0x2B) || (op >= 0x36 && op <= 0x40) ||
      (op >= 0x45 && op <= 0x47) || op == 0x52 || op == 0x53 || (op >= 0x96 && op <= 0x9F) ||
      (op >= 0xA6 && op <= 0xAF) || (op >= 0xB4 && op <= 0xBF) || op == 0xCF || (op >= 0xDC && op <= 0xDF))
    return rule(k66);
  if (op >= 0xE0 && op <= 0xEF) return rule(k66, kMemOnly);  // compare and exchange-add
  return 0;
}

// The VEX 0F 3A map (each with an imm8): 66 except rorx.
uint16_t vexMap3Rule(uint8_t op) {
  switch (op) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x08: case 0x09: case 0x14: case 0x15: case 0x16:
    case 0x17: case 0x19: case 0x1D: case 0x39: case 0x60: case 0x61: case 0x62: case 0x63: case 0xDF:
      return rule(k66, kNoV);
    case 0x30: case 0x31: case 0x32: case 0x33:
      return rule(k66, kRegOnly | kNoV);
    case 0x02: case 0x06: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x18:
    case 0x20: case 0x21: case 0x22: case 0x38: case 0x40: case 0x41: case 0x42: case 0x44: case 0x46:
    case 0x48: case 0x49: case 0x4A: case 0x4B: case 0x4C: case 0xCE: case 0xCF:
      return rule(k66);
    case 0xF0:
      return rule(kF2, kNoV);
    default:
      break;
  }
  if ((op >= 0x5C && op <= 0x5F) || (op >= 0x68 && op <= 0x6F) || (op >= 0x78 && op <= 0x7F)) return rule(k66);
  return 0;
}

// The XOP maps, no mandatory prefix.
uint16_t xopRule(int map, uint8_t op) {
  if (map == 8) {
    switch (op) {
      case 0x85: case 0x86: case 0x87: case 0x8E: case 0x8F: case 0x95: case 0x96: case 0x97: case 0x9E:
      case 0x9F: case 0xA2: case 0xA3: case 0xA6: case 0xB6: case 0xCC: case 0xCD: case 0xCE: case 0xCF:
      case 0xEC: case 0xED: case 0xEE: case 0xEF:
        return rule(kNone);
      case 0xC0: case 0xC1: case 0xC2: case 0xC3:
        return rule(kNone, kNoV);
      default:
        return 0;
    }
  }
  if (map == 9) {
    switch (op) {
      case 0x01: case 0x02:
        return rule(kNone);
      case 0x12:
        return rule(kNone, kRegOnly | kNoV);
      case 0x80: case 0x81: case 0x82: case 0x83: case 0xC1: case 0xC2: case 0xC3: case 0xC6: case 0xC7:
      case 0xCB: case 0xD1: case 0xD2: case 0xD3: case 0xD6: case 0xD7: case 0xDB: case 0xE1: case 0xE2:
      case 0xE3:
        return rule(kNone, kNoV);
      default:
        return op >= 0x90 && op <= 0x9B ? rule(kNone) : 0;
    }
  }
  if (op == 0x10) return rule(kNone, kNoV);
  return op == 0x12 ? rule(kNone) : 0;
}

bool inList(uint8_t op, std::initializer_list<uint8_t> l) {
  for (uint8_t x : l)
    if (x == op) return true;
  return false;
}

// The EVEX maps by opcode and mandatory prefix (operand rules not checked).
int evexPrefixes(int map, uint8_t op) {
  switch (map) {
    case 1:
      switch (op) {
        case 0x10: case 0x11: case 0x12: case 0x51: case 0x58: case 0x59: case 0x5A: case 0x5C: case 0x5D:
        case 0x5E: case 0x5F: case 0xC2: case 0x78: case 0x79:
          return kAll;
        case 0x13: case 0x14: case 0x15: case 0x17: case 0x28: case 0x29: case 0x2B: case 0x2E: case 0x2F:
        case 0x54: case 0x55: case 0x56: case 0x57: case 0xC6:
          return kNone | k66;
        case 0x16:
          return kNone | k66 | kF3;
        case 0x2A: case 0x2C: case 0x2D:
          return kF3 | kF2;
        case 0x5B:
          return kNone | k66 | kF3;
        case 0x6F: case 0x7F: case 0x70: case 0xE6: case 0x7A: case 0x7B:
          return k66 | kF3 | kF2;
        case 0x7E:
          return k66 | kF3;
        default:
          break;
      }
      if ((op >= 0x60 && op <= 0x6E) || (op >= 0x71 && op <= 0x76) || op == 0xC4 || op == 0xC5 ||
          (op >= 0xD1 && op <= 0xD6) || (op >= 0xD8 && op <= 0xE5) || (op >= 0xE7 && op <= 0xEF) ||
          (op >= 0xF1 && op <= 0xF6) || (op >= 0xF8 && op <= 0xFE))
        return k66;
      return 0;
    case 2: {
      int m = 0;
      if (op == 0x00 || op == 0x04 || op == 0x0B || op == 0x0C || op == 0x0D || (op >= 0x10 && op <= 0x16) ||
          (op >= 0x18 && op <= 0x40) || (op >= 0x42 && op <= 0x47) || (op >= 0x4C && op <= 0x55) ||
          (op >= 0x58 && op <= 0x5B) || (op >= 0x62 && op <= 0x66) || (op >= 0x70 && op <= 0x7F) ||
          op == 0x83 || (op >= 0x88 && op <= 0x8D) || op == 0x8F || (op >= 0x90 && op <= 0x93) ||
          (op >= 0x96 && op <= 0xA3) || (op >= 0xA6 && op <= 0xAF) || (op >= 0xB4 && op <= 0xBF) ||
          op == 0xC4 || (op >= 0xC6 && op <= 0xCD) || op == 0xCF || (op >= 0xDC && op <= 0xDF))
        m |= k66;
      if ((op >= 0x10 && op <= 0x15) || (op >= 0x20 && op <= 0x2A) || (op >= 0x30 && op <= 0x35) ||
          (op >= 0x38 && op <= 0x3A) || op == 0x52 || op == 0x72)
        m |= kF3;
      if (inList(op, {0x52, 0x53, 0x68, 0x72, 0x9A, 0x9B, 0xAA, 0xAB})) m |= kF2;
      return m;
    }
    case 3: {
      int m = 0;
      if (inList(op, {0x00, 0x01, 0x03, 0x04, 0x05, 0x08, 0x09, 0x0A, 0x0B, 0x0F, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1A, 0x1B, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x25, 0x26, 0x27,
                      0x38, 0x39, 0x3A, 0x3B, 0x3E, 0x3F, 0x42, 0x43, 0x44, 0x50, 0x51, 0x54, 0x55, 0x56,
                      0x57, 0x66, 0x67, 0x70, 0x71, 0x72, 0x73, 0xCE, 0xCF}))
        m |= k66;
      if (inList(op, {0x08, 0x0A, 0x26, 0x27, 0x56, 0x57, 0x66, 0x67, 0xC2})) m |= kNone;
      if (op == 0xC2) m |= kF3;
      return m;
    }
    case 5:
      if (inList(op, {0x10, 0x11})) return kF3;
      if (inList(op, {0x6E, 0x7E})) return k66;
      if (inList(op, {0x1D, 0x2A, 0x2C, 0x2D, 0x2E, 0x2F, 0x51, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E,
                      0x5F, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D}))
        return kAll;
      return 0;
    case 6:
      if (inList(op, {0x56, 0x57, 0xD6, 0xD7})) return kF3 | kF2;
      if (op == 0x13) return kNone | k66;
      if (inList(op, {0x2C, 0x2D, 0x42, 0x43, 0x4C, 0x4D, 0x4E, 0x4F}) || (op >= 0x96 && op <= 0x9F) ||
          (op >= 0xA6 && op <= 0xAF) || (op >= 0xB6 && op <= 0xBF))
        return k66;
      return 0;
    default:
      return 0;
  }
}

// Whether the opcode (with the ModRM byte after it) is an instruction of
// its VEX or XOP map.
bool vexDefined(const VexForm& f, uint8_t op, uint8_t modrm) {
  const bool mem = (modrm >> 6) != 3;
  const int reg = (modrm >> 3) & 7;
  if (f.kind == VexForm::kEvex) return (evexPrefixes(f.map, op) & (1 << f.pp)) != 0;
  uint16_t r = 0;
  if (f.kind == VexForm::kXop) r = xopRule(f.map, op);
  else if (f.map == 1) r = vexMap1Rule(op, f.pp, mem);
  else if (f.map == 2) r = vexMap2Rule(op);
  else r = vexMap3Rule(op);
  if ((r & (1 << f.pp)) == 0) return false;
  const uint8_t flags = static_cast<uint8_t>(r >> 4);
  if (((flags & kMemOnly) && !mem) || ((flags & kRegOnly) && mem)) return false;
  if ((flags & kNoV) && f.vvvv) return false;
  if (((flags & kL0) && f.L != 0) || ((flags & kL1) && f.L == 0)) return false;
  // Groups by the reg field.
  if (f.kind == VexForm::kVex && f.map == 1) {
    if (op == 0x71 || op == 0x72) return reg == 2 || reg == 4 || reg == 6;
    if (op == 0x73) return reg == 2 || reg == 3 || reg == 6 || reg == 7;
    if (op == 0xAE) return reg == 2 || reg == 3;
  }
  if (f.kind == VexForm::kVex && f.map == 2 && op == 0xF3) return reg >= 1 && reg <= 3;
  return true;
}

// VEX, EVEX and XOP after the payload: an opcode, a ModRM (except VEX 0F
// 77) and an immediate by map. Answers where an undefined opcode's unit ends,
// or -1 for an instruction.
int64_t vexTail(LenReader& r, const Prefixes& p, const VexForm& f) {
  uint8_t op = r.next();
  const int64_t opEnd = r.pos;
  if (f.kind == VexForm::kVex && f.map == 1 && op == 0x77) return f.pp == 0 && !f.vvvv ? -1 : opEnd;
  if (r.avail() && !vexDefined(f, op, r.peek())) return opEnd;
  r.modrm(p.addrSize());
  if ((f.map == 1 && map1HasImm8(op)) || f.map == 3 || f.map == 8) r.skip(1);
  if (f.map == 10) r.skip(4);
  return -1;
}

// Reads the rest of a 0F-map instruction; answers where an undefined
// opcode's unit ends, or -1 for an instruction.
int64_t map0F(LenReader& r, const Prefixes& p) {
  const int64_t escape = r.pos - 1;
  uint8_t op = r.next();
  const int addr = p.addrSize();
  switch (op) {
    case 0x38:
      r.next();
      r.modrm(addr);
      return -1;
    case 0x3A:
      r.next();
      r.modrm(addr);
      r.skip(1);
      return -1;
    case 0x0F:
      // An unknown 3DNow! suffix leaves only the first 0F as the unit.
      r.modrm(addr);
      return is3DNowSuffix(r.next()) ? -1 : escape + 1;
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0E:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37:
    case 0x77: case 0xA0: case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA:
      return -1;
    case 0x04: case 0x0A: case 0x0C: case 0x25: case 0x27: case 0x36: case 0x39:
    case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0x7A: case 0x7B:
    case 0xA6: case 0xA7:
      return r.pos;
    case 0x24:
    case 0x26:
      // Test-register moves exist in 32-bit code only.
      if (p.mode64) return r.pos;
      r.next();
      return -1;
    case 0x20: case 0x21: case 0x22: case 0x23:
      // Control and debug register moves: the ModRM always names registers.
      r.next();
      return -1;
    case 0xB8:
      // popcnt; without F3 the encoding is the IA-64 jump, not decoded here.
      if (p.rep != 0xF3) return r.pos;
      r.modrm(addr);
      return -1;
    case 0x78:
      r.modrm(addr);
      // extrq and insertq take two imm8; vmread takes none.
      if (p.rep == 0xF2 || (p.rep == 0 && p.p66)) r.skip(2);
      return -1;
    default:
      break;
  }
  if (op >= 0x80 && op <= 0x8F) {
    r.skip(p.opSize() == 16 ? 2 : 4);
    return -1;
  }
  // Groups whose reg field (or register form) leaves encodings undefined.
  if (r.avail()) {
    const uint8_t m = r.peek();
    const int reg = (m >> 3) & 7;
    const bool regForm = (m >> 6) == 3;
    bool undefined = false;
    switch (op) {
      case 0x00:
        undefined = reg == 7 || (reg == 6 && p.rep != 0xF2);
        break;
      case 0x71:
      case 0x72:
        undefined = !regForm || !(reg == 2 || reg == 4 || reg == 6);
        break;
      case 0x73:
        undefined = !regForm || !(reg == 2 || reg == 6 || (p.p66 && (reg == 3 || reg == 7)));
        break;
      case 0xBA:
        undefined = reg < 4;
        break;
      case 0xC7:
        undefined = reg == 0 || reg == 2 || (regForm && reg < 6) || (!regForm && reg >= 3 && reg <= 5 && p.p66);
        break;
      default:
        break;
    }
    if (undefined) return r.pos;
  }
  if (op >= 0xC8 && op <= 0xCF) return -1;
  r.modrm(addr);
  if (map1HasImm8(op) || op == 0xA4 || op == 0xAC || op == 0xBA) r.skip(1);
  return -1;
}

}  // namespace

X86Extent x86Extent(std::span<const uint8_t> code, int64_t pos, bool mode64) {
  LenReader r{code, pos, pos};
  // The bytes up to `end` form an opcode that is no instruction.
  auto undefined = [&](int64_t end) { return X86Extent{static_cast<int>(end - pos), false}; };
  Prefixes p;
  p.mode64 = mode64;
  while (r.avail() && isLegacyPrefix(r.peek())) {
    uint8_t b = r.next();
    if (b == 0x66) p.p66 = true;
    if (b == 0x67) p.p67 = true;
    if (b == 0xF2 || b == 0xF3) p.rep = b;
  }
  if (mode64 && r.avail() && (r.peek() & 0xF0) == 0x40) {
    p.rexW = (r.next() & 8) != 0;
    // A REX byte before another prefix is dropped: it ends a unit of its own.
    if (r.avail() && (isLegacyPrefix(r.peek()) || (r.peek() & 0xF0) == 0x40)) return undefined(r.pos);
  }
  const uint8_t op = r.next();
  if (r.failed) return {};
  const int64_t opEnd = r.pos;
  const int addr = p.addrSize();
  // Forms that need the byte after the opcode to tell them apart.
  const uint8_t next = r.peek();
  const int reg = (next >> 3) & 7;
  const bool regForm = (next >> 6) == 3;
  if (op < 0x40 && (op & 7) < 6) {
    switch (op & 7) {
      case 4:
        r.skip(1);
        break;
      case 5:
        r.skip(p.iz());
        break;
      default:
        r.modrm(addr);
        break;
    }
  } else if ((op >= 0x40 && op <= 0x61) || op == 0x06 || op == 0x07 || op == 0x0E || op == 0x16 || op == 0x17 ||
             op == 0x1E || op == 0x1F || op == 0x27 || op == 0x2F || op == 0x37 || op == 0x3F) {
    // inc, dec, push, pop, pusha, popa, segment pushes and the decimal
    // adjustments; only push and pop remain in 64-bit mode.
    if (mode64 && !(op >= 0x50 && op <= 0x5F)) return undefined(opEnd);
  } else if (op >= 0x70 && op <= 0x7F) {
    r.skip(1);
  } else if (op >= 0x91 && op <= 0x99) {
  } else if (op >= 0xB0 && op <= 0xB7) {
    r.skip(1);
  } else if (op >= 0xB8 && op <= 0xBF) {
    r.skip(p.rexW ? 8 : p.iz());
  } else if (op >= 0xD8 && op <= 0xDF) {
    r.modrm(addr);
  } else {
    switch (op) {
      case 0x0F:
        if (int64_t end = map0F(r, p); end >= 0 && !r.failed) return undefined(end);
        break;
      case 0x62:
        if (!mode64 && !regForm) {
          r.modrm(addr);  // bound
          break;
        }
        {
          // EVEX: an unknown map leaves 62 alone as the unit; a clear fixed
          // bit in the second payload byte, 62 and the first one.
          uint8_t p0 = r.next();
          int map = p0 & 7;
          if (r.failed) return {};
          if ((p0 & 8) != 0 || map == 0 || map == 4 || map == 7) return undefined(opEnd);
          if (r.avail() && (r.peek() & 4) == 0) return undefined(r.pos);
          uint8_t p1 = r.next(), p2 = r.next();
          VexForm f{VexForm::kEvex, map, p1 & 3, (p2 >> 5) & 3, ((~p1 >> 3) & 15) != 0 || (p2 & 8) == 0};
          if (int64_t end = vexTail(r, p, f); end >= 0 && !r.failed) return undefined(end);
        }
        break;
      case 0xC4:
      case 0xC5:
        if (!mode64 && !regForm) {
          r.modrm(addr);  // les, lds
          break;
        }
        {
          VexForm f;
          if (op == 0xC4) {
            f.map = next & 0x1F;
            if (r.avail() && (f.map < 1 || f.map > 3)) return undefined(opEnd);
            r.next();
          }
          uint8_t last = r.next();
          f.pp = last & 3;
          f.L = (last >> 2) & 1;
          f.vvvv = ((~last >> 3) & 15) != 0;
          if (int64_t end = vexTail(r, p, f); end >= 0 && !r.failed) return undefined(end);
        }
        break;
      case 0x8F:
        if (reg == 0) {
          r.modrm(addr);
        } else {
          // XOP: a map number of 8 and above in the byte after 8F.
          VexForm f;
          f.kind = VexForm::kXop;
          f.map = next & 0x1F;
          if (r.avail() && (f.map < 8 || f.map > 10)) return undefined(opEnd);
          r.next();
          uint8_t last = r.next();
          f.pp = last & 3;
          f.L = (last >> 2) & 1;
          f.vvvv = ((~last >> 3) & 15) != 0;
          if (int64_t end = vexTail(r, p, f); end >= 0 && !r.failed) return undefined(end);
        }
        break;
      case 0x63: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B:
      case 0x8C: case 0x8E: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
        r.modrm(addr);
        break;
      case 0x8D:
        if (r.avail() && regForm) return undefined(opEnd);
        r.modrm(addr);
        break;
      case 0x69:
      case 0x81:
        r.modrm(addr);
        r.skip(p.iz());
        break;
      case 0x82:
        if (mode64) return undefined(opEnd);
        [[fallthrough]];
      case 0x6B: case 0x80: case 0x83: case 0xC0: case 0xC1:
        r.modrm(addr);
        r.skip(1);
        break;
      case 0x68:
      case 0xA9:
        r.skip(p.iz());
        break;
      case 0x6A: case 0xA8: case 0xCD: case 0xE0: case 0xE1: case 0xE2: case 0xE3:
      case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEB:
        r.skip(1);
        break;
      case 0xA0: case 0xA1: case 0xA2: case 0xA3:
        r.skip(addr / 8);
        break;
      case 0x6C: case 0x6D: case 0x6E: case 0x6F: case 0x90: case 0x9B: case 0x9C: case 0x9D:
      case 0x9E: case 0x9F: case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB:
      case 0xAC: case 0xAD: case 0xAE: case 0xAF: case 0xC3: case 0xC9: case 0xCB: case 0xCC:
      case 0xCF: case 0xD7: case 0xEC: case 0xED: case 0xEE: case 0xEF: case 0xF1: case 0xF4:
      case 0xF5: case 0xF8: case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0xFD:
        break;
      case 0xC2: case 0xCA:
        r.skip(2);
        break;
      case 0xC8:
        r.skip(3);
        break;
      case 0xC6:
      case 0xC7:
        if (reg == 0) {
          r.modrm(addr);
          r.skip(op == 0xC6 ? 1 : p.iz());
        } else if (next == 0xF8) {
          // xabort imm8, xbegin rel16/rel32
          r.next();
          r.skip(op == 0xC6 ? 1 : p.opSize() == 16 ? 2 : 4);
        } else if (r.avail()) {
          return undefined(opEnd);
        }
        break;
      case 0x9A:
      case 0xEA:
        // Far call and jump to a selector and offset: 32-bit mode only.
        if (mode64) return undefined(opEnd);
        r.skip(p.opSize() == 16 ? 4 : 6);
        break;
      case 0xCE:
      case 0xD4:
      case 0xD5:
        if (mode64) return undefined(opEnd);
        if (op != 0xCE) r.skip(1);
        break;
      case 0xE8:
      case 0xE9:
        r.skip(p.opSize() == 16 ? 2 : 4);
        break;
      case 0xF6:
        r.modrm(addr);
        if (reg < 2) r.skip(1);
        break;
      case 0xF7:
        r.modrm(addr);
        if (reg < 2) r.skip(p.iz());
        break;
      case 0xFE:
        if (r.avail() && reg > 1) return undefined(opEnd);
        r.modrm(addr);
        break;
      case 0xFF:
        if (r.avail() && (reg == 7 || ((reg == 3 || reg == 5) && regForm))) return undefined(opEnd);
        r.modrm(addr);
        break;
      default:
        return undefined(opEnd);  // D6
    }
  }
  if (r.failed) return {};
  return X86Extent{static_cast<int>(r.pos - pos), true};
}

}  // namespace tq::keelmaw::disasm
