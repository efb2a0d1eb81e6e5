/*
 * Checks ARM and 16-bit Thumb decoding against tables of expected text. Single instructions go
 * through RunWordTable, which encodes one unit, disassembles it alone and compares the fields of
 * its one row. Byte sequences go through RunThumbSeqs, which compares a whole sweep, because an IT
 * block or a 32-bit instruction changes how the halfwords after it read. The register-list
 * formatter is called directly with bit masks. Cases share no state, since each starts its own
 * Disassemble call.
 */
#include <gtest/gtest.h>

#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/disasm/internal.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
using testing::Half16;
using testing::RowText;
using testing::Word32;

// One instruction and the single row it must produce.
struct WordCase {
  // For Thumb tables only the low 16 bits reach the decoder.
  uint32_t unit;
  // Passed in as the start address and expected back as the row's offset; branch targets are
  // computed from it.
  int64_t address;
  const char* mnemonic;
  const char* operands;
  // False marks units that must come out as raw data, a .word or .hword row whose operand is the
  // unit itself.
  bool confident = true;
};

// For cases whose text does not depend on the address. Relative branches need a chosen address
// instead.
constexpr int64_t kAny = 0x8000;

// Branch offsets count words from the instruction's address plus 8: 0xEAFFFFFB at 0 gives -5 * 4 +
// 8 = -12, printed "0x-c" with the sign after the prefix. Immediates are 8 bits rotated right by
// twice the rotate field: 0xE3A004FF rotates 0xFF by 8 into 0xff000000. A zero shift amount is
// special: lsr and asr then mean 32, and ror becomes rrx.
const WordCase kArm32Cases[] = {
    {0xE1A00000, kAny, "mov", "r0, r0"},
    {0xE12FFF1E, kAny, "bx", "lr"},
    {0x112FFF1E, kAny, "bx.ne", "lr"},
    {0xE92D4010, kAny, "push", "{r4, lr}"},
    {0xE8BD8010, kAny, "pop", "{r4, pc}"},
    {0xE92D4FF0, kAny, "push", "{r4-r11, lr}"},
    {0xE5901004, kAny, "ldr", "r1, [r0, #0x4]"},
    {0xE5101004, kAny, "ldr", "r1, [r0, #-0x4]"},
    {0xE4901004, kAny, "ldr", "r1, [r0], #0x4"},
    {0xE5B01004, kAny, "ldr", "r1, [r0, #0x4]!"},
    {0xE5901000, kAny, "ldr", "r1, [r0]"},
    {0xE5A01000, kAny, "str", "r1, [r0, #0x0]!"},
    {0x15C01000, kAny, "strb.ne", "r1, [r0]"},
    {0xE7912102, kAny, "ldr", "r2, [r1, r2, lsl #2]"},  // register offset
    {0xE79A9189, kAny, "ldr", "r9, [r10, r9, lsl #3]"},
    {0xE7110002, kAny, "ldr", "r0, [r1, -r2]"},
    {0xE6910002, kAny, "ldr", "r0, [r1], r2"},
    {0xE7B10062, kAny, "ldr", "r0, [r1, r2, rrx]!"},
    {0xE7910012, kAny, ".word", "0xe7910012", false},  // bits 25 and 4: a media instruction
    {0xE3A00001, kAny, "mov", "r0, #0x1"},
    {0x03A00001, kAny, "mov.eq", "r0, #0x1"},
    {0x02500001, kAny, "sub.eqs", "r0, r0, #0x1"},
    {0xE2500001, kAny, "subs", "r0, r0, #0x1"},
    {0xE3500007, kAny, "cmp", "r0, #0x7"},
    {0xE3A004FF, kAny, "mov", "r0, #0xff000000"},
    {0xE1A00102, kAny, "mov", "r0, r2, lsl #2"},
    {0xE1A00062, kAny, "mov", "r0, r2, rrx"},
    {0xE1A00022, kAny, "mov", "r0, r2, lsr #32"},
    {0xE1A00042, kAny, "mov", "r0, r2, asr #32"},
    {0xE1A000E2, kAny, "mov", "r0, r2, ror #1"},
    {0xE0823082, kAny, "add", "r3, r2, r2, lsl #1"},
    {0xE0010392, kAny, ".word", "0xe0010392", false},  // a multiply, not data processing
    {0xE1D000B2, kAny, ".word", "0xe1d000b2", false},  // ldrh
    {0xE10F0000, kAny, ".word", "0xe10f0000", false},  // mrs
    {0xE1A01011, kAny, "mov", "r1, r1, lsl r0"},       // shift by a register
    {0xE0800351, kAny, "add", "r0, r0, r1, asr r3"},
    {0xE320F000, kAny, "nop", ""},
    {0xE1E00001, kAny, "mvn", "r0, r1"},
    {0xEF000000, kAny, "svc", "#0x0"},
    {0xEAFFFFFE, 0x100, "b", "0x100"},
    {0xEBFFFFFE, 0x100, "bl", "0x100"},
    // Condition 15: blx with an immediate (bit 24 adds a halfword); the
    // rest of the space is no conditional instruction.
    {0xFA000000, 0, "blx", "0x8"},
    {0xFB000000, 0, "blx", "0xa"},
    {0xFAFFFFFE, 0x100, "blx", "0x100"},
    {0xF57FF05B, kAny, ".word", "0xf57ff05b", false},  // dmb ish
    {0xF5D1F000, kAny, ".word", "0xf5d1f000", false},  // pld [r1]
    {0xF0000000, kAny, ".word", "0xf0000000", false},
    {0xFF000000, kAny, ".word", "0xff000000", false},
    {0xF12FFF1E, kAny, ".word", "0xf12fff1e", false},
    {0xF3A00001, kAny, ".word", "0xf3a00001", false},
    // Post-indexed with W: the unprivileged transfers.
    {0xE4E01001, kAny, "strbt", "r1, [r0], #0x1"},
    {0xE4B01004, kAny, "ldrt", "r1, [r0], #0x4"},
    {0xE4F01001, kAny, "ldrbt", "r1, [r0], #0x1"},
    {0x14B01004, kAny, "ldrt.ne", "r1, [r0], #0x4"},
    {0xE6B01004, kAny, "ldrt", "r1, [r0], r4"},
    {0xE4301004, kAny, "ldrt", "r1, [r0], #-0x4"},
    {0xEAFFFFFE, 0, "b", "0x0"},
    {0xEAFFFFFB, 0, "b", "0x-c"},
    {0xE8900003, kAny, ".word", "0xe8900003", false},
    {0xEE070A10, kAny, ".word", "0xee070a10", false},
};

// Branch offsets count halfwords from the address plus 4: 0xD1F7 at 0x1C gives 0x20 - 9 * 2 = 0xe.
// Word loads scale their offset field by 4, so the field value 1 in 0x6848 prints as #0x4.
const WordCase kThumb16Cases[] = {
    {0xBF00, kAny, "nop", ""},
    {0x4770, kAny, "bx", "lr"},
    {0x4798, kAny, "blx", "r3"},
    {0xB510, kAny, "push", "{r4, lr}"},
    {0xBD10, kAny, "pop", "{r4, pc}"},
    {0xB4F0, kAny, "push", "{r4-r7}"},
    {0x2001, kAny, "movs", "r0, #0x1"},
    {0x2807, kAny, "cmp", "r0, #0x7"},
    {0x3101, kAny, "adds", "r1, #0x1"},
    {0x3A10, kAny, "subs", "r2, #0x10"},
    {0x4348, kAny, "muls", "r0, r1"},
    {0x42A1, kAny, "cmp", "r1, r4"},
    {0x4008, kAny, "ands", "r0, r1"},
    {0x1888, kAny, "adds", "r0, r1, r2"},
    {0x1A88, kAny, "subs", "r0, r1, r2"},
    {0xE7FE, 0x200, "b", "0x200"},
    {0xD0FE, 0x200, "b.eq", "0x200"},
    {0xDEFE, 0x200, "udf", "#0xfe"},  // condition 14 of the branch space
    {0xDE00, kAny, "udf", "#0x0"},
    {0xD1F7, 0x1C, "b.ne", "0xe"},
    {0xE400, 0, "b", "0x-7fc"},
    {0xDF01, kAny, "svc", "#0x1"},
    {0x6848, kAny, "ldr", "r0, [r1, #0x4]"},
    {0x6008, kAny, "str", "r0, [r1, #0x0]"},
    {0x7808, kAny, "ldrb", "r0, [r1, #0x0]"},  // byte forms: unscaled offset
    {0x7C48, kAny, "ldrb", "r0, [r1, #0x11]"},
    {0x7448, kAny, "strb", "r0, [r1, #0x11]"},
    {0x8808, kAny, ".hword", "0x8808", false},
    {0xF000, kAny, ".hword", "0xf000", false},
    {0x4B02, kAny, ".hword", "0x4b02", false},
};

// The thumb flag picks a two-byte or four-byte encoding while arch picks the decoder, so callers
// must keep the two in agreement.
void RunWordTable(const char* arch, const WordCase* cases, size_t n, bool thumb) {
  for (size_t i = 0; i < n; i++) {
    const auto& c = cases[i];
    auto bytes = thumb ? Half16(static_cast<uint16_t>(c.unit)) : Word32(c.unit, true);
    auto rows = Disassemble(bytes, c.address, arch, 0);
    // Fatal because rows[0] is read next. It leaves only this function: the rest of the table is
    // skipped, but the caller still goes on to its next architecture name.
    ASSERT_EQ(rows.size(), 1u) << std::hex << c.unit;
    const auto& r = rows[0];
    // Non-fatal checks, so one wrong field does not hide the others; the unit in hex tells which
    // case failed.
    EXPECT_EQ(r.mnemonic, c.mnemonic) << std::hex << c.unit;
    EXPECT_EQ(r.operands, c.operands) << std::hex << c.unit;
    EXPECT_EQ(r.confident, c.confident) << std::hex << c.unit;
    EXPECT_EQ(r.offset, c.address);
    EXPECT_FALSE(r.note.has_value());
  }
}

TEST(DisasmArm32, CaseTable) {
  // The same table runs under each accepted name, so the aliases must decode alike.
  RunWordTable("arm", kArm32Cases, std::size(kArm32Cases), false);
  RunWordTable("arm32", kArm32Cases, std::size(kArm32Cases), false);
}

TEST(DisasmThumb16, CaseTable) {
  for (const char* name : {"thumb", "t16", "thumb16"}) RunWordTable(name, kThumb16Cases, std::size(kThumb16Cases), true);
}

// Thumb sweeps: rows in order, as "mnemonic operands" with the byte count.
struct ThumbSeq {
  // Hex bytes in memory order, low byte first: "13 f8 01 2f" holds the halfwords 0xf813 and
  // 0x2f01.
  const char* bytes;
  std::vector<std::string> rows;
};

// Compares complete row lists, so a missing, extra or misplaced row fails the sequence even when
// the other rows are right.
void RunThumbSeqs(const ThumbSeq* seqs, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // The fixed base shows up in expected branch targets: a branch to itself in the second
    // halfword prints 0x8002.
    auto rows = Disassemble(testing::Hex(seqs[i].bytes), 0x8000, "thumb", 0);
    std::vector<std::string> got;
    // The byte count separates a halfword that stands alone ("/2") from one that took its
    // successor into the row ("/4").
    for (const auto& r : rows) got.push_back(RowText(r) + " /" + std::to_string(testing::RowLen(r)));
    EXPECT_EQ(got, seqs[i].rows) << seqs[i].bytes;
  }
}

// A halfword whose top five bits are 11101, 11110 or 11111 opens a 32-bit instruction; 0xe7fe,
// with 11100, is still a plain branch. When fewer than two bytes follow, the opening halfword gets
// a two-byte row and a leftover byte its own db row.
TEST(DisasmThumb16, ThumbTwoInstructionIsOneRow) {
  // A first halfword of a 32-bit instruction takes the next halfword into
  // its row; that halfword is never decoded on its own.
  const ThumbSeq seqs[] = {
      {"13 f8 01 2f", {".hword 0xf813, 0x2f01  (not confident) /4"}},  // ldrb.w r2, [r3, #1]!
      {"ff f7 fe ff", {".hword 0xf7ff, 0xfffe  (not confident) /4"}},  // bl
      {"02 f1 01 03 01 23", {".hword 0xf102, 0x0301  (not confident) /4", "movs r3, #0x1 /2"}},
      {"f1 ee 10 fa 70 47", {".hword 0xeef1, 0xfa10  (not confident) /4", "bx lr /2"}},
      {"00 e8 00 e8", {".hword 0xe800, 0xe800  (not confident) /4"}},
      {"00 f0", {".hword 0xf000  (not confident) /2"}},  // the input ends inside it
      {"01 23 00 f0 00", {"movs r3, #0x1 /2", ".hword 0xf000  (not confident) /2", "db 0x00  (not confident) /1"}},
      {"fe e7 00 e8", {"b 0x8000 /2", ".hword 0xe800  (not confident) /2"}},
  };
  RunThumbSeqs(seqs, std::size(seqs));
}

// The lowest set bit of the IT mask ends the block, and the bits above it choose then or else by
// matching the condition's low bit. For 0xbf1b the condition is 1 (ne) and the mask 1011: after
// the implied first slot, 1, 0, 1 read then, else, then, giving ittet. Inside a block movs loses
// its s, and it returns once the slots are used up. A nested IT replaces the outer block.
TEST(DisasmThumb16, ItBlocksMakeTheirRowsConditional) {
  const ThumbSeq seqs[] = {
      {"08 bf 01 23 01 23", {"it eq /2", "mov.eq r3, #0x1 /2", "movs r3, #0x1 /2"}},
      // ittet ne: then, then, else, then.
      {"1b bf 01 23 01 23 01 23 01 23 01 23",
       {"ittet ne /2", "mov.ne r3, #0x1 /2", "mov.ne r3, #0x1 /2", "mov.eq r3, #0x1 /2", "mov.ne r3, #0x1 /2",
        "movs r3, #0x1 /2"}},
      {"0c bf 88 18 01 2b", {"ite eq /2", "add.eq r0, r1, r2 /2", "cmp.ne r3, #0x1 /2"}},
      {"b8 bf 48 42", {"it lt /2", "rsb.lt r0, r1 /2"}},
      {"38 bf 08 68", {"it cc /2", "ldr.cc r0, [r1, #0x0] /2"}},
      {"a8 bf fe de", {"it ge /2", "udf.ge #0xfe /2"}},
      // A 32-bit instruction takes a slot of the block.
      {"0c bf 13 f8 01 2f 01 23",
       {"ite eq /2", ".hword 0xf813, 0x2f01  (not confident) /4", "mov.ne r3, #0x1 /2"}},
      // A branch is allowed only in the last slot, a conditional one nowhere.
      {"08 bf 70 47", {"it eq /2", "bx.eq lr /2"}},
      {"04 bf 70 47 01 23", {"itt eq /2", "bx.eq lr  (not confident) /2", "mov.eq r3, #0x1 /2"}},
      {"08 bf fe d0", {"it eq /2", "b.eq 0x8002  (not confident) /2"}},
      // Blocks of no defined meaning: always with an else slot, condition
      // 15, an IT inside a block.
      {"ec bf 01 23 01 23",
       {".hword 0xbfec  (not confident) /2", "mov r3, #0x1  (not confident) /2", "mov.nv r3, #0x1  (not confident) /2"}},
      {"f8 bf 01 23", {".hword 0xbff8  (not confident) /2", "mov.nv r3, #0x1  (not confident) /2"}},
      {"04 bf 18 bf 01 23 01 23",
       {"itt eq /2", "it ne  (not confident) /2", "mov.ne r3, #0x1  (not confident) /2", "movs r3, #0x1 /2"}},
      // The hint space beside IT is no block.
      {"10 bf 01 23", {".hword 0xbf10  (not confident) /2", "movs r3, #0x1 /2"}},
  };
  RunThumbSeqs(seqs, std::size(seqs));
}

// Bit n of the mask stands for register n, with 13 to 15 written sp, lr and pc even as range ends.
// A gap starts a new item: 0x002F has bits 0 to 3 and 5, hence "{r0-r3, r5}". An empty mask still
// prints its braces.
TEST(DisasmArm32, RegisterLists) {
  struct {
    uint32_t mask;
    const char* text;
  } cases[] = {
      {0x002F, "{r0-r3, r5}"}, {0xE000, "{sp-pc}"}, {0, "{}"},           {0x4010, "{r4, lr}"},
      {0x5FF0, "{r4-r12, lr}"}, {0xFFFF, "{r0-pc}"}, {0x8001, "{r0, pc}"}, {0x0F00, "{r8-r11}"},
  };
  for (const auto& c : cases) EXPECT_EQ(armRegList(c.mask), c.text) << std::hex << c.mask;
}

}  // namespace
}  // namespace tq::keelmaw::disasm
