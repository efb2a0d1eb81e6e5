#include "crosscheck.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace tq::keelmaw::disasm::crosscheck {
namespace {

// Examples kept per class; TQ_DISASM_CROSSCHECK_EXAMPLES raises it when
// looking into a class.
const size_t kExamplesKept = [] {
  const char* v = std::getenv("TQ_DISASM_CROSSCHECK_EXAMPLES");
  return v ? std::max<size_t>(8, std::strtoul(v, nullptr, 10)) : size_t{8};
}();

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsX86(const std::string& arch) { return arch.starts_with("x86"); }
bool IsArm(const std::string& arch) { return arch == "arm" || arch == "thumb"; }
bool IsMips(const std::string& arch) { return arch.starts_with("mips"); }

// Prefix words binutils writes before the mnemonic. bnd, notrack, xacquire
// and xrelease are hints that leave the instruction's operation alone.
const std::set<std::string> kX86PrefixWords = {"rep",    "repz",   "repe",   "repnz", "repne", "lock",    "data16",
                                               "data32", "addr16", "addr32", "cs",    "ds",    "es",      "ss",
                                               "fs",     "gs",     "bnd",    "notrack", "xacquire", "xrelease"};

// The number of a general register named at the given width (0: any of
// 16, 32 and 64 bits), or -1.
int X86RegNumber(const std::string& name, int width) {
  static const char* const k16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
  static const char* const k32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  static const char* const k64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
  for (int w : {16, 32, 64}) {
    if (width != 0 && width != w) continue;
    const char* const* t = w == 16 ? k16 : w == 32 ? k32 : k64;
    for (int i = 0; i < 8; i++)
      if (name == t[i]) return i;
    for (int i = 8; i < 16; i++) {
      std::string n = "r" + std::to_string(i) + (w == 16 ? "w" : w == 32 ? "d" : "");
      if (name == n) return i;
    }
  }
  return -1;
}

size_t RowLen(const DisasmRow& r) { return r.bytes.empty() ? 0 : (r.bytes.size() + 1) / 3; }

bool Undecoded(const DisasmRow& r) {
  return !r.confident || r.mnemonic == "db" || r.mnemonic == ".word" || r.mnemonic == ".hword";
}

std::string RowText(const DisasmRow& r) {
  std::string s = r.mnemonic;
  if (!r.operands.empty()) s += " " + r.operands;
  if (!r.confident) s += "  (not confident)";
  return s;
}

// ---- operand tokens ----
//
// Both texts become token lists: numbers (any base, any sign) as values, the
// rest as lower-case words and punctuation without blanks.
struct OpTok {
  bool num = false;
  uint64_t value = 0;
  std::string text;
  bool operator==(const OpTok&) const = default;
};

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

const char* const kArmRegNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
int ArmRegIndex(const std::string& r) {
  for (int q = 0; q < 16; ++q)
    if (r == kArmRegNames[q]) return q;
  return -1;
}

std::vector<OpTok> Tokens(std::string t, const std::string& arch, bool theirs) {
  t = Lower(t);
  const bool x86 = IsX86(arch);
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
    // binutils spells out an absent index and a scale of one.
    for (const char* none : {"+eiz*1", "+eiz*2", "+eiz*4", "+eiz*8", "+riz*1", "+riz*2", "+riz*4", "+riz*8"})
      replaceAll(none, "");
    for (const char* none : {"[eiz*1+", "[eiz*2+", "[eiz*4+", "[eiz*8+", "[riz*1+", "[riz*2+", "[riz*4+", "[riz*8+"})
      replaceAll(none, "[");
    for (const char* none : {"[eiz*1-", "[eiz*2-", "[eiz*4-", "[eiz*8-", "[riz*1-", "[riz*2-", "[riz*4-", "[riz*8-"})
      replaceAll(none, "[-");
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
                           (std::isdigit(static_cast<unsigned char>(c[i + 1])) || (c[i] == '#' && c[i + 1] == '-'));
    if (startsNum || signedNum) {
      bool neg = false;
      if (c[i] == '#') i++;
      if (c[i] == '-') {
        // A minus after a register is an operator: keep it as punctuation.
        if (!out.empty() && !out.back().num && out.back().text != "," && out.back().text != "[" &&
            out.back().text != "#" && out.back().text != "(" && out.back().text != "{") {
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
        // Our signed form of a negative target: the sign after the prefix.
        if (j < c.size() && c[j] == '-') {
          neg = !neg;
          j++;
        }
      }
      size_t k = j;
      while (k < c.size() && std::isxdigit(static_cast<unsigned char>(c[k])) &&
             (base == 16 || std::isdigit(static_cast<unsigned char>(c[k]))))
        k++;
      uint64_t v = k > j ? std::stoull(c.substr(j, k - j), nullptr, base) : 0;
      out.push_back({true, neg ? uint64_t(0) - v : v, ""});
      i = k;
      continue;
    }
    if (c[i] == '[' && i + 1 < c.size()) {
      // A bare address in brackets reads as the address alone.
      size_t close = c.find(']', i);
      const bool neg = c.compare(i + 1, 3, "-0x") == 0;
      size_t hex = i + 1 + (neg ? 1 : 0);
      if (close != std::string::npos && c.compare(hex, 2, "0x") == 0 && close > hex + 2 &&
          c.find_first_not_of("0123456789abcdefx", hex) == close) {
        uint64_t v = std::stoull(c.substr(hex + 2, close - hex - 2), nullptr, 16);
        out.push_back({true, neg ? uint64_t(0) - v : v, ""});
        i = close + 1;
        continue;
      }
    }
    if (WordChar(c[i])) {
      size_t k = i;
      while (k < c.size() && WordChar(c[k])) k++;
      std::string w = c.substr(i, k - i);
      if (IsArm(arch)) {
        // The procedure-call names of r9 to r12.
        static const std::map<std::string, std::string> kArmRegAlias = {
            {"sb", "r9"}, {"sl", "r10"}, {"fp", "r11"}, {"ip", "r12"}};
        if (auto it = kArmRegAlias.find(w); it != kArmRegAlias.end()) w = it->second;
      }
      if (IsMips(arch) && w == "s8") w = "fp";  // register 30 has both names
      out.push_back({false, 0, w});
      i = k;
      continue;
    }
    out.push_back({false, 0, std::string(1, c[i])});
    i++;
  }
  // Register ranges in lists ({r4-r7}) as the registers one by one.
  if (IsArm(arch)) {
    std::vector<OpTok> expanded;
    for (size_t n = 0; n < out.size(); ++n) {
      if (n + 2 < out.size() && !out[n].num && out[n + 1].text == "-" && !out[n + 2].num) {
        int a = ArmRegIndex(out[n].text), b = ArmRegIndex(out[n + 2].text);
        if (a >= 0 && b > a) {
          for (int q = a; q <= b; ++q) {
            if (q > a) expanded.push_back({false, 0, ","});
            expanded.push_back({false, 0, kArmRegNames[q]});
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

bool SameValue(uint64_t ours, uint64_t theirs, const std::string& arch) {
  if (ours == theirs) return true;
  // binutils writes some 32-bit ARM immediates as signed decimals: the same
  // 32 bits.
  if (IsArm(arch) && ours <= 0xFFFFFFFFu && (ours >> 31) && theirs == (ours | ~uint64_t{0xFFFFFFFF})) return true;
  return false;
}

bool SameOperands(const std::string& ours, const std::string& theirs, const std::string& arch) {
  auto a = Tokens(ours, arch, false), b = Tokens(theirs, arch, true);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].num != b[i].num) return false;
    if (a[i].num ? !SameValue(a[i].value, b[i].value, arch) : a[i].text != b[i].text) return false;
  }
  return true;
}

// Splits "a, b, c" at top-level commas (not inside brackets or braces).
std::vector<std::string> SplitOps(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char ch : s) {
    if (ch == '[' || ch == '{' || ch == '(') depth++;
    if (ch == ']' || ch == '}' || ch == ')') depth--;
    if (ch == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    if (!(cur.empty() && ch == ' ')) cur += ch;
  }
  if (!cur.empty() || !out.empty()) out.push_back(cur);
  for (auto& o : out)
    while (!o.empty() && o.back() == ' ') o.pop_back();
  return out;
}

std::string JoinOps(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += ", ";
    s += x;
  }
  return s;
}

// "#0x10" or "#16" as a number.
bool ParseImm(std::string s, uint64_t& v) {
  if (!s.empty() && s[0] == '#') s = s.substr(1);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s = s.substr(1);
  try {
    size_t used = 0;
    v = std::stoull(s, &used, s.starts_with("0x") ? 16 : 10);
    if (used != s.size()) return false;
  } catch (...) {
    return false;
  }
  if (neg) v = uint64_t(0) - v;
  return true;
}

// ---- our mnemonic in binutils' spelling ----

// "sub.eqs" in binutils' unified syntax: base, then "s", then the condition.
std::string ArmUal(const std::string& m) {
  auto dot = m.find('.');
  if (dot == std::string::npos) return m;
  std::string base = m.substr(0, dot), cond = m.substr(dot + 1, 2);
  bool s = m.size() > dot + 3 && m[dot + 3] == 's';
  return base + (s ? "s" : "") + cond;
}

struct OurForm {
  std::string mnemonic, operands;
  std::string rep;  // x86: "rep" or "repne" from a string instruction
  bool locked = false;
};

OurForm Spell(const std::string& arch, const DisasmRow& r) {
  OurForm f{r.mnemonic, r.operands, "", false};
  if (IsX86(arch)) {
    if (f.mnemonic.starts_with("lock ")) {
      f.locked = true;
      f.mnemonic = f.mnemonic.substr(5);
    }
    for (const char* p : {"rep ", "repne "}) {
      if (f.mnemonic.starts_with(p)) {
        f.rep = std::string(p, std::strlen(p) - 1);
        f.mnemonic = f.mnemonic.substr(std::strlen(p));
      }
    }
  } else if (IsArm(arch)) {
    f.mnemonic = ArmUal(f.mnemonic);
  }
  return f;
}

// ---- the alias table ----
//
// Each entry names binutils' mnemonic and ours for the same instruction, and
// says how our operands read in binutils' form; it may refuse (answer
// false) when the operands show that the pair does not mean the same here.
// Nothing else may differ: no entry hides another operand size, register
// class or operation.
using OperandMap = std::function<bool(const std::string& ours, const std::string& theirs, std::string& out)>;

struct Alias {
  const char* arch;  // "x86" for both x86 modes, "arm" for ARM and Thumb
  const char* theirs;
  const char* ours;
  const char* why;
  OperandMap ops;  // empty: the operands read alike
};

bool ArchMatches(const char* family, const std::string& arch) {
  std::string f = family;
  if (f == "x86") return IsX86(arch);
  if (f == "arm") return IsArm(arch);
  if (f == "mips") return IsMips(arch);
  return f == arch;
}

// ARM and Thumb names carry s and the condition after the base name: the
// alias is on the base, and what follows it must be the same on both sides.
bool ArmSuffixMatch(const std::string& theirs, const std::string& ours, const std::string& theirBase,
                    const std::string& ourBase) {
  if (!theirs.starts_with(theirBase) || !ours.starts_with(ourBase)) return false;
  std::string a = theirs.substr(theirBase.size()), b = ours.substr(ourBase.size());
  if (a != b) return false;
  if (a.starts_with("s")) a = a.substr(1);
  static const std::set<std::string> kConds = {"",   "eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                               "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
  return kConds.count(a) != 0;
}

OperandMap ArmShiftAlias(const std::string& type) {
  return [type](const std::string& ours, const std::string&, std::string& out) {
    auto v = SplitOps(ours);  // rd, rm, "lsl #2" / "lsl r3" / "rrx"
    if (v.size() != 3) return false;
    if (type == "rrx") {
      if (v[2] != "rrx") return false;
      out = JoinOps({v[0], v[1]});
      return true;
    }
    if (!v[2].starts_with(type + " ")) return false;
    out = JoinOps({v[0], v[1], v[2].substr(type.size() + 1)});
    return true;
  };
}

// AArch64 hint numbers of the named hints.
const std::map<std::string, uint64_t> kA64Hints = {
    {"dgh", 6},      {"xpaclri", 7},   {"pacia1716", 8}, {"pacib1716", 10}, {"autia1716", 12},
    {"autib1716", 14}, {"esb", 16},    {"psb", 17},      {"tsb", 18},       {"csdb", 20},
    {"paciaz", 24},  {"paciasp", 25},  {"pacibz", 26},   {"pacibsp", 27},   {"autiaz", 28},
    {"autiasp", 29}, {"autibz", 30},   {"autibsp", 31},  {"bti", 32}};

OperandMap A64HintAlias(const std::string& name) {
  return [name](const std::string& ours, const std::string& theirs, std::string& out) {
    uint64_t n = 0;
    if (!ParseImm(ours, n)) return false;
    uint64_t want = kA64Hints.at(name);
    if (name == "bti") {
      std::string t = Lower(theirs);
      want += t == "c" ? 2 : t == "j" ? 4 : t == "jc" ? 6 : 0;
    }
    if (n != want) return false;
    out = theirs;
    return true;
  };
}

// movz/movn Rd, #imm{, lsl #s} as binutils' mov Rd, #value.
OperandMap A64MoveWide(bool inverted) {
  return [inverted](const std::string& ours, const std::string&, std::string& out) {
    auto v = SplitOps(ours);
    if (v.size() < 2 || v.size() > 3) return false;
    uint64_t imm = 0, shift = 0;
    if (!ParseImm(v[1], imm)) return false;
    if (v.size() == 3) {
      if (!v[2].starts_with("lsl ") || !ParseImm(v[2].substr(4), shift)) return false;
    }
    uint64_t value = imm << shift;
    if (inverted) value = ~value;
    if (v[0][0] == 'w') value &= 0xFFFFFFFF;
    std::ostringstream o;
    o << v[0] << ", #0x" << std::hex << value;
    out = o.str();
    return true;
  };
}

const std::vector<Alias>& AliasTable() {
  static const std::vector<Alias> table = {
      // x86
      {"x86", "sal", "shl", "shift group reg field 6 performs the shl of field 4", {}},
      {"x86", "movabs", "mov", "binutils' name for the moves with a 64-bit address or immediate", {}},
      {"x86", "xchg", "nop", "66 90: exchanging ax with itself does nothing",
       [](const std::string& ours, const std::string& theirs, std::string& out) {
         if (!ours.empty() || Lower(theirs) != "ax,ax") return false;
         out = "ax, ax";
         return true;
       }},
      {"x86", "call", "callf", "a call through an fword (or dword) pointer is the far call", {}},
      {"x86", "jmp", "jmpf", "a jump through an fword (or dword) pointer is the far jump", {}},
      {"x86", "icebp", "int1", "two names of F1", {}},
      // ARM and Thumb
      {"arm", "lsl", "mov", "mov with a shifted register is the shift", ArmShiftAlias("lsl")},
      {"arm", "lsr", "mov", "mov with a shifted register is the shift", ArmShiftAlias("lsr")},
      {"arm", "asr", "mov", "mov with a shifted register is the shift", ArmShiftAlias("asr")},
      {"arm", "ror", "mov", "mov with a shifted register is the shift", ArmShiftAlias("ror")},
      {"arm", "rrx", "mov", "mov with a shifted register is the shift", ArmShiftAlias("rrx")},
      {"arm", "push", "str", "str to [sp, #-4]! pushes one register",
       [](const std::string& ours, const std::string&, std::string& out) {
         auto v = SplitOps(ours);
         if (v.size() != 2 || v[1] != "[sp, #-0x4]!") return false;
         out = "{" + v[0] + "}";
         return true;
       }},
      {"arm", "pop", "ldr", "ldr from [sp], #4 pops one register",
       [](const std::string& ours, const std::string&, std::string& out) {
         auto v = SplitOps(ours);
         if (v.size() != 3 || v[1] != "[sp]" || v[2] != "#0x4") return false;
         out = "{" + v[0] + "}";
         return true;
       }},
      {"arm", "nop", "mov", "mov r0, r0 is the ARM nop",
       [](const std::string& ours, const std::string&, std::string& out) {
         if (ours != "r0, r0") return false;
         out = "";
         return true;
       }},
      {"thumb", "neg", "rsb", "Thumb rsb Rd, Rn subtracts from zero", {}},
      // AArch64
      {"aarch64", "mov", "add", "add of 0 to or from sp is the sp move",
       [](const std::string& ours, const std::string&, std::string& out) {
         auto v = SplitOps(ours);
         if (v.size() != 3 || v[2] != "#0x0") return false;
         if (v[0] != "sp" && v[1] != "sp" && v[0] != "wsp" && v[1] != "wsp") return false;
         out = JoinOps({v[0], v[1]});
         return true;
       }},
      {"aarch64", "mov", "movz", "movz with its shift is a move of the shifted value", A64MoveWide(false)},
      {"aarch64", "mov", "movn", "movn is a move of the inverted shifted value", A64MoveWide(true)},
      // MIPS
      {"mips", "sll", "nop", "the zero word is sll $zero, $zero, 0",
       [](const std::string& ours, const std::string&, std::string& out) {
         if (!ours.empty()) return false;
         out = "$zero, $zero, 0";
         return true;
       }},
      {"mips", "ror", "rotr", "binutils' name of the release-2 rotate", {}},
      {"mips", "negu", "subu", "subtraction from $zero",
       [](const std::string& ours, const std::string&, std::string& out) {
         auto v = SplitOps(ours);
         if (v.size() != 3 || v[1] != "$zero") return false;
         out = JoinOps({v[0], v[2]});
         return true;
       }},
      {"mips", "neg", "sub", "subtraction from $zero",
       [](const std::string& ours, const std::string&, std::string& out) {
         auto v = SplitOps(ours);
         if (v.size() != 3 || v[1] != "$zero") return false;
         out = JoinOps({v[0], v[2]});
         return true;
       }},
  };
  static const std::vector<Alias> withHints = [] {
    std::vector<Alias> t = table;
    for (const auto& [name, n] : kA64Hints)
      t.push_back(Alias{"aarch64", name.c_str(), "hint", "a hint by its number", A64HintAlias(name)});
    return t;
  }();
  return withHints;
}

// ---- coverage guards for the compiler fixtures ----

const std::set<std::string> kX86MustDecode = {
    "add", "or", "adc", "sbb", "and", "sub", "xor", "cmp", "test", "lea", "push", "pop", "call", "jmp", "ret",
    "leave", "jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja", "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg",
    "cmovo", "cmovno", "cmovb", "cmovae", "cmove", "cmovne", "cmovbe", "cmova", "cmovs", "cmovns", "cmovp", "cmovnp",
    "cmovl", "cmovge", "cmovle", "cmovg", "seto", "setno", "setb", "setae", "sete", "setne", "setbe", "seta", "sets",
    "setns", "setp", "setnp", "setl", "setge", "setle", "setg", "movzx", "movsx", "movsxd", "imul", "mul", "div",
    "idiv", "neg", "not", "inc", "dec", "shl", "shr", "sar", "rol", "ror", "xchg", "cdqe", "cdq", "cqo",
    "cwde", "cbw", "cwd", "bt", "bts", "btr", "btc", "bsf", "bsr", "tzcnt", "lzcnt", "bswap", "xadd", "cmpxchg",
    "shld", "shrd", "hlt", "int3", "ud2", "syscall", "endbr64", "endbr32", "movs", "stos", "lods", "cmps", "scas",
    "movaps", "movapd", "movups", "movupd", "movss", "movsd", "addsd", "addss", "subsd", "subss", "mulsd", "mulss",
    "divsd", "divss", "sqrtsd", "sqrtss", "ucomisd", "ucomiss", "comisd", "comiss", "xorps", "xorpd", "andps",
    "andpd", "pxor", "cvtsi2sd", "cvtsi2ss", "cvttsd2si", "cvttss2si", "maxsd", "maxss", "minsd", "minss",
    "unpcklps", "unpcklpd", "movdqa", "movdqu", "paddd", "paddb", "pcmpeqb", "pcmpeqd", "movd"};

const std::set<std::string> kThumbMustDecode = {"bx",  "blx", "svc", "push", "pop", "beq", "bne", "bcs",
                                                "bcc", "bmi", "bpl", "bvs",  "bvc", "bhi", "bls", "bge",
                                                "blt", "bgt", "ble", "udf"};

const std::set<std::string> kA64MustDecode = {
    "ret",  "br",   "blr",  "b",    "bl",   "cbz",  "cbnz", "movk", "adrp", "adr",  "svc",  "brk",
    "nop",  "b.eq", "b.ne", "b.cs", "b.cc", "b.mi", "b.pl", "b.vs", "b.vc", "b.hi", "b.ls", "b.ge",
    "b.lt", "b.gt", "b.le", "b.al", "b.hs", "b.lo"};

const std::set<std::string> kMipsMustDecode = {"lui",  "lw",   "sw",   "lb",  "sb",   "lh",   "sh",  "addiu",
                                               "addi", "slti", "andi", "ori", "xori", "addu", "subu", "add",
                                               "sub",  "and",  "or",   "xor", "nor",  "slt",  "sll",  "srl",
                                               "sra",  "jr",   "jalr", "j",   "jal",  "beq",  "bne",  "syscall"};

const std::set<std::string> kArmMustDecode = [] {
  std::set<std::string> s = {"push", "pop"};
  const char* conds[] = {"", "eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"};
  const char* dataProc[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "bic", "mvn"};
  const char* plain[] = {"tst", "teq", "cmp", "cmn", "b", "bl", "svc", "strb", "ldrb", "strbt", "ldrt"};
  for (const char* c : conds) {
    for (const char* b : dataProc) {
      s.insert(std::string(b) + c);
      s.insert(std::string(b) + "s" + c);
    }
    for (const char* b : plain) s.insert(std::string(b) + c);
  }
  return s;
}();

const std::set<std::string>& MustDecode(const std::string& arch) {
  static const std::set<std::string> none;
  if (IsX86(arch)) return kX86MustDecode;
  if (arch == "thumb") return kThumbMustDecode;
  if (arch == "arm") return kArmMustDecode;
  if (arch == "aarch64") return kA64MustDecode;
  if (IsMips(arch)) return kMipsMustDecode;
  return none;
}

bool IsRelativeBranch(const std::string& m) {
  return (m.starts_with("j") && m != "jmpf") || m == "call" || m == "callw" || m.starts_with("loop");
}

std::string StripWidth(std::string m) {
  if (m.ends_with(".n") || m.ends_with(".w")) m.resize(m.size() - 2);
  return m;
}

}  // namespace

size_t ExamplesKept() { return kExamplesKept; }

std::string ObjdumpArgs(const std::string& arch) {
  if (arch == "x86_64") return "-m i386:x86-64 -M intel";
  if (arch == "x86") return "-m i386 -M intel";
  if (arch == "arm") return "-m arm";
  if (arch == "thumb") return "-m arm -M force-thumb";
  if (arch == "aarch64") return "-m aarch64";
  if (arch == "mips") return "-m mips:isa32r2 -EB -M no-aliases";
  if (arch == "mipsel") return "-m mips:isa32r2 -EL -M no-aliases";
  return "";
}

std::vector<TheirInsn> ParseListing(std::istream& in, size_t codeSize, int64_t vma, const std::string& arch) {
  const bool x86 = IsX86(arch);
  // Each architecture's comment marker; x86's "#" comments go with the operands.
  std::vector<std::string> cuts = {"<"};
  if (IsArm(arch)) cuts = {" @", "\t@"};
  if (arch == "aarch64") cuts = {" //", "\t//", " ;", "\t;"};
  if (IsMips(arch)) cuts = {" #", "\t#"};
  std::vector<TheirInsn> out;
  std::string line;
  while (std::getline(in, line)) {
    // "   1c:\t8c 85 00 00 \tlw\ta1,0(a0)"
    auto colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    size_t first = line.find_first_not_of(' ');
    if (first >= colon) continue;
    std::string addr = line.substr(first, colon - first);
    if (addr.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    auto tab2 = line.find('\t', colon + 2);
    if (tab2 == std::string::npos) continue;  // continuation of long bytes
    std::string text = line.substr(tab2 + 1);
    TheirInsn t;
    // The length from the bytes binutils shows ("f813 2f01", "8b 45 f8").
    int digits = 0;
    for (size_t i = colon + 2; i < tab2; i++) digits += std::isxdigit(static_cast<unsigned char>(line[i])) ? 1 : 0;
    t.length = digits / 2;
    t.undefined = text.find("UNDEFINED") != std::string::npos || text.find("undefined") != std::string::npos;
    for (const auto& cut : cuts) {
      auto p = text.find(cut);
      if (p != std::string::npos) text = text.substr(0, p);
    }
    t.offset = std::stoll(addr, nullptr, 16) - vma;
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
    if (t.mnemonic.empty() && t.prefixes.empty()) t.undefined = true;
    if (t.mnemonic == "(bad)" || t.mnemonic.starts_with(".")) t.undefined = true;
    out.push_back(std::move(t));
  }
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i].length > 0) continue;
    int64_t next = i + 1 < out.size() ? out[i + 1].offset : static_cast<int64_t>(codeSize);
    out[i].length = next - out[i].offset;
  }
  return out;
}

void Checker::Differ(const std::string& cls, const std::string& fixture, const TheirInsn& t, const DisasmRow& r) {
  differences_++;
  classes_[cls]++;
  auto& ex = examples_[cls];
  if (ex.size() < kExamplesKept) {
    std::ostringstream o;
    o << fixture << " +0x" << std::hex << t.offset << " [" << r.bytes << "]: binutils \"" << t.text << "\" ours \""
      << RowText(r) << "\"";
    ex.push_back(o.str());
  }
}

void Checker::Run(const std::string& fixture, const std::string& arch, std::span<const uint8_t> code, int64_t vma,
                  const std::vector<TheirInsn>& theirs) {
  Stats& st = stats_[arch];
  // Fixed-width and Thumb rows come from one sweep (Thumb rows depend on IT
  // blocks before them); x86 is decoded afresh at each binutils boundary,
  // and our own sweep is only checked for staying on those boundaries.
  std::vector<DisasmRow> sweep = Disassemble(code, vma, arch, int64_t{1} << 40);
  std::map<int64_t, size_t> at;
  if (IsX86(arch)) {
    std::set<int64_t> ours;
    for (const auto& r : sweep) ours.insert(r.offset - vma);
    for (const auto& t : theirs) {
      st.boundaries++;
      st.sweepHits += ours.count(t.offset) ? 1 : 0;
    }
  } else {
    for (size_t i = 0; i < sweep.size(); i++) at[sweep[i].offset - vma] = i;
  }
  // A confident row of ours may not begin inside an instruction binutils
  // shows: the second halfword of a 32-bit Thumb-2 instruction, or on x86
  // the bytes after the first one of an instruction we do not decode, where
  // our sweep resumes byte by byte.
  {
    std::map<int64_t, size_t> spans;  // binutils start -> index in theirs
    for (size_t i = 0; i < theirs.size(); i++)
      if (!theirs[i].undefined && theirs[i].length > 0) spans[theirs[i].offset] = i;
    for (size_t k = 0; k < sweep.size(); k++) {
      const DisasmRow& r = sweep[k];
      if (Undecoded(r)) continue;
      int64_t off = r.offset - vma;
      auto it = spans.upper_bound(off);
      if (it == spans.begin()) continue;
      --it;
      const TheirInsn& in = theirs[it->second];
      if (in.offset == off || off >= in.offset + in.length) continue;
      if (IsX86(arch)) st.insideTheirs++;
      TheirInsn t;
      t.offset = off;
      std::ostringstream o;
      o << "(inside \"" << in.text << "\" at +0x" << std::hex << in.offset << ", after our rows";
      for (size_t b = k > 4 ? k - 4 : 0; b < k; b++) o << " \"" << RowText(sweep[b]) << " [" << sweep[b].bytes << "]\"";
      o << ")";
      t.text = o.str();
      Differ(arch + " confident row inside an instruction", fixture, t, r);
    }
  }
  for (const auto& t : theirs) {
    if (t.offset < 0 || t.length <= 0 || static_cast<size_t>(t.offset) >= code.size()) continue;
    st.total++;
    if (IsX86(arch)) {
      auto rows = Disassemble(code.subspan(static_cast<size_t>(t.offset)), vma + t.offset, arch, 1);
      if (rows.size() != 1) continue;
      Compare(fixture, arch, t, rows[0]);
    } else {
      auto it = at.find(t.offset);
      if (it == at.end()) {
        DisasmRow none;
        none.offset = t.offset;
        Differ(arch + " boundary: no row of ours starts here", fixture, t, none);
        continue;
      }
      Compare(fixture, arch, t, sweep[it->second]);
    }
  }
}

void Checker::Compare(const std::string& fixture, const std::string& arch, const TheirInsn& t, const DisasmRow& r) {
  Stats& st = stats_[arch];
  const std::string m = StripWidth(t.mnemonic);
  if (Undecoded(r)) {
    st.undecoded++;
    // Thumb-2's 32-bit encodings are outside the Thumb decoder.
    const bool wide = arch == "thumb" && t.length == 4;
    if (mustDecode_ && !t.undefined && !wide && MustDecode(arch).count(m) && static_cast<int64_t>(RowLen(r)) == t.length)
      Differ(arch + " not decoded: " + m, fixture, t, r);
    return;
  }
  st.decoded++;
  // 9B is an instruction of its own (wait); binutils folds it into an x87
  // instruction after it, and shows it oddly before a REX byte.
  if (IsX86(arch) && r.mnemonic == "fwait" && r.bytes.ends_with("9b") &&
      ((m.starts_with("f") && !t.undefined) || t.mnemonic.empty())) {
    aliasUses_["x86 wait folded into the next instruction"]++;
    return;
  }
  if (t.undefined) {
    Differ(arch + " binutils shows no instruction", fixture, t, r);
    return;
  }
  if (t.mnemonic.empty()) {
    // An x86 prefix that binutils finds no use for in what follows.
    Differ(arch + " binutils shows a lone prefix", fixture, t, r);
    return;
  }
  if (static_cast<int64_t>(RowLen(r)) != t.length) {
    Differ(arch + " length", fixture, t, r);
    return;
  }
  if (r.mnemonic == "fpu") return;  // never confident
  OurForm ours = Spell(arch, r);
  std::string theirOps = t.operands;
  std::string ourOps = ours.operands;

  if (IsX86(arch)) {
    const bool theirLock = std::find(t.prefixes.begin(), t.prefixes.end(), "lock") != t.prefixes.end();
    if (ours.locked != theirLock) {
      Differ(arch + " lock prefix", fixture, t, r);
      return;
    }
    if (!ours.rep.empty()) {
      bool theirRep = false;
      for (const auto& p : t.prefixes) {
        if (ours.rep == "rep" && (p == "rep" || p == "repz" || p == "repe")) theirRep = true;
        if (ours.rep == "repne" && (p == "repnz" || p == "repne")) theirRep = true;
      }
      if (!theirRep) {
        Differ(arch + " repeat prefix", fixture, t, r);
        return;
      }
    }
    // String instructions: our size suffix against binutils' operand size.
    static const std::map<std::string, std::string> kStrings = {
        {"movs", "movs"}, {"cmps", "cmps"}, {"stos", "stos"}, {"lods", "lods"}, {"scas", "scas"}};
    if (ourOps.empty() && ours.mnemonic.size() == 5 && kStrings.count(ours.mnemonic.substr(0, 4)) &&
        m == ours.mnemonic.substr(0, 4)) {
      // binutils names the size of the memory operands: "lods eax,DWORD PTR ds:[rsi]".
      static const std::map<char, std::string> kSize = {{'b', "byte"}, {'w', "word"}, {'d', "dword"}, {'q', "qword"}};
      std::string ops = Lower(theirOps);
      auto ptr = ops.find(" ptr");
      auto from = ptr == std::string::npos ? std::string::npos : ops.find_last_of(" ,", ptr - 1);
      std::string size = ptr == std::string::npos ? "" : ops.substr(from == std::string::npos ? 0 : from + 1,
                                                                     ptr - (from == std::string::npos ? 0 : from + 1));
      auto it = kSize.find(ours.mnemonic[4]);
      if (it == kSize.end() || it->second != size) Differ(arch + " string size", fixture, t, r);
      return;
    }
    // binutils may show a segment override as a prefix word only, we inside
    // the operand.
    // (binutils' ds: is dropped from its operands in any case.)
    for (const auto& p : t.prefixes) {
      if (p.size() != 2 || p.back() != 's' || (p != "ds" && Lower(theirOps).find(p + ":") != std::string::npos))
        continue;
      for (size_t pos; (pos = ourOps.find(p + ":")) != std::string::npos;) ourOps.erase(pos, 3);
    }
    // Operands binutils spells out and we leave implicit.
    static const std::set<std::string> kImplicit = {"xlat", "ins", "outs"};
    if (kImplicit.count(m) && ourOps.empty()) theirOps.clear();
    // A load of a segment register reads 16 bits of its source register:
    // binutils names the register at the operand size, we the bits read.
    if (m == "mov" && ours.mnemonic == "mov") {
      static const std::set<std::string> kSeg = {"es", "cs", "ss", "ds", "fs", "gs"};
      auto v = SplitOps(ourOps), w = SplitOps(Lower(theirOps));
      if (v.size() == 2 && w.size() == 2 && kSeg.count(v[0]) && X86RegNumber(v[1], 16) >= 0 &&
          X86RegNumber(v[1], 16) == X86RegNumber(w[1], 0))
        theirOps = w[0] + "," + v[1];
    }
    // The exchange is symmetric: binutils may list the operands the other way round.
    if (m == "xchg" && ours.mnemonic == "xchg" && !SameOperands(ourOps, theirOps, arch)) {
      auto v = SplitOps(ourOps);
      if (v.size() == 2) ourOps = JoinOps({v[1], v[0]});
    }
  }
  if (IsArm(arch) && m == "nop" && Lower(theirOps) == "{0}") theirOps.clear();  // the hint number of nop
  if (IsMips(arch) && m == "syscall" && theirOps.empty()) theirOps = "0x0";  // code 0 is not shown
  // jalr names the link register even when it is the default one.
  if (IsMips(arch) && m.starts_with("jalr") && ourOps.starts_with("$ra, ") && SplitOps(theirOps).size() == 1)
    ourOps = ourOps.substr(5);

  std::string ourName = ours.mnemonic;
  if (m != ourName) {
    // Look for a same-meaning pair; on ARM the pair is on the base name and
    // the s and condition must agree.
    bool found = false;
    for (const auto& a : AliasTable()) {
      if (!ArchMatches(a.arch, arch)) continue;
      if (IsArm(arch) ? !ArmSuffixMatch(m, ourName, a.theirs, a.ours) : (m != a.theirs || ourName != a.ours))
        continue;
      std::string mapped = ourOps;
      if (a.ops && !a.ops(ourOps, theirOps, mapped)) continue;
      found = true;
      aliasUses_[std::string(a.arch) + " " + a.theirs + "/" + a.ours]++;
      ourOps = mapped;
      break;
    }
    if (!found) {
      Differ(arch + " mnemonic " + m + "/" + ourName, fixture, t, r);
      return;
    }
  }
  st.operands++;
  if (arch == "x86" && IsRelativeBranch(m)) {
    // We print a target as the signed sum of address and displacement
    // (0x-2 before address 0); the 32-bit instruction pointer wraps.
    auto a = Tokens(ourOps, arch, false), b = Tokens(theirOps, arch, true);
    if (a.size() == 1 && b.size() == 1 && a[0].num && b[0].num && ((a[0].value - b[0].value) & 0xFFFFFFFF) == 0)
      return;
  }
  if (!SameOperands(ourOps, theirOps, arch)) Differ(arch + " operands of " + m, fixture, t, r);
}

std::string Checker::Report(size_t examplesPerClass) const {
  std::ostringstream o;
  for (const auto& [a, st] : stats_) {
    o << a << ": binutils instructions " << st.total << ", confident rows " << st.decoded << ", undecoded "
      << st.undecoded << ", operand lists compared " << st.operands;
    if (st.boundaries)
      o << ", our sweep on " << st.sweepHits << " of " << st.boundaries << " boundaries, " << st.insideTheirs
        << " confident sweep rows inside their instructions";
    o << "\n";
  }
  if (!aliasUses_.empty()) {
    o << "alias pairs used:";
    for (const auto& [pair, n] : aliasUses_) o << " " << pair << " " << n << ";";
    o << "\n";
  }
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [cls, n] : classes_) order.push_back({-n, cls});
  std::sort(order.begin(), order.end());
  for (const auto& [negN, cls] : order) {
    o << "  " << -negN << "  " << cls << "\n";
    const auto& ex = examples_.at(cls);
    for (size_t i = 0; i < ex.size() && i < examplesPerClass; i++) o << "      " << ex[i] << "\n";
  }
  return o.str();
}

}  // namespace tq::keelmaw::disasm::crosscheck
