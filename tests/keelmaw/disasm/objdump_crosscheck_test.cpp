// Agreement with binutils on real compiler output. The fixtures are built at
// test time from the sources in data/crosscheck (build.sh); binutils gives the
// instruction boundaries, and at each boundary our first row must have the
// same length (x86) and, where we decode it, the same mnemonic after the
// normalisation below. The aliases list the forms where our fixed text
// deliberately differs from binutils'.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "keelmaw/disasm/disasm.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
namespace fs = std::filesystem;
using testing::RowLen;
using testing::RowText;

struct TheirInsn {
  int64_t offset = 0;
  int64_t length = 0;
  std::vector<std::string> prefixes;  // x86 prefix words binutils prints
  std::string mnemonic;
  std::string operands;
  std::string text;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const std::set<std::string> kX86PrefixWords = {"rep",   "repz", "repe",  "repnz", "repne", "lock",   "data16",
                                               "data32", "addr16", "addr32", "cs",  "ds",    "es",     "ss",
                                               "fs",    "gs",    "bnd",   "notrack"};

std::vector<TheirInsn> ParseListing(const std::string& path, size_t codeSize, const std::string& arch) {
  const bool x86 = arch.starts_with("x86");
  // Each architecture's comment marker; x86's "#" comments go with the operands.
  std::vector<std::string> cuts = {"<"};
  if (arch == "arm" || arch == "thumb") cuts = {" @", "\t@"};
  if (arch == "aarch64") cuts = {" //", "\t//"};
  if (arch.starts_with("mips")) cuts = {" #", "\t#"};
  std::ifstream in(path);
  std::vector<TheirInsn> out;
  std::string line;
  while (std::getline(in, line)) {
    // "   1c:\t8c 85 00 00 \tlw\ta1,0(a0)"
    auto colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string addr = line.substr(0, colon);
    size_t first = addr.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    addr = addr.substr(first);
    if (addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    auto tab2 = line.find('\t', colon + 2);
    if (tab2 == std::string::npos) continue;  // continuation of long bytes
    std::string text = line.substr(tab2 + 1);
    for (const auto& cut : cuts) {
      auto p = text.find(cut);
      if (p != std::string::npos) text = text.substr(0, p);
    }
    TheirInsn t;
    t.offset = std::stoll(addr, nullptr, 16);
    t.text = text;
    std::istringstream words(text);
    std::string w;
    while (words >> w) {
      w = Lower(w);
      if (t.mnemonic.empty() && x86 && (kX86PrefixWords.count(w) || w.starts_with("rex"))) {
        t.prefixes.push_back(w);
        continue;
      }
      if (t.mnemonic.empty()) {
        t.mnemonic = w;
      } else {
        if (!t.operands.empty()) t.operands += ' ';
        t.operands += w;
      }
    }
    // A lone prefix that binutils shows as its own line.
    if (t.mnemonic.empty() && !t.prefixes.empty()) t.mnemonic = t.prefixes.back();
    out.push_back(std::move(t));
  }
  for (size_t i = 0; i < out.size(); i++) {
    int64_t next = i + 1 < out.size() ? out[i + 1].offset : static_cast<int64_t>(codeSize);
    out[i].length = next - out[i].offset;
  }
  return out;
}

// ---- per-architecture normalisation ----

const char* const kArmConds[] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};

// Our "sub.eqs" in binutils' unified syntax: base, then "s", then the condition.
struct ArmParts {
  std::string base, cond;
  bool s = false;
};
ArmParts SplitOurArm(const std::string& m) {
  ArmParts p;
  auto dot = m.find('.');
  if (dot == std::string::npos) {
    p.base = m;
    return p;
  }
  p.base = m.substr(0, dot);
  p.cond = m.substr(dot + 1, 2);
  p.s = m.size() > dot + 3 && m[dot + 3] == 's';
  return p;
}
std::string Ual(const std::string& base, bool s, const std::string& cond) { return base + (s ? "s" : "") + cond; }

// Where a Thumb or ARM mnemonic carries binutils' width qualifier.
std::string StripWidth(std::string m) {
  if (m.ends_with(".n") || m.ends_with(".w")) m.resize(m.size() - 2);
  return m;
}

std::string OurX86(const DisasmRow& r, std::string* repClass, bool* locked) {
  std::string m = r.mnemonic;
  if (m.starts_with("lock ")) {
    *locked = true;
    m = m.substr(5);
  }
  for (const char* p : {"rep ", "repne "}) {
    if (m.starts_with(p)) {
      *repClass = std::string(p, std::strlen(p) - 1);
      m = m.substr(std::strlen(p));
    }
  }
  if (r.operands.empty()) {
    for (const char* s : {"movs", "cmps", "stos", "lods", "scas"}) {
      if (m.size() == 5 && m.starts_with(s)) return s;
    }
  }
  return m;
}

// binutils' name -> the names we print for the same encoding.
using AliasTable = std::multimap<std::string, std::string>;

const AliasTable kX86Aliases = {
    {"sal", "shl"},             // /6 of the shift group prints as shl
    {"movabs", "mov"},          // 64-bit moffs moves keep the plain name
    {"xchg", "nop"},            // 66 90
    {"pushfq", "pushf"},        {"pushfd", "pushf"},        {"pushfw", "pushf"},
    {"popfq", "popf"},          {"popfd", "popf"},          {"popfw", "popf"},
    {"iretd", "iret"},          {"iretq", "iret"},          {"iretw", "iret"},
    {"lret", "retf"},           {"call", "callf"},          {"jmp", "jmpf"},
    {"xlatb", "xlat"},          {"icebp", "int1"},          {"jcxz", "jrcxz"},
    {"prefetchnta", "nop"},     {"prefetcht0", "nop"},      {"prefetcht1", "nop"},
    {"prefetcht2", "nop"},      {"rdsspd", "nop"},          {"rdsspq", "nop"},
    // 0F 2C / 0F 2D print one name for every conversion.
    {"cvttsd2si", "cvt"},       {"cvtsd2si", "cvt"},        {"cvttss2si", "cvt"},
    {"cvtss2si", "cvt"},        {"cvtps2pi", "cvt"},        {"cvttps2pi", "cvt"},
    {"cvtpd2pi", "cvt"},        {"cvttpd2pi", "cvt"},
    // The SSE names chosen by prefix only.
    {"movhlps", "movlps"},      {"movlhps", "movhps"},      {"movsldup", "movlps"},
    {"movddup", "movlps"},      {"movshdup", "movhps"},     {"cvtpi2ps", "cvtsi2ps"},
    {"cvtpi2pd", "cvtsi2pd"},   {"movq2dq", "movq"},        {"movdq2q", "movq"},
};

const AliasTable kArmAliases = {
    // Shifts are data-processing moves.
    {"lsl", "mov"}, {"lsr", "mov"}, {"asr", "mov"}, {"ror", "mov"}, {"rrx", "mov"},
    // Single-register push/pop are pre/post-indexed str/ldr.
    {"push", "str"}, {"pop", "ldr"},
    // mov r0, r0 and the hint-space nop print in data-processing form.
    {"nop", "mov"},
};

const AliasTable kThumbAliases = {
    {"negs", "rsbs"},
    {"udf", "b"},  // condition 14 prints as a plain branch
};

const AliasTable kA64Aliases = {
    {"mov", "add"}, {"mov", "movz"}, {"mov", "movn"}, {"mov", "orr"},
    {"ldrb", "ldr"}, {"ldrh", "ldr"}, {"strb", "str"}, {"strh", "str"},   // one name for all sizes
    {"paciasp", "hint"}, {"autiasp", "hint"}, {"pacibsp", "hint"}, {"autibsp", "hint"},
    {"bti", "hint"}, {"xpaclri", "hint"}, {"esb", "hint"}, {"csdb", "hint"}, {"psb", "hint"},
};

const AliasTable kMipsAliases = {
    {"sll", "nop"},     // the zero word
    {"negu", "subu"},   {"neg", "sub"},  // subtraction from $zero keeps its own name
    {"ror", "srl"},     {"rorv", "srlv"},  // the R2 rotate bit inside funct 2 is not looked at
    {"jr.hb", "jr"},
    {"jalr.hb", "jalr"},
};

bool Aliased(const AliasTable& t, const std::string& theirs, const std::string& ours) {
  auto [b, e] = t.equal_range(theirs);
  for (auto it = b; it != e; ++it)
    if (it->second == ours) return true;
  return false;
}

// ---- operands ----
//
// Both texts become token lists: numbers (any base, any sign) as values, the
// rest as lower-case words and punctuation without blanks. Ours may print an
// immediate sign-extended to 64 bits where binutils prints it at the operand
// width; any other difference of value is a wrong operand.
struct OpTok {
  bool num = false;
  uint64_t value = 0;
  std::string text;
  bool operator==(const OpTok&) const = default;
};

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

std::vector<OpTok> Tokens(std::string t, const std::string& arch, bool theirs) {
  t = Lower(t);
  const bool x86 = arch.starts_with("x86");
  for (const char* cut : {" ;", "<", x86 ? "#" : "\x01"}) {
    auto p = t.find(cut);
    if (p != std::string::npos) t = t.substr(0, p);
  }
  std::string c;
  for (char ch : t)
    if (ch != '$') c += std::isspace(static_cast<unsigned char>(ch)) ? ' ' : ch;
  auto replaceAll = [&](const std::string& a, const std::string& b) {
    for (size_t p = 0; (p = c.find(a, p)) != std::string::npos; p += b.size()) c.replace(p, a.size(), b);
  };
  if (x86) {
    for (const char* none : {"+eiz*1", "+eiz*2", "+eiz*4", "+eiz*8", "+riz*1", "+riz*2", "+riz*4", "+riz*8"})
      replaceAll(none, "");
    replaceAll("*1]", "]");
    replaceAll("*1+", "+");
    replaceAll("*1-", "-");
    if (theirs) replaceAll("ds:0x", "0x");
  }
  std::vector<OpTok> out;
  size_t i = 0;
  while (i < c.size()) {
    if (c[i] == ' ') {
      i++;
      continue;
    }
    const bool startsNum = std::isdigit(static_cast<unsigned char>(c[i])) && (i == 0 || !WordChar(c[i - 1]));
    const bool signedNum = (c[i] == '-' || c[i] == '#') && i + 1 < c.size() &&
                           (std::isdigit(static_cast<unsigned char>(c[i + 1])) ||
                            (c[i] == '#' && c[i + 1] == '-'));
    if (startsNum || signedNum) {
      bool neg = false;
      if (c[i] == '#') i++;
      if (c[i] == '-') {
        // A minus after a register is an operator: keep it as punctuation.
        if (!out.empty() && !out.back().num && out.back().text != "," && out.back().text != "[" &&
            out.back().text != "#" && out.back().text != "(") {
          out.push_back({false, 0, "+"});
        }
        neg = true;
        i++;
      }
      size_t j = i;
      int base = 10;
      if (c.compare(j, 2, "0x") == 0) {
        base = 16;
        j += 2;
      }
      size_t k = j;
      while (k < c.size() && std::isxdigit(static_cast<unsigned char>(c[k])) && (base == 16 || std::isdigit(static_cast<unsigned char>(c[k])))) k++;
      uint64_t v = std::stoull(c.substr(j, k - j), nullptr, base);
      out.push_back({true, neg ? uint64_t(0) - v : v, ""});
      i = k;
      continue;
    }
    if (c[i] == '[' && i + 1 < c.size()) {
      // A bare address in brackets reads as the address alone.
      size_t close = c.find(']', i);
      if (close != std::string::npos && c.compare(i + 1, 2, "0x") == 0 &&
          c.find_first_not_of("0123456789abcdefx", i + 1) == close) {
        out.push_back({true, std::stoull(c.substr(i + 3, close - i - 3), nullptr, 16), ""});
        i = close + 1;
        continue;
      }
    }
    if (WordChar(c[i])) {
      size_t k = i;
      while (k < c.size() && WordChar(c[k])) k++;
      std::string w = c.substr(i, k - i);
      if (arch == "arm" || arch == "thumb") {
        static const std::map<std::string, std::string> kArmRegAlias = {
            {"sb", "r9"}, {"sl", "r10"}, {"fp", "r11"}, {"ip", "r12"}};
        if (auto it = kArmRegAlias.find(w); it != kArmRegAlias.end()) w = it->second;
      }
      if ((arch == "mips" || arch == "mipsel") && w == "s8") w = "fp";
      out.push_back({false, 0, w});
      i = k;
      continue;
    }
    out.push_back({false, 0, std::string(1, c[i])});
    i++;
  }
  // Register ranges in lists ({r4-r7}) as the registers one by one.
  if (arch == "arm" || arch == "thumb") {
    std::vector<OpTok> expanded;
    for (size_t n = 0; n < out.size(); ++n) {
      if (n + 2 < out.size() && !out[n].num && out[n + 1].text == "-" && !out[n + 2].num) {
        auto idx = [](const std::string& r) -> int {
          static const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
          for (int q = 0; q < 16; ++q)
            if (r == names[q]) return q;
          return -1;
        };
        int a = idx(out[n].text), b = idx(out[n + 2].text);
        if (a >= 0 && b > a) {
          static const char* names[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                                        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
          for (int q = a; q <= b; ++q) {
            if (q > a) expanded.push_back({false, 0, ","});
            expanded.push_back({false, 0, names[q]});
          }
          n += 2;
          continue;
        }
      }
      expanded.push_back(out[n]);
    }
    out = std::move(expanded);
  }
  return out;
}

bool SameValue(uint64_t ours, uint64_t theirs) {
  if (ours == theirs) return true;
  // binutils writes some 32-bit ARM immediates as signed decimals.
  if (ours <= 0xFFFFFFFFu && (ours >> 31) && theirs == (ours | ~uint64_t{0xFFFFFFFF})) return true;
  for (int bits : {8, 16, 32}) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    if (theirs > mask) continue;
    const uint64_t sign = uint64_t{1} << (bits - 1);
    if ((theirs & sign) && ours == (theirs | ~mask)) return true;
  }
  return false;
}

// An empty reason when the operands agree.
std::string CompareOps(const std::string& ours, const std::string& theirs, const std::string& arch,
                       bool prefixOnly = false) {
  auto a = Tokens(ours, arch, false), b = Tokens(theirs, arch, true);
  if (prefixOnly && a.size() > b.size()) a.resize(b.size());
  if (a.size() != b.size()) return "operands differ";
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].num != b[i].num) return "operands differ";
    if (a[i].num ? !SameValue(a[i].value, b[i].value) : a[i].text != b[i].text) return "operands differ";
  }
  return {};
}

// Aliases whose operands still line up: ours equal to binutils', or binutils'
// being the leading part of ours (mov x29, sp for add x29, sp, #0x0).
const std::set<std::pair<std::string, std::string>> kSameOperandAliases = {
    {"ldrb", "ldr"}, {"ldrh", "ldr"}, {"strb", "str"}, {"strh", "str"}, {"sal", "shl"},
    {"pushfq", "pushf"}, {"popfq", "popf"}, {"pushfd", "pushf"}, {"popfd", "popf"}};
const std::set<std::pair<std::string, std::string>> kPrefixOperandAliases = {{"mov", "add"}, {"mov", "movz"}};

const std::set<std::string> kX86MustDecode = {
    "add", "or", "adc", "sbb", "and", "sub", "xor", "cmp", "test", "mov", "lea", "push", "pop", "call", "jmp", "ret",
    "leave", "jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja", "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg",
    "cmovo", "cmovno", "cmovb", "cmovae", "cmove", "cmovne", "cmovbe", "cmova", "cmovs", "cmovns", "cmovp", "cmovnp",
    "cmovl", "cmovge", "cmovle", "cmovg", "seto", "setno", "setb", "setae", "sete", "setne", "setbe", "seta", "sets",
    "setns", "setp", "setnp", "setl", "setge", "setle", "setg", "movzx", "movsx", "movsxd", "imul", "mul", "div",
    "idiv", "neg", "not", "inc", "dec", "shl", "shr", "sar", "rol", "ror", "nop", "xchg", "cdqe", "cdq", "cqo",
    "cwde", "cbw", "cwd", "bt", "bts", "btr", "btc", "bsf", "bsr", "tzcnt", "lzcnt", "bswap", "xadd", "cmpxchg",
    "shld", "shrd", "hlt", "int3", "ud2", "syscall", "endbr64", "endbr32", "movs", "stos", "lods", "cmps", "scas",
    "movaps", "movapd", "movups", "movupd", "movss", "movsd", "addsd", "addss", "subsd", "subss", "mulsd", "mulss",
    "divsd", "divss", "sqrtsd", "sqrtss", "ucomisd", "ucomiss", "comisd", "comiss", "xorps", "xorpd", "andps",
    "andpd", "pxor", "cvtsi2sd", "cvtsi2ss", "cvttsd2si", "cvttss2si", "maxsd", "maxss", "minsd", "minss",
    "unpcklps", "unpcklpd", "movdqa", "movdqu", "paddd", "paddb", "pcmpeqb", "pcmpeqd", "movd", "movq"};

const std::set<std::string> kThumbMustDecode = {"bx",  "blx", "svc", "push", "pop", "b",   "beq", "bne",
                                                "bcs", "bcc", "bmi", "bpl", "bvs",  "bvc", "bhi", "bls",
                                                "bge", "blt", "bgt", "ble"};

const std::set<std::string> kA64MustDecode = {
    "ret",  "br",   "blr",  "b",    "bl",   "cbz",  "cbnz", "movk", "adrp", "adr",  "svc",  "brk",
    "nop",  "b.eq", "b.ne", "b.cs", "b.cc", "b.mi", "b.pl", "b.vs", "b.vc", "b.hi", "b.ls", "b.ge",
    "b.lt", "b.gt", "b.le", "b.al", "b.hs", "b.lo"};

const std::set<std::string> kMipsMustDecode = {"lui",  "lw",  "sw",  "lb",   "sb",   "lh",  "sh",  "addiu",
                                               "addi", "slti", "andi", "ori", "xori", "addu", "subu", "add",
                                               "sub",  "and",  "or",   "xor", "nor",  "slt",  "sll", "srl",
                                               "sra",  "jr",   "jalr", "j",   "jal",  "beq",  "bne", "syscall"};

// ARM32: binutils' mnemonics whose encodings we always decode.
std::set<std::string> ArmCovered() {
  std::set<std::string> s = {"push", "pop", "nop"};
  const char* dataProc[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                            "orr", "mov", "bic", "mvn", "lsl", "lsr", "asr", "ror", "rrx"};
  const char* noS[] = {"tst", "teq", "cmp", "cmn", "b", "bl", "bx", "svc", "ldr", "str", "ldrb", "strb"};
  std::vector<std::string> conds = {""};
  for (const char* c : kArmConds) conds.push_back(c);
  for (const auto& c : conds) {
    for (const char* b : dataProc) {
      s.insert(Ual(b, false, c));
      s.insert(Ual(b, true, c));
    }
    for (const char* b : noS) s.insert(Ual(b, false, c));
  }
  return s;
}

struct Stats {
  int total = 0, compared = 0, decoded = 0, operands = 0;
  int boundaries = 0, sweepHits = 0;  // x86: binutils boundaries our own sweep lands on
};

struct Checker {
  std::vector<std::string> failures;
  std::map<std::string, Stats> stats;

  void Fail(const std::string& fixture, const TheirInsn& t, const DisasmRow& r, const std::string& why) {
    std::ostringstream o;
    o << fixture << " +0x" << std::hex << t.offset << " [" << r.bytes << "]: binutils \"" << t.text << "\" ours \""
      << RowText(r) << "\": " << why;
    failures.push_back(o.str());
  }

  void Run(const std::string& fixture, const std::string& arch, std::span<const uint8_t> code,
           const std::vector<TheirInsn>& theirs) {
    static const std::set<std::string> armCovered = ArmCovered();
    Stats& st = stats[arch];
    if (arch.starts_with("x86")) {
      std::set<int64_t> ours;
      for (const auto& r : Disassemble(code, 0, arch, int64_t{1} << 40)) ours.insert(r.offset);
      for (const auto& t : theirs) {
        st.boundaries++;
        st.sweepHits += ours.count(t.offset) ? 1 : 0;
      }
    }
    for (const auto& t : theirs) {
      if (t.offset < 0 || t.length <= 0 || static_cast<size_t>(t.offset) >= code.size()) continue;
      st.total++;
      const std::string m = StripWidth(t.mnemonic);
      if (m.empty() || m == "(bad)" || m.starts_with("rex") || m.starts_with(".") || m.starts_with("<")) continue;
      auto rows = Disassemble(code.subspan(static_cast<size_t>(t.offset)), t.offset, arch, 1);
      if (rows.size() != 1) {
        failures.push_back(fixture + ": no row");
        continue;
      }
      const DisasmRow& r = rows[0];
      const bool undecoded = r.mnemonic == "db" || r.mnemonic == ".word" || r.mnemonic == ".hword";
      if (arch == "x86" || arch == "x86_64") {
        CheckX86(fixture, arch, t, m, r, undecoded, st);
      } else if (arch == "arm") {
        if (!armCovered.count(m)) continue;
        st.compared++;
        auto p = SplitOurArm(r.mnemonic);
        if (p.cond == "nv") continue;  // the unconditional space decodes differently
        if (undecoded) {
          Fail(fixture, t, r, "not decoded");
          continue;
        }
        st.decoded++;
        bool same = Ual(p.base, p.s, p.cond) == m;
        bool agree = same;
        for (const auto& [their, our] : kArmAliases)
          if (our == p.base && Ual(their, p.s, p.cond) == m) agree = true;
        if (!agree) Fail(fixture, t, r, "mnemonic differs");
        else if (same) CheckOps(fixture, arch, t, m, m, r);
      } else {
        CheckFixed(fixture, arch, t, m, r, undecoded, st);
      }
    }
  }

  // Operands are compared where the two names agree, or where an alias keeps
  // the operands in line; other aliases print a different operand form.
  void CheckOps(const std::string& fixture, const std::string& arch, const TheirInsn& t, const std::string& theirs,
                const std::string& ours, const DisasmRow& r) {
    std::string why;
    std::string mine = r.operands;
    // binutils shows the hint number of the ARM nop.
    if (arch == "arm" && theirs == "nop") return;
    // jalr names the link register even when it is the default one.
    if (arch.starts_with("mips") && theirs == "jalr" && mine.starts_with("$ra, ")) mine = mine.substr(5);
    if (arch.starts_with("x86")) {
      // binutils shows a segment override as a prefix word, we inside the operand.
      for (const auto& p : t.prefixes) {
        if (p.size() != 2 || p.back() != 's') continue;
        for (size_t at; (at = mine.find(p + ":")) != std::string::npos;) mine.erase(at, 3);
      }
      // A move to or from a segment register names the 16-bit register, binutils
      // the 32-bit one for register forms; the same transfer.
      if (theirs == "mov" && (mine.find("s, ") == 1 || mine.ends_with("s")) && mine.size() <= 7) return;
      // The exchange is symmetric: binutils may list the operands the other way round.
      if (theirs == "xchg") {
        auto comma = mine.find(", ");
        if (comma != std::string::npos && !CompareOps(mine, t.operands, arch).empty())
          mine = mine.substr(comma + 2) + ", " + mine.substr(0, comma);
      }
    }
    if (theirs == ours || kSameOperandAliases.count({theirs, ours})) {
      why = CompareOps(mine, t.operands, arch);
    } else if (kPrefixOperandAliases.count({theirs, ours})) {
      why = CompareOps(mine, t.operands, arch, true);
    } else {
      return;
    }
    stats[arch].operands++;
    if (!why.empty()) Fail(fixture, t, r, why);
  }

  void CheckX86(const std::string& fixture, const std::string& arch, const TheirInsn& t, const std::string& m, const DisasmRow& r,
                bool undecoded, Stats& st) {
    st.compared++;
    if (undecoded) {
      if (kX86MustDecode.count(m)) Fail(fixture, t, r, "not decoded");
      return;
    }
    st.decoded++;
    if (static_cast<int64_t>(RowLen(r)) != t.length) {
      Fail(fixture, t, r, "length " + std::to_string(RowLen(r)) + " vs " + std::to_string(t.length));
      return;
    }
    if (r.mnemonic == "fpu") {
      if (!m.starts_with("f")) Fail(fixture, t, r, "x87 escape decoded as something else");
      return;
    }
    if (!r.confident) return;  // (bad)
    std::string rep;
    bool locked = false;
    std::string ours = OurX86(r, &rep, &locked);
    if (ours != m && !Aliased(kX86Aliases, m, ours)) {
      Fail(fixture, t, r, "mnemonic differs");
      return;
    }
    const bool theirLock = std::find(t.prefixes.begin(), t.prefixes.end(), "lock") != t.prefixes.end();
    if (locked != theirLock) Fail(fixture, t, r, "lock prefix differs");
    static const std::set<std::string> kImplicit = {"movs", "cmps", "stos", "lods", "scas", "ins", "outs", "xlat"};
    if (!(r.operands.empty() && kImplicit.count(m))) CheckOps(fixture, arch, t, m, ours, r);
    if (!rep.empty()) {
      bool theirRep = false;
      for (const auto& p : t.prefixes) {
        if (rep == "rep" && (p == "rep" || p == "repz" || p == "repe")) theirRep = true;
        if (rep == "repne" && (p == "repnz" || p == "repne")) theirRep = true;
      }
      if (!theirRep) Fail(fixture, t, r, "repeat prefix differs");
    }
  }

  void CheckFixed(const std::string& fixture, const std::string& arch, const TheirInsn& t, const std::string& m,
                  const DisasmRow& r, bool undecoded, Stats& st) {
    const bool thumb = arch == "thumb";
    if (thumb && t.length != 2) return;  // 32-bit Thumb-2: not decoded by design
    const AliasTable& aliases = thumb ? kThumbAliases : arch == "aarch64" ? kA64Aliases : kMipsAliases;
    const std::set<std::string>& must = thumb ? kThumbMustDecode : arch == "aarch64" ? kA64MustDecode : kMipsMustDecode;
    st.compared++;
    if (undecoded) {
      if (must.count(m)) Fail(fixture, t, r, "not decoded");
      return;
    }
    st.decoded++;
    std::string ours = r.mnemonic;
    if (thumb) {
      auto p = SplitOurArm(ours);
      ours = Ual(p.base, p.s, p.cond);
      if (m != ours && !Aliased(aliases, m, p.base)) Fail(fixture, t, r, "mnemonic differs");
      else CheckOps(fixture, arch, t, m, ours, r);
      return;
    }
    if (m != ours && !Aliased(aliases, m, ours)) Fail(fixture, t, r, "mnemonic differs");
    else CheckOps(fixture, arch, t, m, ours, r);
  }
};

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(DisasmObjdump, CompilerOutputAgreesWithBinutils) {
  fs::path out = fs::path(TQ_BINARY_DIR) / "keelmaw_disasm_crosscheck";
  fs::remove_all(out);
  fs::create_directories(out);
  std::string script = std::string(TQ_TEST_DATA) + "/crosscheck/build.sh";
  std::string cmd = "bash '" + script + "' '" + out.string() + "' > '" + (out / "build.log").string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::ifstream log(out / "build.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    FAIL() << "fixture build failed (exit " << rc << "):\n" << text;
  }

  Checker checker;
  std::ifstream manifest(out / "manifest");
  std::string name, arch;
  int fixtures = 0;
  while (manifest >> name >> arch) {
    auto code = ReadAll(out / (name + ".bin"));
    ASSERT_FALSE(code.empty()) << name;
    auto theirs = ParseListing((out / (name + ".lst")).string(), code.size(), arch);
    ASSERT_GT(theirs.size(), 4u) << name;
    checker.Run(name, arch, code, theirs);
    fixtures++;
  }
  EXPECT_GE(fixtures, 40);

  for (const auto& [a, st] : checker.stats) {
    std::printf("%-8s binutils instructions %5d, compared %5d, decoded by us %5d, operands compared %5d", a.c_str(),
                st.total, st.compared, st.decoded, st.operands);
    if (st.boundaries) std::printf(", our sweep on %d of %d boundaries", st.sweepHits, st.boundaries);
    std::printf("\n");
  }
  size_t shown = 0;
  for (const auto& f : checker.failures) {
    if (shown++ < 60) ADD_FAILURE() << f;
  }
  EXPECT_EQ(checker.failures.size(), 0u);

  // Guard against a decoder that quietly stops decoding: most compiler
  // output is inside the covered subsets.
  const std::map<std::string, double> minDecoded = {{"x86_64", 0.95}, {"x86", 0.95},  {"arm", 0.95},
                                                    {"thumb", 0.45},  {"aarch64", 0.5}, {"mips", 0.7},
                                                    {"mipsel", 0.7}};
  for (const auto& [a, frac] : minDecoded) {
    const Stats& st = checker.stats[a];
    ASSERT_GT(st.compared, 0) << a;
    EXPECT_GE(static_cast<double>(st.decoded) / st.compared, frac) << a;
  }
  // Our own linear sweep stays in step with binutils over whole functions.
  for (const char* a : {"x86", "x86_64"}) {
    const Stats& st = checker.stats[a];
    EXPECT_GE(st.sweepHits, st.boundaries * 99 / 100) << a;
  }
}

}  // namespace
}  // namespace tq::keelmaw::disasm
