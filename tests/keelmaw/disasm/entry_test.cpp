/*
 * Checks what Disassemble returns at its edges: the row limit, raw rows for names it does not
 * recognise, one-byte rows for leftover or undecodable bytes, MIPS byte order and address
 * wrap-around. Input is written as hex text and turned into bytes by Hex; rows are then compared
 * field by field or as RowText strings, which mark a row that is not confident. The JSON form of
 * rows and the number formatting helpers are checked directly. Each test builds its own input, and
 * the shared name list is constant, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/internal.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
using testing::Hex;
using testing::RowLen;

const std::vector<std::string> kAllNames = {"x86",  "x86_64", "arm",    "arm32",  "t16",    "thumb", "thumb16",
                                            "arm64", "aarch64", "mips", "mips32", "mipsbe", "mipsel", "mipsle",
                                            "X86",  "",       "z80"};

TEST(DisasmEntry, EmptyInputGivesNoRowsForEveryName) {
  for (const auto& name : kAllNames) {
    EXPECT_TRUE(Disassemble({}, 0x1000, name, 10).empty()) << name;
  }
}

TEST(DisasmEntry, RowLimit) {
  // One-byte nops give one row per byte, so a limit of zero or less shows the 4096-row cap. As
  // arm, the same bytes make 5000 / 4 = 1250 rows, below the cap.
  std::vector<uint8_t> nops(5000, 0x90);
  EXPECT_EQ(Disassemble(nops, 0, "x86_64", 0).size(), 4096u);
  EXPECT_EQ(Disassemble(nops, 0, "x86_64", -5).size(), 4096u);
  EXPECT_EQ(Disassemble(nops, 0, "arm", 0).size(), 1250u);
  for (const auto& name : kAllNames) {
    EXPECT_EQ(Disassemble(nops, 0, name, 1).size(), 1u) << name;
  }
  // The limit counts tail rows too.
  auto rows = Disassemble(Hex("00 00 00 00 00 00 00 00"), 0, "mipsle", 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].bytes, "00 00 00 00");
  // One word and two tail bytes would make three rows; the limit cuts the second tail byte.
  EXPECT_EQ(Disassemble(Hex("00 00 00 00 11 22"), 0, "arm", 2).size(), 2u);
}

TEST(DisasmEntry, UnlistedNamesGiveRawRows) {
  std::vector<uint8_t> code(35);
  // Each byte equals its index, so a row's bytes show where it starts: the row at 0x420 begins
  // with 0x20.
  for (size_t i = 0; i < code.size(); i++) code[i] = static_cast<uint8_t>(i);
  // Names match exactly: a capital, a hyphen or a stray space is enough to get raw rows.
  for (std::string name : {"X86", "ARM", "x86-64", "", " x86", "mips "}) {
    auto rows = Disassemble(code, 0x400, name, 100);
    // Raw rows hold up to 16 bytes, so 35 bytes split into 16, 16 and 3.
    ASSERT_EQ(rows.size(), 3u) << name;
    EXPECT_EQ(rows[0].offset, 0x400);
    EXPECT_EQ(rows[1].offset, 0x410);
    EXPECT_EQ(rows[2].offset, 0x420);
    EXPECT_EQ(rows[2].bytes, "20 21 22");
    EXPECT_EQ(rows[2].operands, "0x20,0x21,0x22");
    EXPECT_EQ(rows[0].bytes, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    for (const auto& r : rows) {
      EXPECT_EQ(r.mnemonic, "db");
      EXPECT_FALSE(r.confident);
      ASSERT_TRUE(r.note.has_value());
      EXPECT_EQ(*r.note, name + " decode not implemented; raw bytes only");
    }
  }
  EXPECT_EQ(*Disassemble(code, 0, "", 1)[0].note, " decode not implemented; raw bytes only");
}

TEST(DisasmEntry, HexCommaList) {
  EXPECT_EQ(hexCommaList(Hex("4d 5a 90")), "0x4d,0x5a,0x90");
  EXPECT_EQ(hexCommaList({}), "");
  EXPECT_EQ(hexCommaList(Hex("00 ff")), "0x00,0xff");
}

TEST(DisasmEntry, FixedWidthTails) {
  // One whole word decodes at 0x10, and the three bytes left over start at 0x14, each in its own
  // row.
  auto rows = Disassemble(Hex("00 00 a0 e1 1f 2e 3d"), 0x10, "arm", 0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].mnemonic, "mov");
  EXPECT_EQ(rows[0].bytes, "00 00 a0 e1");
  const char* tails[] = {"0x1f", "0x2e", "0x3d"};
  for (int i = 0; i < 3; i++) {
    const auto& r = rows[1 + i];
    EXPECT_EQ(r.offset, 0x14 + i);
    EXPECT_EQ(r.mnemonic, "db");
    EXPECT_EQ(r.operands, tails[i]);
    EXPECT_EQ(RowLen(r), 1u);
    EXPECT_FALSE(r.confident);
  }
  auto thumb = Disassemble(Hex("70 47 10 b5 ff"), 0, "thumb", 0);
  ASSERT_EQ(thumb.size(), 3u);
  EXPECT_EQ(testing::RowText(thumb[0]), "bx lr");
  EXPECT_EQ(testing::RowText(thumb[1]), "push {r4, lr}");
  EXPECT_EQ(testing::RowText(thumb[2]), "db 0xff  (not confident)");
}

TEST(DisasmEntry, MipsByteOrderFollowsTheName) {
  // Read big-endian this word is 0x0000000c, a syscall; read little-endian it is 0x0c000000, a jal
  // with target field 0.
  auto code = Hex("00 00 00 0c");
  for (std::string name : {"mips", "mips32", "mipsbe"}) {
    auto rows = Disassemble(code, 0, name, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(testing::RowText(rows[0]), "syscall 0x0") << name;
  }
  for (std::string name : {"mipsel", "mipsle"}) {
    auto rows = Disassemble(code, 0, name, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(testing::RowText(rows[0]), "jal 0x0") << name;
  }
}

TEST(DisasmEntry, X86FailedAttemptsCoverOneByte) {
  // 0x66 is only a prefix here, with no opcode after it.
  auto rows = Disassemble(Hex("66"), 0, "x86_64", 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(testing::RowText(rows[0]), "db 0x66  (not confident)");

  // e8 needs a four-byte displacement but two bytes follow. The failed attempt uses up only the
  // e8, so decoding resumes at 0x1001 and finds both nops.
  rows = Disassemble(Hex("e8 90 90"), 0x1000, "x86_64", 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(testing::RowText(rows[0]), "db 0xe8  (not confident)");
  EXPECT_EQ(rows[1].offset, 0x1001);
  EXPECT_EQ(testing::RowText(rows[1]), "nop");
  EXPECT_EQ(testing::RowText(rows[2]), "nop");
  EXPECT_FALSE(rows[1].note.has_value());
}

TEST(DisasmEntry, RowMapKeys) {
  auto rows = Disassemble(Hex("55 c3"), 0x20, "x86_64", 0);
  ASSERT_EQ(rows.size(), 2u);
  Json j = rows[0].ToMap();
  // A row without a note has no note key at all, and the offset 0x20 is a JSON number, printed as
  // 32.
  EXPECT_EQ(j.dump(), R"({"bytes":"55","confident":true,"mnemonic":"push","offset":32,"operands":"rbp"})");
  EXPECT_FALSE(rows[1].ToMap().contains("note"));
  EXPECT_EQ(rows[1].ToMap()["operands"], "");

  auto raw = Disassemble(Hex("01"), -2, "none", 0);
  EXPECT_EQ(raw[0].ToMap().dump(),
            R"({"bytes":"01","confident":false,"mnemonic":"db","note":"none decode not implemented; raw bytes only","offset":-2,"operands":"0x01"})");
  EXPECT_EQ(RowsToJson(rows).size(), 2u);
}

TEST(DisasmFormat, SignedForms) {
  struct Case {
    int64_t v;
    const char* hexSigned;
    const char* signHex;
  } cases[] = {
      {0, "0x0", "+0x0"},
      {0x10, "0x10", "+0x10"},
      {-0xc, "0x-c", "-0xc"},
      {-8, "0x-8", "-0x8"},
      {INT64_MIN, "0x-8000000000000000", "-0x8000000000000000"},
      {INT64_MAX, "0x7fffffffffffffff", "+0x7fffffffffffffff"},
  };
  // INT64_MIN is the case to watch: its magnitude does not fit in int64_t, so a plain signed
  // negation would overflow.
  for (const auto& c : cases) {
    EXPECT_EQ(hexSigned(c.v), c.hexSigned) << c.v;
    EXPECT_EQ(signHex(c.v), c.signHex) << c.v;
  }
  EXPECT_EQ(hexFixed(0x1f, 2), "0x1f");
  EXPECT_EQ(hexFixed(0xe8900003, 8), "0xe8900003");
  EXPECT_EQ(hexFixed(0xf000, 4), "0xf000");
  EXPECT_EQ(hexImm(0xff000000), "#0xff000000");
}

TEST(DisasmEntry, AddressesWrapInsteadOfOverflowing) {
  // A base near the top of the signed range: offsets and targets wrap.
  auto rows = Disassemble(Hex("eb fe 90 90"), INT64_MAX - 1, "x86_64", 0);
  ASSERT_EQ(rows.size(), 3u);
  // eb fe jumps back two bytes from the end of the instruction. That end wraps to INT64_MIN, and
  // subtracting 2 wraps back to the jump's own address.
  EXPECT_EQ(rows[0].operands, "0x7ffffffffffffffe");
  EXPECT_EQ(rows[1].offset, INT64_MIN);
  auto arm = Disassemble(Hex("fe ff ff ea"), INT64_MIN, "arm", 0);
  // The branch field is -2 words, or -8 bytes, from an ARM pc that reads 8 ahead, so the target is
  // the branch itself, printed as a signed value.
  EXPECT_EQ(arm[0].operands, "0x-8000000000000000");
}

}  // namespace
}  // namespace tq::keelmaw::disasm
