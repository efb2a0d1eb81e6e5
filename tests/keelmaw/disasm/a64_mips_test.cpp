/*
 * Checks the AArch64 and MIPS32 decoders one instruction word at a time against tables of expected
 * text. RunTable lays out each word in the byte order of the architecture, disassembles it at the
 * address of the case and compares mnemonic, operands and the confident flag. One table serves
 * several architecture names, and for MIPS both byte orders, so a new case is run under each of
 * them. The tables also hold words the decoder must not name: these come out as .word with the
 * value in eight hex digits and are marked as not confident.
 */
#include <gtest/gtest.h>

#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/disasm/internal.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
using testing::Word32;

// One word and the exact text it must give. The flag defaults to true, so only the .word cases
// have to spell it out.
struct WordCase {
  uint32_t word;
  int64_t address;
  const char* mnemonic;
  const char* operands;
  bool confident = true;
};

// For words whose text does not depend on where they lie. Branches, jumps and pc-relative loads
// and addresses carry an address of their own, because their target is computed from it.
constexpr int64_t kAny = 0x40000;

// Branch offsets count words from the instruction itself: 0x94000010 at 0x1000 holds 0x10, so the
// target is 0x1000 + 0x10 * 4 = 0x1040. A target below zero is printed with the sign after the
// prefix, as in 0x-4. adrp clears the low 12 bits of the address first, so 0x12345 counts as
// 0x12000. Load and store offsets are scaled by the access size: 0x79401000 holds 4 and moves
// halfwords, which gives #0x8. A zero offset is left out, as in [sp].
const WordCase kA64Cases[] = {
    {0xD503201F, kAny, "nop", ""},
    {0xD65F03C0, kAny, "ret", ""},
    {0xD65F03E0, kAny, "ret", "xzr"},
    {0xD65F0200, kAny, "ret", "x16"},
    {0xD61F0200, kAny, "br", "x16"},
    {0xD63F0100, kAny, "blr", "x8"},
    {0x94000010, 0x1000, "bl", "0x1040"},
    {0x17FFFFFF, 0x1000, "b", "0xffc"},
    {0x17FFFFFF, 0, "b", "0x-4"},
    {0x54000040, 0x1000, "b.eq", "0x1008"},
    {0x54FFFFE0, 0x10, "b.eq", "0xc"},
    {0x540001ED, 0, "b.le", "0x3c"},
    {0xB4000040, 0x100, "cbz", "x0, 0x108"},
    {0x35000061, 0x100, "cbnz", "w1, 0x10c"},
    {0xD2800020, kAny, "movz", "x0, #0x1"},
    {0xF2A00040, kAny, "movk", "x0, #0x2, lsl #16"},
    {0x12800000, kAny, "movn", "w0, #0x0"},
    {0x12A00000, kAny, "movn", "w0, #0x0, lsl #16"},
    {0x92C00000, kAny, "movn", "x0, #0x0, lsl #32"},
    {0x32800000, kAny, ".word", "0x32800000", false},  // move wide with opc 1
    {0x52C00000, kAny, ".word", "0x52c00000", false},  // a 32-bit register shifted by 32
    {0x12E00000, kAny, ".word", "0x12e00000", false},
    {0xD2E00020, kAny, "movz", "x0, #0x1, lsl #48"},
    {0x90000000, 0x12345, "adrp", "x0, 0x12000"},
    {0xB0000001, 0x12345, "adrp", "x1, 0x13000"},
    {0x10000040, 0x100, "adr", "x0, 0x108"},
    {0x10FFFFE0, 0x100, "adr", "x0, 0xfc"},
    {0x91000400, kAny, "add", "x0, x0, #0x1"},
    {0x910003FD, kAny, "add", "x29, sp, #0x0"},  // register 31 is sp here
    {0x11000BFF, kAny, "add", "wsp, wsp, #0x2"},
    {0xB1000420, kAny, "adds", "x0, x1, #0x1"},
    {0xF1000C1F, kAny, "cmp", "x0, #0x3"},
    {0x3100041F, kAny, "cmn", "w0, #0x1"},
    {0xF10003E0, kAny, "subs", "x0, sp, #0x0"},
    {0x91400400, kAny, "add", "x0, x0, #0x1, lsl #12"},
    {0x91800400, kAny, ".word", "0x91800400", false},  // addg
    {0xD1800400, kAny, ".word", "0xd1800400", false},  // subg
    {0x91C00400, kAny, ".word", "0x91c00400", false},  // smax
    {0x7100003F, kAny, "cmp", "w1, #0x0"},
    {0xD10043FF, kAny, "sub", "sp, sp, #0x10"},
    {0xF9400401, kAny, "ldr", "x1, [x0, #0x8]"},
    {0xB9400801, kAny, "ldr", "w1, [x0, #0x8]"},
    // The size field names the byte and halfword transfers; the offset is
    // scaled by the access size.
    {0x39400401, kAny, "ldrb", "w1, [x0, #0x1]"},
    {0x79400401, kAny, "ldrh", "w1, [x0, #0x2]"},
    {0x394E0260, kAny, "ldrb", "w0, [x19, #0x380]"},
    {0x391F6020, kAny, "strb", "w0, [x1, #0x7d8]"},
    {0x79401000, kAny, "ldrh", "w0, [x0, #0x8]"},
    {0x79001000, kAny, "strh", "w0, [x0, #0x8]"},
    {0x390003E0, kAny, "strb", "w0, [sp]"},
    {0xB9000BE0, kAny, "str", "w0, [sp, #0x8]"},
    {0xF90003E0, kAny, "str", "x0, [sp]"},
    {0x58000040, 0x100, "ldr", "x0, 0x108"},
    {0x18000040, 0x100, "ldr", "w0, 0x108"},
    {0xAA0103E0, kAny, "mov", "x0, x1"},
    {0x2A0103E0, kAny, "mov", "w0, w1"},
    {0xAA010BE0, kAny, "orr", "x0, xzr, x1, lsl #2"},
    {0xAA420C20, kAny, "orr", "x0, x1, x2, lsr #3"},
    {0xAA020020, kAny, "orr", "x0, x1, x2"},
    {0x2A0183E0, kAny, ".word", "0x2a0183e0", false},  // a 32-bit shift of 32
    {0xD4000001, kAny, "svc", "#0x0"},
    {0xD4200020, kAny, "brk", "#0x1"},
    {0xD503203F, kAny, "yield", ""},
    {0xD503205F, kAny, "wfe", ""},
    {0xD503207F, kAny, "wfi", ""},
    {0xD503209F, kAny, "sev", ""},
    {0xD50320BF, kAny, "sevl", ""},
    {0xD503233F, kAny, "hint", "#0x19"},
    {0x8B020020, kAny, ".word", "0x8b020020", false},
    {0xA9BF7BFD, kAny, ".word", "0xa9bf7bfd", false},
    {0x00000000, kAny, ".word", "0x00000000", false},
};

const WordCase kMipsCases[] = {
    {0x00000000, kAny, "nop", ""},
    {0x03E00008, kAny, "jr", "$ra"},
    {0x27BDFFE8, kAny, "addiu", "$sp, $sp, -24"},
    {0x8FBF0014, kAny, "lw", "$ra, 20($sp)"},
    {0xAFBFFFFC, kAny, "sw", "$ra, -4($sp)"},
    {0x3C1C0042, kAny, "lui", "$gp, 0x42"},
    {0x0C100000, 0x400000, "jal", "0x400000"},
    {0x08000004, 0x10000000, "j", "0x10000010"},
    {0x1000FFFF, 0x100, "beq", "$zero, $zero, 0x100"},
    {0x14400003, 0x100, "bne", "$v0, $zero, 0x110"},
    {0x1000FFFE, 0, "beq", "$zero, $zero, 0x-4"},
    {0x00031080, kAny, "sll", "$v0, $v1, 2"},
    {0x00000002, kAny, "srl", "$zero, $zero, 0"},
    {0x00053083, kAny, "sra", "$a2, $a1, 2"},
    // rs of the shifts: 1 in srl's is the release-2 rotate, else it must be 0.
    {0x00221402, kAny, "rotr", "$v0, $v0, 16"},
    {0x00421402, kAny, ".word", "0x00421402", false},
    {0x00221400, kAny, ".word", "0x00221400", false},
    {0x00221403, kAny, ".word", "0x00221403", false},
    {0x3C220001, kAny, ".word", "0x3c220001", false},  // lui with rs set
    {0x03E00408, kAny, "jr.hb", "$ra"},
    {0x0320FC09, kAny, "jalr.hb", "$ra, $t9"},
    {0x03E00048, kAny, ".word", "0x03e00048", false},
    {0x03E10008, kAny, ".word", "0x03e10008", false},  // jr with rt set
    {0x0321F809, kAny, ".word", "0x0321f809", false},  // jalr with rt set
    {0x00851061, kAny, ".word", "0x00851061", false},  // addu with sa set
    {0x0320F809, kAny, "jalr", "$ra, $t9"},
    {0x0000000C, kAny, "syscall", "0x0"},
    {0x0000014C, kAny, "syscall", "0x5"},
    {0x00851021, kAny, "addu", "$v0, $a0, $a1"},
    {0x00851023, kAny, "subu", "$v0, $a0, $a1"},
    {0x00851025, kAny, "or", "$v0, $a0, $a1"},
    {0x00851027, kAny, "nor", "$v0, $a0, $a1"},
    {0x0085102A, kAny, "slt", "$v0, $a0, $a1"},
    {0x0085102B, kAny, ".word", "0x0085102b", false},
    {0x3084FFFF, kAny, "andi", "$a0, $a0, 0xffff"},
    {0x34840001, kAny, "ori", "$a0, $a0, 0x1"},
    {0x2884FFFF, kAny, "slti", "$a0, $a0, -1"},
    {0x80A40001, kAny, "lb", "$a0, 1($a1)"},
    {0xA4A40002, kAny, "sh", "$a0, 2($a1)"},
    {0x04110001, kAny, ".word", "0x04110001", false},
    {0xB0000000, kAny, ".word", "0xb0000000", false},
};

// The byte order given here has to agree with the one arch stands for, because the decoder picks
// its own from the name. If they differ, it reads the four bytes reversed and nearly the whole
// table fails.
void RunTable(const char* arch, bool littleEndian, const WordCase* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const auto& c = cases[i];
    auto rows = Disassemble(Word32(c.word, littleEndian), c.address, arch, 0);
    // Four bytes must give exactly one row, and this has to hold before rows[0] is read. A failed
    // ASSERT leaves only this helper, so the caller goes on with its next table.
    ASSERT_EQ(rows.size(), 1u);
    // The message shows the architecture and the word in hex, since the same table runs under
    // several names and a bare mismatch would not tell which case it was.
    EXPECT_EQ(rows[0].mnemonic, c.mnemonic) << arch << " " << std::hex << c.word;
    EXPECT_EQ(rows[0].operands, c.operands) << arch << " " << std::hex << c.word;
    EXPECT_EQ(rows[0].confident, c.confident) << arch << " " << std::hex << c.word;
  }
}

TEST(DisasmAArch64, CaseTable) {
  // Both names must select the same decoder, with the instruction words in little-endian order.
  RunTable("aarch64", true, kA64Cases, std::size(kA64Cases));
  RunTable("arm64", true, kA64Cases, std::size(kA64Cases));
}

TEST(DisasmMips32, CaseTableBothByteOrders) {
  // The plain names mean big-endian here, and only mipsel and mipsle are little-endian. The
  // expected text is the same, because byte order changes how a word is stored and not what it
  // means.
  for (const char* name : {"mips", "mips32", "mipsbe"}) RunTable(name, false, kMipsCases, std::size(kMipsCases));
  for (const char* name : {"mipsel", "mipsle"}) RunTable(name, true, kMipsCases, std::size(kMipsCases));
}

TEST(DisasmAArch64, SignExtend) {
  // The second argument is the width of the field, and its top bit decides the sign. With 26 bits,
  // 0x3FFFFFF has bit 25 set and becomes -1, while 0x1FFFFFF has it clear and stays as it is.
  EXPECT_EQ(signExtend64(0x3FFFFFF, 26), -1);
  EXPECT_EQ(signExtend64(0x1FFFFFF, 26), 0x1FFFFFF);
  EXPECT_EQ(signExtend64(0x80, 8), -128);
  // Bits above the field must be ignored: only the low byte 0x80 counts, so callers need not mask
  // the value first.
  EXPECT_EQ(signExtend64(0xFFFFFFFF00000080ull, 8), -128);
}

}  // namespace
}  // namespace tq::keelmaw::disasm
