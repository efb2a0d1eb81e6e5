#include "keelmaw/disasm/disasm.hpp"

#include <algorithm>

#include "keelmaw/disasm/cursor.hpp"
#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/internal.hpp"

namespace tq::keelmaw::disasm {

Json DisasmRow::ToMap() const {
  // Keys in the order the page receives them (sorted).
  Json j = Json::object();
  j["bytes"] = bytes;
  j["confident"] = confident;
  j["mnemonic"] = mnemonic;
  if (note) j["note"] = *note;
  j["offset"] = offset;
  j["operands"] = operands;
  return j;
}

Json RowsToJson(const std::vector<DisasmRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(r.ToMap());
  return list;
}

std::string hexCommaList(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 5);
  for (size_t i = 0; i < b.size(); i++) {
    if (i != 0) s.push_back(',');
    s += "0x";
    appendHexPadded(s, b[i], 2);
  }
  return s;
}

namespace {

// Rows can never outnumber the input's bytes, so the reservation is bounded
// by the input even when the caller asks for a huge limit.
void reserveRows(std::vector<DisasmRow>& rows, size_t units, int64_t max) {
  rows.reserve(std::min<uint64_t>(units, static_cast<uint64_t>(max)));
}

DisasmRow tailRow(std::span<const uint8_t> code, int64_t base, size_t pos) {
  DisasmRow r;
  r.offset = addrAdd(base, static_cast<int64_t>(pos));
  r.bytes = byteText(code.subspan(pos, 1));
  r.mnemonic = "db";
  r.operands = hexFixed(code[pos], 2);
  r.confident = false;
  return r;
}

// One decoded row over the bytes it covers.
DisasmRow decodedRow(int64_t pc, std::span<const uint8_t> bytes, Decoded&& d) {
  DisasmRow r;
  r.offset = pc;
  r.bytes = byteText(bytes);
  r.mnemonic = std::move(d.mnemonic);
  r.operands = std::move(d.operands);
  r.confident = d.confident;
  return r;
}

// One "db" row per byte too few for a whole unit.
void appendTail(std::vector<DisasmRow>& rows, Cursor& cur, std::span<const uint8_t> code, int64_t base,
                uint64_t limit) {
  while (!cur.atEnd() && rows.size() < limit) {
    size_t p = cur.pos();
    cur.skip(1);
    rows.push_back(tailRow(code, base, p));
  }
}

// Shared loop of the fixed-width decoders: whole units first, then one "db"
// row per byte left over.
template <class ReadUnit, class DecodeUnit>
std::vector<DisasmRow> fixedLoop(std::span<const uint8_t> code, int64_t base, int64_t max, size_t unit,
                                 ReadUnit read, DecodeUnit decodeUnit) {
  std::vector<DisasmRow> rows;
  reserveRows(rows, code.size() / unit + unit, max);
  Cursor cur(code);
  const auto limit = static_cast<uint64_t>(max);
  while (cur.remaining() >= unit && rows.size() < limit) {
    size_t start = cur.pos();
    auto bytes = cur.peekSpan(unit);
    uint32_t word = 0;
    if (!read(cur, word)) break;
    int64_t pc = addrAdd(base, static_cast<int64_t>(start));
    rows.push_back(decodedRow(pc, bytes, decodeUnit(word, pc)));
  }
  appendTail(rows, cur, code, base, limit);
  return rows;
}

}  // namespace

std::vector<DisasmRow> diARM32(std::span<const uint8_t> code, int64_t base, int64_t max) {
  return fixedLoop(
      code, base, max, 4, [](Cursor& c, uint32_t& w) { return c.readU32(w, true); },
      [](uint32_t w, int64_t pc) { return decodeARM32(w, pc); });
}

// Thumb: 2-byte units, except that a first halfword of a 32-bit Thumb-2
// instruction takes the halfword after it into the same (undecoded) row. An
// IT instruction makes the up to four rows after it conditional.
std::vector<DisasmRow> diThumb16(std::span<const uint8_t> code, int64_t base, int64_t max) {
  std::vector<DisasmRow> rows;
  reserveRows(rows, code.size() / 2 + 2, max);
  Cursor cur(code);
  const auto limit = static_cast<uint64_t>(max);
  uint32_t itState = 0;  // condition in bits 7..4, remaining mask in 3..0
  bool itPredictable = true;
  while (cur.remaining() >= 2 && rows.size() < limit) {
    size_t start = cur.pos();
    uint16_t h = 0;
    cur.readU16LE(h);
    int64_t pc = addrAdd(base, static_cast<int64_t>(start));
    Decoded d;
    uint16_t h2 = 0;
    if (thumbIsWide(h) && cur.readU16LE(h2)) {
      d = Decoded{".hword", hexFixed(h, 4) + ", " + hexFixed(h2, 4), false};
    } else {
      d = decodeThumb16(h, pc);
      if ((itState & 0xF) != 0) thumbInIt(d, h, itState >> 4, (itState & 7) == 0, itPredictable);
    }
    if (thumbIsIt(h)) {
      // An IT inside a block still starts one, of unknown effect.
      itPredictable = (itState & 0xF) == 0 && thumbItPredictable(h);
      itState = h & 0xFF;
    } else if ((itState & 0xF) != 0) {
      itState = (itState & 7) == 0 ? 0 : (itState & 0xE0) | ((itState << 1) & 0x1F);
    }
    rows.push_back(decodedRow(pc, code.subspan(start, cur.pos() - start), std::move(d)));
  }
  appendTail(rows, cur, code, base, limit);
  return rows;
}

std::vector<DisasmRow> diAArch64(std::span<const uint8_t> code, int64_t base, int64_t max) {
  return fixedLoop(
      code, base, max, 4, [](Cursor& c, uint32_t& w) { return c.readU32(w, true); },
      [](uint32_t w, int64_t pc) { return decodeA64(w, pc); });
}

std::vector<DisasmRow> diMIPS32(std::span<const uint8_t> code, int64_t base, int64_t max, bool littleEndian) {
  return fixedLoop(
      code, base, max, 4, [littleEndian](Cursor& c, uint32_t& w) { return c.readU32(w, littleEndian); },
      [](uint32_t w, int64_t pc) { return decodeMIPS32(w, pc); });
}

std::vector<DisasmRow> diRaw(std::span<const uint8_t> code, int64_t base, std::string_view arch, int64_t max) {
  std::vector<DisasmRow> rows;
  reserveRows(rows, code.size() / 16 + 1, max);
  std::string note = std::string(arch) + " decode not implemented; raw bytes only";
  Cursor cur(code);
  while (!cur.atEnd() && rows.size() < static_cast<uint64_t>(max)) {
    size_t start = cur.pos();
    auto chunk = cur.peekSpan(16);
    cur.skip(chunk.size());
    DisasmRow r;
    r.offset = addrAdd(base, static_cast<int64_t>(start));
    r.bytes = byteText(chunk);
    r.mnemonic = "db";
    r.operands = hexCommaList(chunk);
    r.confident = false;
    r.note = note;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<DisasmRow> Disassemble(std::span<const uint8_t> code, int64_t base, std::string_view arch, int64_t max) {
  if (max <= 0) max = 4096;
  if (arch == "x86") return decodeX86(code, base, max, false);
  if (arch == "x86_64") return decodeX86(code, base, max, true);
  if (arch == "arm" || arch == "arm32") return diARM32(code, base, max);
  if (arch == "t16" || arch == "thumb" || arch == "thumb16") return diThumb16(code, base, max);
  if (arch == "arm64" || arch == "aarch64") return diAArch64(code, base, max);
  if (arch == "mips" || arch == "mips32" || arch == "mipsbe") return diMIPS32(code, base, max, false);
  if (arch == "mipsel" || arch == "mipsle") return diMIPS32(code, base, max, true);
  return diRaw(code, base, arch, max);
}

}  // namespace tq::keelmaw::disasm
