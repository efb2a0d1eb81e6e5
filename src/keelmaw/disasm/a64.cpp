// AArch64 word decoder: a chosen subset of A64, first matching test wins.
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/internal.hpp"

namespace tq::keelmaw::disasm {
namespace {

// Turns one 32-bit AArch64 word and its address into mnemonic and operand text. decodeA64 slices
// out the common fields first, then runs a chain of mask tests, and the first match fills a
// Decoded and returns it. Branches and PC-relative forms share signExtend64 to turn a raw bit
// field into a signed distance, which is added to pc so the text shows an absolute target. A word
// that no test claims is printed as raw data with confident cleared.
constexpr std::array<std::string_view, 16> kCondNames = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                                         "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};

std::string regNum(char prefix, uint32_t n) {
  std::string s(1, prefix);
  appendDec(s, n);
  return s;
}

// A branch-style target: pc plus a signed count of 4-byte words.
std::string wordTarget(int64_t pc, uint64_t field, int bits) {
  // A 26-bit field of 0x3FFFFFF extends to -1, giving pc - 4. The multiplication is done unsigned
  // because it then wraps instead of being a signed overflow.
  int64_t off = signExtend64(field, bits);
  return hexSigned(addrAdd(pc, static_cast<int64_t>(static_cast<uint64_t>(off) * 4)));
}

}  // namespace

// The mask keeps the index inside the 16-entry table, so a caller may pass unmasked high bits.
std::string_view condName(uint32_t c) { return kCondNames[c & 0xF]; }
// Number 31 means the zero register or the stack pointer depending on the instruction, so the
// caller must choose between this pair of helpers and the SP pair below.
std::string regX(uint32_t n) { return (n & 31) == 31 ? "xzr" : regNum('x', n & 31); }
std::string regW(uint32_t n) { return (n & 31) == 31 ? "wzr" : regNum('w', n & 31); }
std::string regXorSP(uint32_t n) { return (n & 31) == 31 ? "sp" : regNum('x', n & 31); }
std::string regWorWSP(uint32_t n) { return (n & 31) == 31 ? "wsp" : regNum('w', n & 31); }

// Flipping the sign bit and subtracting it again extends the sign without a branch. With 19 bits,
// 0x7FFFF becomes 0x3FFFF, then -1, while 1 becomes 0x40001, then 1. Bits above the field are
// masked off, and the early returns keep both shift counts in range.
int64_t signExtend64(uint64_t value, int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return static_cast<int64_t>(value);
  uint64_t m = uint64_t{1} << (bits - 1);
  value &= (uint64_t{1} << bits) - 1;
  return static_cast<int64_t>((value ^ m) - m);
}

Decoded decodeA64(uint32_t w, int64_t pc) {
  // These slices overlap and mean something only once a test below has identified the instruction
  // class.
  const uint32_t rd = w & 31, rn = (w >> 5) & 31, rm = (w >> 16) & 31;
  const uint32_t imm12 = (w >> 10) & 0xFFF, imm16 = (w >> 5) & 0xFFFF, imm19 = (w >> 5) & 0x7FFFF;
  const bool sf = (w >> 31) & 1;
  auto regSF = [sf](uint32_t n) { return sf ? regX(n) : regW(n); };
  Decoded d;
  if (w == 0xD503201F) {
    d.mnemonic = "nop";
    return d;
  }
  const uint32_t noRn = w & ~(uint32_t{31} << 5);
  if (noRn == 0xD65F0000) {
    d.mnemonic = "ret";
    // x30 is the default return register, so 0xD65F03C0 prints as a bare ret.
    if (rn != 30) d.operands = regX(rn);
    return d;
  }
  if (noRn == 0xD61F0000 || noRn == 0xD63F0000) {
    d.mnemonic = noRn == 0xD61F0000 ? "br" : "blr";
    d.operands = regX(rn);
    return d;
  }
  if (((w >> 26) & 0x1F) == 0x05) {
    // Bit 31 is the link bit in this class, not a register width.
    d.mnemonic = sf ? "bl" : "b";
    d.operands = wordTarget(pc, w & 0x3FFFFFF, 26);
    return d;
  }
  if ((w & 0xFF000010) == 0x54000000) {
    d.mnemonic = std::string("b.").append(condName(w & 0xF));
    d.operands = wordTarget(pc, imm19, 19);
    return d;
  }
  if (((w >> 25) & 0x3F) == 0x1A) {
    d.mnemonic = (w >> 24) & 1 ? "cbnz" : "cbz";
    d.operands = regSF(rd) + ", " + wordTarget(pc, imm19, 19);
    return d;
  }
  if (((w >> 23) & 0x3F) == 0x25 && ((w >> 29) & 3) != 1 && (sf || !((w >> 22) & 1))) {
    // opc 1 is unallocated, and a 32-bit register has no shift of 32 or 48.
    uint32_t opc = (w >> 29) & 3;
    d.mnemonic = opc == 2 ? "movz" : opc == 3 ? "movk" : "movn";
    // The immediate is shown as encoded, with the shift as text: hw 1 prints lsl #16. For movn the
    // register receives the inverse of the shifted value, which is not computed here.
    d.operands = regSF(rd) + ", " + hexImm(imm16);
    uint32_t hw = (w >> 21) & 3;
    if (hw != 0) {
      d.operands += ", lsl #";
      appendDec(d.operands, 16 * hw);
    }
    return d;
  }
  if (((w >> 24) & 0x1F) == 0x10) {
    // The two lowest immediate bits sit apart at bits 29 and 30: a high part of 1 and a low part
    // of 2 join to 6.
    int64_t imm = signExtend64((uint64_t{(w >> 5) & 0x7FFFF} << 2) | ((w >> 29) & 3), 21);
    int64_t target;
    if (sf) {
      d.mnemonic = "adrp";
      // adrp counts 4 KiB pages from the page holding pc: pc 0x1234 with immediate 1 gives 0x2000,
      // where adr would give 0x1235.
      target = addrAdd(static_cast<int64_t>(static_cast<uint64_t>(pc) & ~uint64_t{0xFFF}),
                       static_cast<int64_t>(static_cast<uint64_t>(imm) * 4096));
    } else {
      d.mnemonic = "adr";
      target = addrAdd(pc, imm);
    }
    d.operands = regX(rd) + ", " + hexSigned(target);
    return d;
  }
  if (((w >> 23) & 0x3F) == 0x22) {
    // Bit 23 set is another class (tagged add and subtract, min and max).
    // Register 31 is the stack pointer for the base and, without S, for the
    // destination; with S the destination is the zero register, and a
    // discarded result is a compare.
    const bool sub = (w >> 30) & 1, setFlags = (w >> 29) & 1;
    auto spForm = [sf](uint32_t n) { return sf ? regXorSP(n) : regWorWSP(n); };
    std::string imm = hexImm(imm12);
    if ((w >> 22) & 1) imm += ", lsl #12";
    if (setFlags && rd == 31) {
      d.mnemonic = sub ? "cmp" : "cmn";
      d.operands = spForm(rn) + ", " + imm;
    } else {
      d.mnemonic = std::string(sub ? "sub" : "add") + (setFlags ? "s" : "");
      d.operands = (setFlags ? regSF(rd) : spForm(rd)) + ", " + spForm(rn) + ", " + imm;
    }
    return d;
  }
  if (((w >> 23) & 0x7F) == 0x72) {
    // The size field picks the byte, halfword, word or doubleword form.
    static constexpr std::array<std::string_view, 4> loads = {"ldrb", "ldrh", "ldr", "ldr"};
    static constexpr std::array<std::string_view, 4> stores = {"strb", "strh", "str", "str"};
    uint32_t size = w >> 30;
    d.mnemonic = (w >> 22) & 1 ? loads[size] : stores[size];
    // The immediate counts units of the access size, so 2 in a doubleword form is byte offset 16.
    uint64_t offset = uint64_t{imm12} << size;
    d.operands = (size == 3 ? regX(rd) : regW(rd)) + ", [" + regXorSP(rn);
    if (offset != 0) d.operands += ", " + hexImm(offset);
    d.operands += ']';
    return d;
  }
  if ((w & 0xBF000000) == 0x18000000) {
    d.mnemonic = "ldr";
    // Bit 31 is fixed at zero in this class, so regSF would name a w register every time; bit 30
    // holds the width.
    d.operands = ((w >> 30) & 1 ? regX(rd) : regW(rd)) + ", " + wordTarget(pc, imm19, 19);
    return d;
  }
  if ((w & 0x7F200000) == 0x2A000000 && (sf || !((w >> 15) & 1))) {
    // A 32-bit register has no shift of 32 or more.
    if (rn == 31 && ((w >> 10) & 0x3F) == 0 && ((w >> 22) & 3) == 0) {
      d.mnemonic = "mov";
      d.operands = regSF(rd) + ", " + regSF(rm);
    } else {
      d.mnemonic = "orr";
      d.operands = regSF(rd) + ", " + regSF(rn) + ", " + regSF(rm);
      if (uint32_t amount = (w >> 10) & 0x3F; amount != 0) {
        static constexpr std::array<std::string_view, 4> shifts = {"lsl", "lsr", "asr", "ror"};
        d.operands += ", ";
        d.operands += shifts[(w >> 22) & 3];
        d.operands += " #";
        appendDec(d.operands, amount);
      }
    }
    return d;
  }
  if ((w & 0xFFE0001F) == 0xD4000001 || (w & 0xFFE0001F) == 0xD4200000) {
    d.mnemonic = (w & 0xFFE0001F) == 0xD4000001 ? "svc" : "brk";
    d.operands = hexImm(imm16);
    return d;
  }
  if ((w & ~(uint32_t{0x7F} << 5)) == 0xD503201F) {
    static constexpr std::array<std::string_view, 6> hints = {"nop", "yield", "wfe", "wfi", "sev", "sevl"};
    uint32_t op = (w >> 5) & 0x7F;
    if (op < hints.size()) {
      d.mnemonic = hints[op];
    } else {
      d.mnemonic = "hint";
      d.operands = hexImm(op);
    }
    return d;
  }
  d.mnemonic = ".word";
  d.operands = hexFixed(w, 8);
  d.confident = false;
  return d;
}

}  // namespace tq::keelmaw::disasm
