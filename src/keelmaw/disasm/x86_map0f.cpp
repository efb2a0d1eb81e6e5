// x86 two-byte (0F) map: the integer chain first, then the SSE part.
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/x86.hpp"

namespace tq::keelmaw::disasm {
namespace {

Decoded fail() { return Decoded{"", "", false}; }

Decoded ok(std::string_view m, std::string ops = {}) { return Decoded{std::string(m), std::move(ops), true}; }

}  // namespace

std::string_view x86dec::pfx2() const {
  // F2 and F3 select the instruction even beside a 66 prefix, which then
  // only changes the operand size.
  if (repeat == "rep") return "f3";
  if (repeat == "repne") return "f2";
  if (opSizePrefix) return "66";
  return "none";
}

std::string_view x86dec::sseScalar() const {
  std::string_view k = pfx2();
  if (k == "66") return "pd";
  if (k == "f2") return "sd";
  if (k == "f3") return "ss";
  return "ps";
}

Decoded x86dec::decode0F() {
  uint8_t op = u8();
  if (truncated) return fail();
  auto gvEv = [this](std::string_view name) {
    ModRM m = modrmEx(opSize, true);
    return ok(name, JoinOps(regName(opSize, m.reg), m.rm));
  };
  auto evGv = [this](std::string_view name) {
    ModRM m = modrmEx(opSize, true);
    return ok(name, JoinOps(m.rm, regName(opSize, m.reg)));
  };
  switch (op) {
    case 0x05:
      return ok("syscall");
    case 0x06:
      return ok("clts");
    case 0x07:
      return ok("sysret");
    case 0x08:
      return ok("invd");
    case 0x09:
      return ok("wbinvd");
    case 0x0B:
      return ok("ud2");
    case 0x1F:
      return ok("nop", modrmEx(opSize, true).rm);
    default:
      break;
  }
  if (op == 0x1E && repeat == "rep") {
    uint8_t b = peek();
    if (pos < size() && (b == 0xFA || b == 0xFB)) {
      pos++;
      return ok(b == 0xFA ? "endbr64" : "endbr32");
    }
    // The register form with reg field 1 reads the shadow-stack pointer.
    if ((b >> 6) == 3 && ((b >> 3) & 7) == 1) return fail();
    return ok("nop", modrmEx(opSize, true).rm);
  }
  if (op == 0x18 && (peek() >> 6) != 3 && ((peek() >> 3) & 7) < 4) {
    static constexpr std::array<std::string_view, 4> names = {"prefetchnta", "prefetcht0", "prefetcht1",
                                                              "prefetcht2"};
    std::string_view name = names[(peek() >> 3) & 3];
    return ok(name, modrmEx(8, true).rm);
  }
  // 1A and 1B hold the bound-register instructions, 1C with a memory
  // operand and reg field 0 cldemote: none of them a nop.
  if (op == 0x1A || op == 0x1B || (op == 0x1C && (peek() >> 6) != 3 && ((peek() >> 3) & 7) == 0)) return fail();
  // The rest of 18 to 1E is the reserved hint-nop space, operands of opSize.
  if (op >= 0x18 && op <= 0x1E) return ok("nop", modrmEx(opSize, true).rm);
  if (op >= 0x40 && op <= 0x4F) return gvEv(std::string("cmov").append(x86ConditionCode(op)));
  if (op >= 0x80 && op <= 0x8F) {
    // As for E8 and E9: a 16-bit displacement in 32-bit code under 66.
    if (opSize == 16 && mode64) return fail();
    return ok(std::string("j").append(x86ConditionCode(op)), opSize == 16 ? rel16() : rel32());
  }
  if (op >= 0x90 && op <= 0x9F) return ok(std::string("set").append(x86ConditionCode(op)), modrmEx(8, true).rm);
  if (op >= 0xC8 && op <= 0xCF) return ok("bswap", std::string(regName(opSize, (op & 7) + (rexB ? 8 : 0))));
  switch (op) {
    case 0x31:
      return ok("rdtsc");
    case 0x34:
      return ok("sysenter");
    case 0x35:
      return ok("sysexit");
    case 0xA2:
      return ok("cpuid");
    case 0x77:
      return ok("emms");
    case 0xA0:
      return ok("push", "fs");
    case 0xA1:
      return ok("pop", "fs");
    case 0xA8:
      return ok("push", "gs");
    case 0xA9:
      return ok("pop", "gs");
    case 0xA3:
      return evGv("bt");
    case 0xAB:
      return evGv("bts");
    case 0xB3:
      return evGv("btr");
    case 0xBB:
      return evGv("btc");
    case 0xBA: {
      ModRM m = modrmEx(opSize, true);
      static constexpr std::array<std::string_view, 4> names = {"bt", "bts", "btr", "btc"};
      int reg = m.reg & 7;
      if (reg < 4) return Decoded{"(bad)", m.rm, false};
      return ok(names[reg - 4], JoinOps(m.rm, immB()));
    }
    case 0xA4:
    case 0xAC: {
      ModRM m = modrmEx(opSize, true);
      std::string ops = JoinOps(m.rm, regName(opSize, m.reg));
      return ok(op == 0xA4 ? "shld" : "shrd", JoinOps(ops, immB()));
    }
    case 0xA5:
    case 0xAD: {
      ModRM m = modrmEx(opSize, true);
      return ok(op == 0xA5 ? "shld" : "shrd", JoinOps(m.rm, regName(opSize, m.reg)) + ", cl");
    }
    case 0xAF:
      return gvEv("imul");
    case 0xB0: {
      ModRM m = modrmEx(8, true);
      return ok("cmpxchg", JoinOps(m.rm, regName(8, m.reg)));
    }
    case 0xB1:
      return evGv("cmpxchg");
    case 0xB6:
    case 0xBE:
    case 0xB7:
    case 0xBF: {
      ModRM m = modrmEx(op == 0xB6 || op == 0xBE ? 8 : 16, true);
      return ok(op == 0xB6 || op == 0xB7 ? "movzx" : "movsx", JoinOps(regName(opSize, m.reg), m.rm));
    }
    case 0xBC:
      return gvEv(repeat == "rep" ? "tzcnt" : "bsf");
    case 0xBD:
      return gvEv(repeat == "rep" ? "lzcnt" : "bsr");
    case 0xC0: {
      ModRM m = modrmEx(8, true);
      return ok("xadd", JoinOps(m.rm, regName(8, m.reg)));
    }
    case 0xC1:
      return evGv("xadd");
    default:
      return sse0F(op);
  }
}

Decoded x86dec::sse0F(uint8_t op) {
  const std::string_view key = pfx2();
  const bool k66 = key == "66", none = key == "none", f3 = key == "f3", f2 = key == "f2";
  const bool regForm = (peek() >> 6) == 3;
  // The register form names an xmm register whatever the width.
  auto rmSize = [regForm](int memSize) { return regForm ? 128 : memSize; };
  // A memory operand has the width the instruction really reads or writes:
  // scalar single 32 bits, scalar double and the half moves 64, packed 128.
  auto xload = [this, rmSize](std::string_view name, int memSize = 128) {
    ModRM m = modrmEx(rmSize(memSize), true);
    return ok(name, JoinOps(regName(128, m.reg), m.rm));
  };
  auto xstore = [this, rmSize](std::string_view name, int memSize = 128) {
    ModRM m = modrmEx(rmSize(memSize), true);
    return ok(name, JoinOps(m.rm, regName(128, m.reg)));
  };
  // Without a 66 prefix the integer SIMD forms work on the 64-bit MMX
  // registers: mm for both operands, qword memory.
  auto mmLoad = [this](std::string_view name) {
    ModRM m = modrmMM(64);
    return ok(name, JoinOps(mmReg(m.reg), m.rm));
  };
  auto simdInt = [&](std::string_view name) {
    if (k66) return xload(name);
    if (none) return mmLoad(name);
    return fail();
  };
  auto scalar = [this](std::string_view stem) { return std::string(stem).append(sseScalar()); };
  const int scalarSize = f3 ? 32 : f2 ? 64 : 128;
  // General-register operands of the conversions and moves: 64 bits under REX.W, else 32.
  const int gprSize = rexW ? 64 : 32;
  switch (op) {
    case 0x10:
    case 0x11: {
      std::string_view name = k66 ? "movupd" : f3 ? "movss" : f2 ? "movsd" : "movups";
      return op == 0x10 ? xload(name, scalarSize) : xstore(name, scalarSize);
    }
    case 0x12:
    case 0x16: {
      const bool low = op == 0x12;
      if (f3) return xload(low ? "movsldup" : "movshdup");
      if (f2) return low ? xload("movddup", 64) : fail();
      // Between two registers the half moves are movhlps and movlhps; the
      // 66 forms need memory.
      if (regForm) return none ? xload(low ? "movhlps" : "movlhps") : fail();
      return xload(k66 ? (low ? "movlpd" : "movhpd") : (low ? "movlps" : "movhps"), 64);
    }
    case 0x13:
    case 0x17:
      if (regForm || f2 || f3) return fail();
      return xstore(op == 0x13 ? (k66 ? "movlpd" : "movlps") : (k66 ? "movhpd" : "movhps"), 64);
    case 0x14:
      if (f2 || f3) return fail();
      return xload(k66 ? "unpcklpd" : "unpcklps");
    case 0x28:
    case 0x29:
      if (f2 || f3) return fail();
      return op == 0x28 ? xload(k66 ? "movapd" : "movaps") : xstore(k66 ? "movapd" : "movaps");
    case 0x2A: {
      if (f2 || f3) {
        ModRM m = modrmEx(gprSize, true);
        return ok(scalar("cvtsi2"), JoinOps(regName(128, m.reg), m.rm));
      }
      // From two packed integers in an MMX register or a qword.
      ModRM m = modrmMM(64);
      return ok(k66 ? "cvtpi2pd" : "cvtpi2ps", JoinOps(regName(128, m.reg), m.rm));
    }
    case 0x2C:
    case 0x2D: {
      const bool trunc = op == 0x2C;
      if (f2 || f3) {
        // ss reads a dword, sd a qword; the result is a general register.
        ModRM m = modrmEx(rmSize(f3 ? 32 : 64), true);
        std::string name = trunc ? "cvtt" : "cvt";
        name += f3 ? "ss2si" : "sd2si";
        return ok(name, JoinOps(regName(gprSize, m.reg), m.rm));
      }
      // Packed to two integers in an MMX register: ps reads a qword, pd an xmmword.
      ModRM m = modrmEx(rmSize(k66 ? 128 : 64), true);
      std::string name = trunc ? "cvtt" : "cvt";
      name += k66 ? "pd2pi" : "ps2pi";
      return ok(name, JoinOps(mmReg(m.reg), m.rm));
    }
    case 0x2E:
    case 0x2F:
      if (f2 || f3) return fail();
      if (op == 0x2E) return xload(k66 ? "ucomisd" : "ucomiss", k66 ? 64 : 32);
      return xload(k66 ? "comisd" : "comiss", k66 ? 64 : 32);
    case 0x51:
      return xload(scalar("sqrt"), scalarSize);
    case 0x54:
    case 0x57:
      if (f2 || f3) return fail();
      if (op == 0x54) return xload(k66 ? "andpd" : "andps");
      return xload(k66 ? "xorpd" : "xorps");
    case 0x58:
      return xload(scalar("add"), scalarSize);
    case 0x59:
      return xload(scalar("mul"), scalarSize);
    case 0x5C:
      return xload(scalar("sub"), scalarSize);
    case 0x5D:
      return xload(scalar("min"), scalarSize);
    case 0x5E:
      return xload(scalar("div"), scalarSize);
    case 0x5F:
      return xload(scalar("max"), scalarSize);
    case 0x6E: {
      if (f2 || f3) return fail();
      ModRM m = modrmEx(gprSize, true);
      std::string_view dst = k66 ? regName(128, m.reg) : mmReg(m.reg);
      return ok(rexW ? "movq" : "movd", JoinOps(dst, m.rm));
    }
    case 0x6F:
    case 0x7F:
      if (!k66 && !f3) return fail();
      return op == 0x6F ? xload(k66 ? "movdqa" : "movdqu") : xstore(k66 ? "movdqa" : "movdqu");
    case 0x74:
      return simdInt("pcmpeqb");
    case 0x76:
      return simdInt("pcmpeqd");
    case 0x7E: {
      if (f3) return xload("movq", 64);
      if (f2) return fail();
      ModRM m = modrmEx(gprSize, true);
      std::string_view src = k66 ? regName(128, m.reg) : mmReg(m.reg);
      return ok(rexW ? "movq" : "movd", JoinOps(m.rm, src));
    }
    case 0xD6: {
      if (k66) return xstore("movq", 64);
      // Register to register between the MMX and xmm files only.
      if (none || !regForm) return fail();
      uint8_t b = u8();
      int reg = ((b >> 3) & 7) + (rexR ? 8 : 0), rm = (b & 7) + (rexB ? 8 : 0);
      if (f3) return ok("movq2dq", JoinOps(regName(128, reg), mmReg(rm)));
      return ok("movdq2q", JoinOps(mmReg(reg), regName(128, rm)));
    }
    case 0xEF:
      return simdInt("pxor");
    case 0xFC:
      return simdInt("paddb");
    case 0xFE:
      return simdInt("paddd");
    default:
      return fail();
  }
}

}  // namespace tq::keelmaw::disasm
