// x86 one-byte opcode map with groups 3 and 5.
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/x86.hpp"

namespace tq::keelmaw::disasm {
namespace {

constexpr std::array<std::string_view, 8> kAlu = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
constexpr std::array<std::string_view, 8> kShift = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};
constexpr std::array<std::string_view, 16> kCC = {"o", "no", "b",  "ae", "e", "ne", "be", "a",
                                                  "s", "ns", "p", "np", "l", "ge", "le", "g"};

Decoded fail() { return Decoded{"", "", false}; }

Decoded ok(std::string_view m, std::string ops = {}) { return Decoded{std::string(m), std::move(ops), true}; }

}  // namespace

std::string_view x86ConditionCode(int n) { return kCC[n & 15]; }

Decoded x86dec::grp3(int size) {
  ModRM m = modrmEx(size, true);
  switch (m.reg & 7) {
    case 0:
    case 1:
      return ok("test", JoinOps(m.rm, size == 8 ? immB() : immZ()));
    case 2:
      return ok("not", m.rm);
    case 3:
      return ok("neg", m.rm);
    case 4:
      return ok("mul", m.rm);
    case 5:
      return ok("imul", m.rm);
    case 6:
      return ok("div", m.rm);
    default:
      return ok("idiv", m.rm);
  }
}

Decoded x86dec::grp5() {
  if (pos >= size()) return fail();
  int reg = (peek() >> 3) & 7;
  switch (reg) {
    case 0:
      return ok("inc", modrmEx(opSize, true).rm);
    case 1:
      return ok("dec", modrmEx(opSize, true).rm);
    case 2:
      return ok("call", modrmEx(stackSize(), true).rm);
    case 3:
      return ok("callf", modrmEx(opSize, true).rm);
    case 4:
      return ok("jmp", modrmEx(stackSize(), true).rm);
    case 5:
      return ok("jmpf", modrmEx(opSize, true).rm);
    case 6:
      return ok("push", modrmEx(stackSize(), true).rm);
    default:
      return Decoded{"(bad)", modrmEx(opSize, true).rm, false};
  }
}

Decoded x86dec::decode1(uint8_t op) {
  const int r = (op & 7) + (rexB ? 8 : 0);
  if (op < 0x40) {
    int form = op & 7;
    if (form >= 6) return fail();
    std::string_view name = kAlu[op >> 3];
    switch (form) {
      case 0: {
        ModRM m = modrmEx(8, true);
        return ok(name, JoinOps(m.rm, regName(8, m.reg)));
      }
      case 1: {
        ModRM m = modrmEx(opSize, true);
        return ok(name, JoinOps(m.rm, regName(opSize, m.reg)));
      }
      case 2: {
        ModRM m = modrmEx(8, true);
        return ok(name, JoinOps(regName(8, m.reg), m.rm));
      }
      case 3: {
        ModRM m = modrmEx(opSize, true);
        return ok(name, JoinOps(regName(opSize, m.reg), m.rm));
      }
      case 4:
        return ok(name, "al, " + immB());
      default:
        return ok(name, JoinOps(accReg(), immZ()));
    }
  }
  if (op >= 0x40 && op <= 0x4F) {
    if (mode64) return fail();
    return ok(op < 0x48 ? "inc" : "dec", std::string(regName(opSize, op & 7)));
  }
  if (op >= 0x50 && op <= 0x57) return ok("push", std::string(regName(stackSize(), r)));
  if (op >= 0x58 && op <= 0x5F) return ok("pop", std::string(regName(stackSize(), r)));
  if (op >= 0x70 && op <= 0x7F) return ok(std::string("j").append(kCC[op & 15]), rel8());
  if (op >= 0x91 && op <= 0x97) return ok("xchg", JoinOps(accReg(), regName(opSize, r)));
  if (op >= 0xB0 && op <= 0xB7) return ok("mov", JoinOps(regName(8, r), immB()));
  if (op >= 0xB8 && op <= 0xBF) {
    if (opSize == 64) {
      std::string ops(regName(64, r));
      ops += ", 0x";
      appendHex(ops, u64());
      return ok("movabs", std::move(ops));
    }
    return ok("mov", JoinOps(regName(opSize, r), immZ()));
  }
  if (op >= 0xD8 && op <= 0xDF) return Decoded{"fpu", modrmEx(32, true).rm, false};

  switch (op) {
    case 0x63: {
      if (mode64) {
        ModRM m = modrmEx(32, true);
        return ok("movsxd", JoinOps(regName(64, m.reg), m.rm));
      }
      ModRM m = modrmEx(16, true);
      return ok("arpl", JoinOps(m.rm, regName(16, m.reg)));
    }
    case 0x68:
      return ok("push", immZ());
    case 0x69: {
      ModRM m = modrmEx(opSize, true);
      return ok("imul", JoinOps(regName(opSize, m.reg), m.rm, immZ()));
    }
    case 0x6A:
      return ok("push", immBs());
    case 0x6B: {
      ModRM m = modrmEx(opSize, true);
      return ok("imul", JoinOps(regName(opSize, m.reg), m.rm, immBs()));
    }
    case 0x80:
    case 0x82: {
      ModRM m = modrmEx(8, true);
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immB()));
    }
    case 0x81: {
      ModRM m = modrmEx(opSize, true);
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immZ()));
    }
    case 0x83: {
      ModRM m = modrmEx(opSize, true);
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immBs()));
    }
    case 0x84:
    case 0x86:
    case 0x88: {
      ModRM m = modrmEx(8, true);
      return ok(op == 0x84 ? "test" : op == 0x86 ? "xchg" : "mov", JoinOps(m.rm, regName(8, m.reg)));
    }
    case 0x85:
    case 0x87:
    case 0x89: {
      ModRM m = modrmEx(opSize, true);
      return ok(op == 0x85 ? "test" : op == 0x87 ? "xchg" : "mov", JoinOps(m.rm, regName(opSize, m.reg)));
    }
    case 0x8A: {
      ModRM m = modrmEx(8, true);
      return ok("mov", JoinOps(regName(8, m.reg), m.rm));
    }
    case 0x8B: {
      ModRM m = modrmEx(opSize, true);
      return ok("mov", JoinOps(regName(opSize, m.reg), m.rm));
    }
    case 0x8C: {
      ModRM m = modrmEx(16, true);
      return ok("mov", JoinOps(m.rm, segReg(m.reg)));
    }
    case 0x8D: {
      ModRM m = modrmEx(opSize, false);
      return ok("lea", JoinOps(regName(opSize, m.reg), m.rm));
    }
    case 0x8E: {
      ModRM m = modrmEx(16, true);
      return ok("mov", JoinOps(segReg(m.reg), m.rm));
    }
    case 0x8F:
      return ok("pop", modrmEx(stackSize(), true).rm);
    case 0x90:
      if (repeat == "rep") return ok("pause");
      if (!rexB) return ok("nop");
      return ok("xchg", JoinOps(accReg(), regName(opSize, r)));
    case 0x98:
      return ok(opSize == 16 ? "cbw" : opSize == 64 ? "cdqe" : "cwde");
    case 0x99:
      return ok(opSize == 16 ? "cwd" : opSize == 64 ? "cqo" : "cdq");
    case 0x9B:
      return ok("fwait");
    case 0x9C:
      return ok("pushf");
    case 0x9D:
      return ok("popf");
    case 0x9E:
      return ok("sahf");
    case 0x9F:
      return ok("lahf");
    case 0xA0:
      return ok("mov", "al, " + moffs());
    case 0xA1:
      return ok("mov", JoinOps(accReg(), moffs()));
    case 0xA2:
      return ok("mov", moffs() + ", al");
    case 0xA3: {
      std::string o = moffs();
      return ok("mov", JoinOps(o, accReg()));
    }
    case 0xA4:
    case 0xA6:
    case 0xAA:
    case 0xAC:
    case 0xAE: {
      std::string_view name = op == 0xA4   ? "movsb"
                              : op == 0xA6 ? "cmpsb"
                              : op == 0xAA ? "stosb"
                              : op == 0xAC ? "lodsb"
                                           : "scasb";
      return ok(std::string(repPfx()).append(name));
    }
    case 0xA5:
    case 0xA7:
    case 0xAB:
    case 0xAD:
    case 0xAF: {
      std::string_view name = op == 0xA5   ? "movs"
                              : op == 0xA7 ? "cmps"
                              : op == 0xAB ? "stos"
                              : op == 0xAD ? "lods"
                                           : "scas";
      return ok(std::string(repPfx()).append(name).append(sizeSuffix()));
    }
    case 0xA8:
      return ok("test", "al, " + immB());
    case 0xA9:
      return ok("test", JoinOps(accReg(), immZ()));
    case 0xC0:
    case 0xC1: {
      ModRM m = modrmEx(op == 0xC0 ? 8 : opSize, true);
      return ok(kShift[m.reg & 7], JoinOps(m.rm, immB()));
    }
    case 0xC2:
      return ok("ret", immW());
    case 0xC3:
      return ok("ret");
    case 0xC6: {
      ModRM m = modrmEx(8, true);
      return ok("mov", JoinOps(m.rm, immB()));
    }
    case 0xC7: {
      ModRM m = modrmEx(opSize, true);
      return ok("mov", JoinOps(m.rm, immZ()));
    }
    case 0xC8: {
      std::string a = immW();
      return ok("enter", JoinOps(a, immB()));
    }
    case 0xC9:
      return ok("leave");
    case 0xCA:
      return ok("retf", immW());
    case 0xCB:
      return ok("retf");
    case 0xCC:
      return ok("int3");
    case 0xCD:
      return ok("int", immB());
    case 0xCE:
      return ok("into");
    case 0xCF:
      return ok("iret");
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      ModRM m = modrmEx(op & 1 ? opSize : 8, true);
      return ok(kShift[m.reg & 7], m.rm + (op < 0xD2 ? ", 1" : ", cl"));
    }
    case 0xD7:
      return ok("xlat");
    case 0xE0:
    case 0xE1:
    case 0xE2:
      return ok(op == 0xE0 ? "loopne" : op == 0xE1 ? "loope" : "loop", rel8());
    case 0xE3:
      return ok(addrSize == 32 ? "jecxz" : "jrcxz", rel8());
    case 0xE4:
      return ok("in", "al, " + immB());
    case 0xE5:
      return ok("in", JoinOps(accReg(), immB()));
    case 0xE6:
      return ok("out", immB() + ", al");
    case 0xE7: {
      std::string i = immB();
      return ok("out", JoinOps(i, accReg()));
    }
    case 0xE8:
      return ok("call", rel32());
    case 0xE9:
      return ok("jmp", rel32());
    case 0xEB:
      return ok("jmp", rel8());
    case 0xEC:
      return ok("in", "al, dx");
    case 0xED:
      return ok("in", std::string(accReg()) + ", dx");
    case 0xEE:
      return ok("out", "dx, al");
    case 0xEF:
      return ok("out", "dx, " + std::string(accReg()));
    case 0xF1:
      return ok("int1");
    case 0xF4:
      return ok("hlt");
    case 0xF5:
      return ok("cmc");
    case 0xF6:
      return grp3(8);
    case 0xF7:
      return grp3(opSize);
    case 0xF8:
      return ok("clc");
    case 0xF9:
      return ok("stc");
    case 0xFA:
      return ok("cli");
    case 0xFB:
      return ok("sti");
    case 0xFC:
      return ok("cld");
    case 0xFD:
      return ok("std");
    case 0xFE: {
      ModRM m = modrmEx(8, true);
      return ok((m.reg & 7) == 0 ? "inc" : "dec", m.rm);
    }
    case 0xFF:
      return grp5();
    default:
      return fail();
  }
}

}  // namespace tq::keelmaw::disasm
