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
  if (opSizePrefix) return "66";
  if (repeat == "rep") return "f3";
  if (repeat == "repne") return "f2";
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
    uint8_t b = u8();
    return ok(b == 0xFA ? "endbr64" : b == 0xFB ? "endbr32" : "nop");
  }
  if (op >= 0x18 && op <= 0x1E) return ok("nop", modrmEx(8, true).rm);
  if (op >= 0x40 && op <= 0x4F) return gvEv(std::string("cmov").append(x86ConditionCode(op)));
  if (op >= 0x80 && op <= 0x8F) return ok(std::string("j").append(x86ConditionCode(op)), rel32());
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
  const bool k66 = key == "66";
  // The register form names an xmm register whatever the width.
  auto rmSize = [this](int memSize) { return (peek() >> 6) == 3 ? 128 : memSize; };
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
  auto scalar = [this](std::string_view stem) { return std::string(stem).append(sseScalar()); };
  const int scalarSize = key == "f3" ? 32 : key == "f2" ? 64 : 128;
  switch (op) {
    case 0x10:
    case 0x11: {
      std::string_view name = key == "66" ? "movupd" : key == "f3" ? "movss" : key == "f2" ? "movsd" : "movups";
      return op == 0x10 ? xload(name, scalarSize) : xstore(name, scalarSize);
    }
    case 0x12:
      return xload(k66 ? "movlpd" : "movlps", key == "f3" ? 128 : 64);
    case 0x13:
      return xstore(k66 ? "movlpd" : "movlps", 64);
    case 0x14:
      return xload(k66 ? "unpcklpd" : "unpcklps");
    case 0x16:
      return xload(k66 ? "movhpd" : "movhps", key == "f3" ? 128 : 64);
    case 0x17:
      return xstore(k66 ? "movhpd" : "movhps", 64);
    case 0x28:
      return xload(k66 ? "movapd" : "movaps");
    case 0x29:
      return xstore(k66 ? "movapd" : "movaps");
    case 0x2A: {
      ModRM m = modrmEx(opSize, true);
      return ok(scalar("cvtsi2"), JoinOps(regName(128, m.reg), m.rm));
    }
    case 0x2C:
    case 0x2D: {
      // ss reads a dword, sd and the packed-to-MMX forms a qword, pd an xmmword.
      ModRM m = modrmEx(rmSize(key == "f3" ? 32 : k66 ? 128 : 64), true);
      return ok("cvt", JoinOps(regName(opSize, m.reg), m.rm));
    }
    case 0x2E:
      return xload(k66 ? "ucomisd" : "ucomiss", k66 ? 64 : 32);
    case 0x2F:
      return xload(k66 ? "comisd" : "comiss", k66 ? 64 : 32);
    case 0x51:
      return xload(scalar("sqrt"), scalarSize);
    case 0x54:
      return xload(k66 ? "andpd" : "andps");
    case 0x57:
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
      ModRM m = modrmEx(opSize == 64 ? 64 : 32, true);
      return ok(opSize == 64 ? "movq" : "movd", JoinOps(regName(128, m.reg), m.rm));
    }
    case 0x6F:
    case 0x7F:
      if (key != "66" && key != "f3") return fail();
      return op == 0x6F ? xload(k66 ? "movdqa" : "movdqu") : xstore(k66 ? "movdqa" : "movdqu");
    case 0x74:
      return xload("pcmpeqb");
    case 0x76:
      return xload("pcmpeqd");
    case 0x7E: {
      if (key == "f3") return xload("movq", 64);
      ModRM m = modrmEx(opSize == 64 ? 64 : 32, true);
      return ok(opSize == 64 ? "movq" : "movd", JoinOps(m.rm, regName(128, m.reg)));
    }
    case 0xD6:
      return xstore("movq", 64);
    case 0xEF:
      return xload("pxor");
    case 0xFC:
      return xload("paddb");
    case 0xFE:
      return xload("paddd");
    default:
      return fail();
  }
}

}  // namespace tq::keelmaw::disasm
