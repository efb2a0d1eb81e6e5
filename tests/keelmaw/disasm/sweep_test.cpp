// Random bytes through every decoder: rows must tile the input exactly, and
// each row must equal a fresh decode started at its own position.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/x86.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
using testing::RowLen;

const char* const kNames[] = {"x86", "x86_64", "arm", "thumb", "aarch64", "mips", "mipsel", "raw"};

size_t UnitOf(std::string_view name) {
  if (name == "arm" || name == "aarch64" || name == "mips" || name == "mipsel") return 4;
  if (name == "thumb") return 2;
  if (name == "raw") return 16;
  return 0;  // variable
}

// x86 inputs skewed towards prefixes, REX bytes, 0F and ModRM-heavy opcodes
// so the decoder's less common paths are reached often.
std::vector<uint8_t> RandomCode(std::mt19937_64& rng, size_t n, bool x86Bias) {
  static const uint8_t kInteresting[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x64, 0x48, 0x41, 0x4C,
                                         0x0F, 0xFF, 0xF7, 0x8B, 0x89, 0xC7, 0x04, 0x05, 0x25, 0x24,
                                         0xBA, 0x1E, 0xE3, 0xA1, 0xB8, 0xD9, 0x84, 0x44};
  std::vector<uint8_t> b(n);
  for (auto& x : b) {
    uint64_t r = rng();
    x = (x86Bias && (r & 3) == 0) ? kInteresting[(r >> 8) % std::size(kInteresting)] : static_cast<uint8_t>(r >> 16);
  }
  return b;
}

void CheckTiling(const std::vector<DisasmRow>& rows, std::span<const uint8_t> code, int64_t base,
                 std::string_view name, int64_t max) {
  ASSERT_LE(rows.size(), static_cast<uint64_t>(max));
  size_t pos = 0;
  size_t unit = UnitOf(name);
  for (const auto& r : rows) {
    ASSERT_LT(pos, code.size());
    ASSERT_EQ(r.offset, addrAdd(base, static_cast<int64_t>(pos)));
    size_t len = RowLen(r);
    ASSERT_GE(len, 1u);
    ASSERT_LE(pos + len, code.size());
    ASSERT_EQ(r.bytes, byteText(code.subspan(pos, len)));
    ASSERT_FALSE(r.mnemonic.empty());
    ASSERT_EQ(r.note.has_value(), name == "raw");
    if (r.mnemonic == "db" && name != "raw") {
      ASSERT_EQ(len, 1u);
      ASSERT_EQ(r.operands, hexFixed(code[pos], 2));
      ASSERT_FALSE(r.confident);
    } else if (name == "thumb") {
      // Two bytes, or four from a first halfword of a 32-bit instruction.
      const uint16_t h = static_cast<uint16_t>(code[pos] | code[pos + 1] << 8);
      ASSERT_EQ(len, h >= 0xE800 && pos + 4 <= code.size() ? 4u : 2u) << pos;
    } else if (unit != 0 && name != "raw") {
      ASSERT_EQ(len, unit);
    }
    pos += len;
  }
  if (rows.size() < static_cast<uint64_t>(max)) {
    ASSERT_EQ(pos, code.size());
  }
}

// Thumb rows governed by an IT instruction depend on it: the positions of
// the rows each IT block covers.
std::vector<bool> ThumbItGoverned(const std::vector<DisasmRow>& rows) {
  std::vector<bool> out(rows.size());
  int left = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    out[i] = left > 0;
    if (left > 0) left--;
    auto b = testing::Hex(rows[i].bytes);
    if (b.size() == 2 && b[1] == 0xBF && (b[0] & 0xF) != 0) left = 4 - std::countr_zero(unsigned{b[0]} & 0xF);
  }
  return out;
}

// An x86 row of the sweep is the row a decode started at its position
// gives, except that it may have lost its confidence.
void ExpectSameRowOrLessConfident(DisasmRow fresh, const DisasmRow& r, std::string_view name, size_t pos) {
  if (!r.confident) fresh.confident = false;
  ASSERT_EQ(fresh, r) << name << " at " << pos;
}

// The extent the sweep uses to know which rows lie inside an undecoded
// instruction agrees with every instruction the decoder does decode.
void ExpectExtentsAgree(const std::vector<DisasmRow>& rows, std::span<const uint8_t> code, std::string_view name) {
  size_t pos = 0;
  for (const auto& r : rows) {
    // Only rows a processor would take (at most 15 bytes): the decoder
    // follows a prefix run of any length.
    if (r.confident && RowLen(r) <= 15) {
      auto e = x86Extent(code, static_cast<int64_t>(pos), name == "x86_64");
      ASSERT_TRUE(e.instruction) << name << " at " << pos << ": " << r.bytes;
      ASSERT_EQ(static_cast<size_t>(e.length), RowLen(r)) << name << " at " << pos << ": " << r.bytes;
    }
    pos += RowLen(r);
  }
}

TEST(DisasmSweep, RandomInputsTileAndMatchFreshDecodes) {
  std::mt19937_64 rng(0x6b65656c6d6177ull);
  for (int iter = 0; iter < 600; iter++) {
    size_t n = rng() % 96;
    int64_t base = static_cast<int64_t>(rng());
    if (iter % 7 == 0) base = INT64_MAX - static_cast<int64_t>(rng() % 64);
    for (const char* name : kNames) {
      auto code = RandomCode(rng, n, std::string_view(name).starts_with("x86"));
      int64_t max = iter % 5 == 0 ? static_cast<int64_t>(rng() % 8) + 1 : 0;
      auto rows = Disassemble(code, base, name, max);
      CheckTiling(rows, code, base, name, max <= 0 ? 4096 : max);
      if (std::string_view(name).starts_with("x86")) ExpectExtentsAgree(rows, code, name);
      // Decoding carries nothing from one row to the next, except a Thumb
      // IT block to the rows it governs, and on x86 the loss of confidence
      // of a row inside an instruction the sweep stepped into.
      const auto governed = ThumbItGoverned(rows);
      size_t pos = 0;
      for (size_t i = 0; i < rows.size(); i++) {
        const auto& r = rows[i];
        auto rest = std::span<const uint8_t>(code).subspan(pos);
        auto fresh = Disassemble(rest, r.offset, name, 1);
        ASSERT_EQ(fresh.size(), 1u);
        if (std::string_view(name).starts_with("x86")) {
          ExpectSameRowOrLessConfident(fresh[0], r, name, pos);
        } else if (!(std::string_view(name) == "thumb" && governed[i])) {
          ASSERT_EQ(fresh[0], r) << name << " at " << pos;
        }
        pos += RowLen(r);
      }
    }
  }
}

TEST(DisasmSweep, PrefixRunsMatchFreshDecodes) {
  // Prefix-heavy inputs where the prefix state decides the outcome: 67
  // changes the ModRM length, 66/F2/F3 choose or refuse SSE forms, and a run
  // may end at the end of the input. Every row of the sweep must equal a
  // decode started afresh at its position.
  static const uint8_t kAlphabet[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x64, 0x66, 0x67, 0xF3,
                                      0x8B, 0x06, 0x46, 0x0F, 0x6F, 0x1E, 0xFA, 0x90, 0xA1, 0xE3,
                                      0x41, 0x05, 0x10, 0x00};
  std::mt19937_64 rng(99);
  for (int iter = 0; iter < 40000; iter++) {
    // Short inputs, so that runs often meet the end of the input.
    std::vector<uint8_t> code(rng() % 12);
    for (auto& b : code) b = kAlphabet[rng() % std::size(kAlphabet)];
    for (const char* name : {"x86", "x86_64"}) {
      auto rows = Disassemble(code, 0x4000, name, 0);
      CheckTiling(rows, code, 0x4000, name, 4096);
      ExpectExtentsAgree(rows, code, name);
      size_t pos = 0;
      for (const auto& r : rows) {
        auto fresh = Disassemble(std::span<const uint8_t>(code).subspan(pos), r.offset, name, 1);
        ExpectSameRowOrLessConfident(fresh.at(0), r, name, pos);
        pos += RowLen(r);
      }
    }
  }
}

TEST(DisasmSweep, EveryTwoByteX86Start) {
  // All 65,536 two-byte inputs, padded with random tails, in both modes.
  std::mt19937_64 rng(42);
  std::vector<uint8_t> code(16);
  for (int mode = 0; mode < 2; mode++) {
    const char* name = mode ? "x86_64" : "x86";
    for (uint32_t v = 0; v < 0x10000; v++) {
      code[0] = static_cast<uint8_t>(v >> 8);
      code[1] = static_cast<uint8_t>(v);
      for (size_t i = 2; i < code.size(); i++) code[i] = static_cast<uint8_t>(rng());
      size_t n = 2 + (v % 15);
      auto rows = Disassemble(std::span<const uint8_t>(code).first(n), 0, name, 0);
      CheckTiling(rows, std::span<const uint8_t>(code).first(n), 0, name, 4096);
      ExpectExtentsAgree(rows, std::span<const uint8_t>(code).first(n), name);
    }
  }
}

TEST(DisasmSweep, EveryThumbHalfwordAndWideWordSample) {
  std::vector<uint8_t> code(2);
  for (uint32_t h = 0; h < 0x10000; h++) {
    code[0] = static_cast<uint8_t>(h);
    code[1] = static_cast<uint8_t>(h >> 8);
    auto rows = Disassemble(code, 0, "thumb", 0);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_FALSE(rows[0].mnemonic.empty());
  }
  std::mt19937_64 rng(7);
  std::vector<uint8_t> words(4 * 4096);
  for (auto& b : words) b = static_cast<uint8_t>(rng());
  for (const char* name : {"arm", "aarch64", "mips", "mipsel"}) {
    auto rows = Disassemble(words, 0, name, 0);
    CheckTiling(rows, words, 0, name, 4096);
  }
}

}  // namespace
}  // namespace tq::keelmaw::disasm
