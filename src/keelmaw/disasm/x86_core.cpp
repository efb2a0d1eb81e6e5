// x86 decoder core: prefixes, REX, ModRM/SIB, memory operand text,
// immediates and the row loop.
#include <algorithm>
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/x86.hpp"

namespace tq::keelmaw::disasm {
namespace {

constexpr std::array<std::string_view, 16> kReg8Rex = {"al",  "cl",  "dl",   "bl",   "spl",  "bpl",  "sil",  "dil",
                                                       "r8b", "r9b", "r10b", "r11b", "r12b", "r13b", "r14b", "r15b"};
constexpr std::array<std::string_view, 8> kReg8 = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr std::array<std::string_view, 16> kReg16 = {"ax",  "cx",  "dx",   "bx",   "sp",   "bp",   "si",   "di",
                                                     "r8w", "r9w", "r10w", "r11w", "r12w", "r13w", "r14w", "r15w"};
constexpr std::array<std::string_view, 16> kReg32 = {"eax", "ecx", "edx",  "ebx",  "esp",  "ebp",  "esi",  "edi",
                                                     "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
constexpr std::array<std::string_view, 16> kReg64 = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                     "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
constexpr std::array<std::string_view, 16> kRegXmm = {"xmm0", "xmm1", "xmm2",  "xmm3",  "xmm4",  "xmm5",
                                                      "xmm6", "xmm7", "xmm8",  "xmm9",  "xmm10", "xmm11",
                                                      "xmm12", "xmm13", "xmm14", "xmm15"};
constexpr std::array<std::string_view, 8> kRegMm = {"mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7"};
constexpr std::array<std::string_view, 8> kMem16 = {"bx+si", "bx+di", "bp+si", "bp+di", "si", "di", "bp", "bx"};
constexpr std::array<std::string_view, 8> kSegRegs = {"es", "cs", "ss", "ds", "fs", "gs", "?", "?"};

Decoded fail() { return Decoded{"", "", false}; }

}  // namespace

std::string_view ptrSize(int size) {
  switch (size) {
    case 8:
      return "byte ptr";
    case 16:
      return "word ptr";
    case 64:
      return "qword ptr";
    case 128:
      return "xmmword ptr";
    case 48:  // a far pointer: 16-bit selector and 32-bit offset
      return "fword ptr";
    default:
      return "dword ptr";
  }
}

uint64_t addrMask(int addrSize) {
  if (addrSize == 16) return 0xFFFF;
  if (addrSize == 32) return 0xFFFFFFFF;
  return ~uint64_t{0};
}

std::string_view segReg(int n) { return kSegRegs[n & 7]; }
std::string_view mmReg(int n) { return kRegMm[n & 7]; }

std::string_view x86dec::regName(int size, int n) const {
  switch (size) {
    case 8:
      return rex ? kReg8Rex[n & 15] : kReg8[n & 7];
    case 16:
      return kReg16[n & 15];
    case 64:
      return kReg64[n & 15];
    case 128:
      return kRegXmm[n & 15];
    default:
      return kReg32[n & 15];
  }
}

std::string x86dec::segPart() const {
  if (segment.empty()) return {};
  std::string s(segment);
  s += ':';
  return s;
}

std::string x86dec::formatMem(std::string_view baseName, std::string_view indexName, int scale, bool hasDisp,
                              int64_t disp, bool rip, int size, bool withSizeWord) {
  std::string s;
  if (withSizeWord) {
    s += ptrSize(size);
    s += ' ';
  }
  if (!segment.empty()) {
    s += segment;
    s += ':';
  }
  s += '[';
  if (rip) {
    // Under 67 the address is computed at 32 bits.
    s += addrSize == 32 ? "eip" : "rip";
    appendSignHex(s, disp);
    ripRelative = true;
    ripDisp = disp;
  } else {
    s += baseName;
    if (!indexName.empty()) {
      if (!baseName.empty()) s += '+';
      s += indexName;
      if (scale != 1) {
        s += '*';
        appendDec(s, scale);
      }
    }
    if (hasDisp) {
      if (baseName.empty() && indexName.empty()) {
        s += "0x";
        appendHex(s, static_cast<uint64_t>(disp) & addrMask(addrSize));
      } else {
        appendSignHex(s, disp);
      }
    }
  }
  s += ']';
  return s;
}

std::string x86dec::mem32(int mod, int rm, int size, bool withSizeWord) {
  std::string_view baseName, indexName;
  int scale = 1;
  bool disp32 = false, rip = false;
  if (rm == 4) {
    uint8_t sib = u8();
    scale = 1 << (sib >> 6);
    int idx = (sib >> 3) & 7;
    if (!(idx == 4 && !rexX)) indexName = regName(addrSize, idx + (rexX ? 8 : 0));
    int b = sib & 7;
    if (b == 5 && mod == 0) {
      disp32 = true;
    } else {
      baseName = regName(addrSize, b + (rexB ? 8 : 0));
    }
  } else if (rm == 5 && mod == 0) {
    disp32 = true;
    rip = mode64;
  } else {
    baseName = regName(addrSize, rm + (rexB ? 8 : 0));
  }
  bool hasDisp = false;
  int64_t disp = 0;
  if (mod == 1) {
    hasDisp = true;
    disp = static_cast<int8_t>(u8());
  } else if (mod == 2 || disp32) {
    hasDisp = true;
    disp = static_cast<int32_t>(u32());
  }
  return formatMem(baseName, indexName, scale, hasDisp, disp, rip, size, withSizeWord);
}

std::string x86dec::mem16(int mod, int rm, int size, bool withSizeWord) {
  std::string_view baseName = kMem16[rm & 7];
  bool hasDisp = false;
  int64_t disp = 0;
  if (mod == 0 && rm == 6) {
    baseName = {};
    hasDisp = true;
    disp = static_cast<int16_t>(u16());
  } else if (mod == 1) {
    hasDisp = true;
    disp = static_cast<int8_t>(u8());
  } else if (mod == 2) {
    hasDisp = true;
    disp = static_cast<int16_t>(u16());
  }
  return formatMem(baseName, {}, 1, hasDisp, disp, false, size, withSizeWord);
}

x86dec::ModRM x86dec::modrmEx(int size, bool withSizeWord) {
  uint8_t m = u8();
  int mod = m >> 6, rm = m & 7;
  ModRM r;
  r.reg = ((m >> 3) & 7) + (rexR ? 8 : 0);
  if (mod == 3) {
    r.rm = regName(size, rm + (rexB ? 8 : 0));
  } else if (addrSize == 16) {
    r.rm = mem16(mod, rm, size, withSizeWord);
  } else {
    r.rm = mem32(mod, rm, size, withSizeWord);
  }
  return r;
}

std::string x86dec::immB() { return hexU(u8()); }

std::string x86dec::immBs(int width) {
  int64_t v = static_cast<int8_t>(u8());
  uint64_t u = static_cast<uint64_t>(v);
  if (width < 64) u &= (uint64_t{1} << width) - 1;
  return hexU(u);
}

std::string x86dec::immZ() {
  if (opSize == 16) return hexU(u16());
  // Under REX.W the four bytes are sign-extended to the 64-bit operand.
  if (opSize == 64) return hexU(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32()))));
  return hexU(u32());
}

std::string x86dec::immW() { return hexU(u16()); }

std::string x86dec::rel8() {
  int64_t d = static_cast<int8_t>(u8());
  return hexSigned(addrAdd(addrAdd(base, pos), d));
}

std::string x86dec::rel16() {
  // The instruction pointer wraps at 16 bits.
  int64_t d = static_cast<int16_t>(u16());
  return hexSigned(addrAdd(addrAdd(base, pos), d) & 0xFFFF);
}

std::string x86dec::rel32() {
  int64_t d = static_cast<int32_t>(u32());
  return hexSigned(addrAdd(addrAdd(base, pos), d));
}

std::string x86dec::moffs() {
  uint64_t a = addrSize == 16 ? u16() : addrSize == 32 ? u32() : u64();
  std::string s = segPart();
  s += "[0x";
  appendHex(s, a);
  s += ']';
  return s;
}

int x86dec::stackSize() const {
  // In 64-bit mode only a 66 prefix without REX.W makes a 16-bit push or pop.
  if (mode64) return opSize == 16 ? 16 : 64;
  return opSize;
}

std::string_view x86dec::accReg() const {
  if (opSize == 16) return "ax";
  if (opSize == 64) return "rax";
  return "eax";
}

std::string_view x86dec::ioAccReg() const { return opSize == 16 ? "ax" : "eax"; }

x86dec::ModRM x86dec::modrmMM(int memSize) {
  if ((peek() >> 6) == 3) {
    uint8_t m = u8();
    return ModRM{((m >> 3) & 7) + (rexR ? 8 : 0), std::string(mmReg(m & 7))};
  }
  return modrmEx(memSize, true);
}

std::string_view x86dec::repPfx() const {
  if (repeat == "rep") return "rep ";
  if (repeat == "repne") return "repne ";
  return {};
}

std::string_view x86dec::sizeSuffix() const {
  if (opSize == 16) return "w";
  if (opSize == 64) return "q";
  return "d";
}

Decoded x86dec::decode() {
  opSize = 32;
  addrSize = mode64 ? 64 : 32;
  for (;;) {
    if (pos >= size()) {
      prefixEnd = pos;
      return fail();
    }
    uint8_t b = code[static_cast<size_t>(pos)];
    switch (b) {
      case 0x26:
      case 0x2E:
      case 0x36:
      case 0x3E:
      case 0x64:
      case 0x65:
        // In 64-bit mode es, cs, ss and ds overrides are ignored, so they
        // never displace an fs or gs one.
        if (!(mode64 && b != 0x64 && b != 0x65 && (segment == "fs" || segment == "gs")))
          segment = b == 0x26 ? "es" : b == 0x2E ? "cs" : b == 0x36 ? "ss" : b == 0x3E ? "ds" : b == 0x64 ? "fs" : "gs";
        lastSeg = pos;
        break;
      case 0x66:
        opSizePrefix = true;
        opSize = 16;
        last66 = pos;
        break;
      case 0x67:
        addrSize = mode64 ? 32 : 16;
        last67 = pos;
        break;
      case 0xF0:
        lock = true;
        lastLock = pos;
        break;
      case 0xF2:
      case 0xF3:
        repeat = b == 0xF2 ? "repne" : "rep";
        lastRep = pos;
        break;
      default:
        goto prefixesDone;
    }
    pos++;
  }
prefixesDone:
  prefixEnd = pos;
  if (mode64) {
    uint8_t b = code[static_cast<size_t>(pos)];
    if (b >= 0x40 && b <= 0x4F) {
      rex = true;
      rexW = b & 8;
      rexR = b & 4;
      rexX = b & 2;
      rexB = b & 1;
      pos++;
    }
  }
  if (rexW) opSize = 64;
  uint8_t op = u8();
  if (truncated) return fail();
  Decoded d = op == 0x0F ? decode0F() : decode1(op);
  // A lock prefix belongs to the row it changes; dropping it would show a
  // different instruction than the bytes hold.
  if (lock && !d.mnemonic.empty() && d.mnemonic != "fpu") d.mnemonic.insert(0, "lock ");
  return d;
}

namespace {

// What an attempt that failed inside a run of legacy prefixes saw. A later
// attempt that starts inside the same run sees the same prefix state exactly
// when, for every prefix class, it still contains (or still lacks) the
// class's last occurrence; such an attempt must fail the same way, so it is
// answered without decoding. This keeps long prefix runs linear.
struct PrefixRunMemo {
  bool valid = false;
  int64_t runEnd = 0;
  int64_t last66 = -1, last67 = -1, lastSeg = -1, lastRep = -1, lastLock = -1;
  uint8_t key = 0;  // which classes the failed attempt contained

  static uint8_t keyAt(int64_t p, int64_t l66, int64_t l67, int64_t ls, int64_t lr, int64_t ll) {
    return static_cast<uint8_t>((l66 >= p) | (l67 >= p) << 1 | (ls >= p) << 2 | (lr >= p) << 3 | (ll >= p) << 4);
  }
  bool sameOutcome(int64_t p) const {
    return valid && p < runEnd && keyAt(p, last66, last67, lastSeg, lastRep, lastLock) == key;
  }
  void record(int64_t start, const x86dec& d) {
    valid = true;
    runEnd = d.prefixEnd;
    last66 = d.last66;
    last67 = d.last67;
    lastSeg = d.lastSeg;
    lastRep = d.lastRep;
    lastLock = d.lastLock;
    key = keyAt(start, last66, last67, lastSeg, lastRep, lastLock);
  }
};

}  // namespace

std::vector<DisasmRow> decodeX86(std::span<const uint8_t> code, int64_t base, int64_t max, bool mode64) {
  std::vector<DisasmRow> rows;
  const auto n = static_cast<int64_t>(code.size());
  const auto limit = static_cast<uint64_t>(max);
  rows.reserve(std::min<uint64_t>(static_cast<uint64_t>(n) / 3 + 1, limit));
  PrefixRunMemo memo;
  // After an instruction the decoder does not cover but whose length is
  // known, the sweep resumes at its next byte and is out of step with the
  // instruction stream. Until a row starts on a real boundary again,
  // `boundary` is the next position where an instruction starts (bytes that
  // are no instruction count by their undefined opcode, a byte the extent
  // cannot measure as one byte); rows that start before it lie inside an
  // instruction and are never confident.
  int64_t boundary = -1;
  int64_t pos = 0;
  while (pos < n && rows.size() < limit) {
    DisasmRow r;
    r.offset = addrAdd(base, pos);
    Decoded res;
    bool ok = false;
    int64_t len = 1;
    if (!memo.sameOutcome(pos)) {
      x86dec d;
      d.code = code;
      d.pos = pos;
      d.base = base;
      d.mode64 = mode64;
      res = d.decode();
      ok = !res.mnemonic.empty() && !d.truncated;
      if (ok) {
        len = d.pos - pos;
        if (len < 1) len = 1;
        if (d.ripRelative) {
          res.operands += " ; ";
          int64_t target = addrAdd(addrAdd(addrAdd(base, pos), len), d.ripDisp);
          if (d.addrSize == 32) target = static_cast<int64_t>(static_cast<uint64_t>(target) & 0xFFFFFFFF);
          appendHexSigned(res.operands, target);
        }
      } else {
        memo.record(pos, d);
      }
    }
    const bool inside = boundary > pos;
    if (!inside && !(ok && res.confident)) {
      // An undecoded instruction of known extent, or a doubtful row whose
      // length is not the extent of its bytes.
      if (int whole = std::max(1, x86Extent(code, pos, mode64).length); whole != len) boundary = pos + whole;
    }
    auto span = code.subspan(static_cast<size_t>(pos), static_cast<size_t>(len));
    r.bytes = byteText(span);
    if (ok) {
      r.mnemonic = std::move(res.mnemonic);
      r.operands = std::move(res.operands);
      r.confident = res.confident && !inside;
    } else {
      r.mnemonic = "db";
      r.operands = hexFixed(code[static_cast<size_t>(pos)], 2);
      r.confident = false;
    }
    rows.push_back(std::move(r));
    pos += len;
    // A row that ran past the boundary puts the next one inside the
    // instruction there: walk the stream until it is at or past the sweep.
    while (boundary >= 0 && boundary < pos) boundary += std::max(1, x86Extent(code, boundary, mode64).length);
    if (boundary == pos) boundary = -1;
  }
  return rows;
}

}  // namespace tq::keelmaw::disasm
