#pragma once
// Heuristic linear-sweep disassembler for x86 (32/64-bit), ARM32, Thumb-16,
// AArch64 and MIPS32. Pure functions over bytes: nothing here can fail, and
// every decoder reads through a bounded cursor, so no input can make it read
// outside the buffer.
//
// A confident row shows the instruction its bytes hold (name, registers,
// operand size, values, length); an encoding a decoder does not cover, or
// that is no instruction, gets an undecoded row ("db", ".word", ".hword")
// or confident false. Each row is decoded from its own bytes alone, except
// that a Thumb IT instruction makes the rows it governs conditional, a
// first halfword of a 32-bit Thumb-2 instruction takes its second halfword
// into the same (undecoded) row, and an x86 row that starts inside an
// instruction the decoder does not cover (the sweep resumes at the byte
// after its first one) is confident false.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tq::keelmaw::disasm {

// One display row: an instruction or an undecoded unit.
struct DisasmRow {
  int64_t offset = 0;      // base + position of the row's first byte
  std::string bytes;       // "55 48 89 e5"
  std::string mnemonic;    // "db", ".word" and ".hword" for undecoded units
  std::string operands;    // empty when the instruction has none
  bool confident = false;
  std::optional<std::string> note;  // raw rows only

  // The row as the page receives it; "note" is present only on raw rows.
  Json ToMap() const;

  bool operator==(const DisasmRow&) const = default;
};

// Disassembles code for the named architecture ("x86", "x86_64", "arm",
// "arm32", "t16", "thumb", "thumb16", "arm64", "aarch64", "mips", "mips32",
// "mipsbe", "mipsel", "mipsle"); any other name gives raw 16-byte rows.
// max <= 0 means 4096 rows.
std::vector<DisasmRow> Disassemble(std::span<const uint8_t> code, int64_t base, std::string_view arch, int64_t max);

// The rows as one JSON list of row maps.
Json RowsToJson(const std::vector<DisasmRow>& rows);

}  // namespace tq::keelmaw::disasm
