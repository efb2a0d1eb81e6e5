// x86 one-byte opcode map with groups 3 and 5.
#include <array>

#include "keelmaw/disasm/format.hpp"
#include "keelmaw/disasm/x86.hpp"

namespace tq::keelmaw::disasm {
namespace {

// The order is fixed by the encoding. The index is the opcode shifted right by three for opcodes
// below 40, and the ModRM reg field for 80 to 83; both number the operations alike. Opcode 2B
// gives 2B >> 3 = 5, which is sub.
constexpr std::array<std::string_view, 8> kAlu = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
// Indexed by the reg field of C0, C1 and D0 to D3. Entry 6 repeats shl because that encoding
// behaves as a second form of the left shift.
constexpr std::array<std::string_view, 8> kShift = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};
// Indexed by the low four bits of a conditional opcode. Each odd entry is the negation of the even
// one before it, so bit 0 of the opcode inverts the test.
constexpr std::array<std::string_view, 16> kCC = {"o", "no", "b",  "ae", "e", "ne", "be", "a",
                                                  "s", "ns", "p", "np", "l", "ge", "le", "g"};

// An empty mnemonic with a false flag stands for bytes that do not decode. Two results further
// down also carry false but keep some text: "(bad)" in grp5 and "fpu" in decode1.
Decoded fail() { return Decoded{"", "", false}; }

Decoded ok(std::string_view m, std::string ops = {}) { return Decoded{std::string(m), std::move(ops), true}; }

}  // namespace

// The mask lets callers pass a whole opcode: 84 from the two-byte map gives 4, hence "e" for je,
// and 9F gives 15, hence "g" for setg.
std::string_view x86ConditionCode(int n) { return kCC[n & 15]; }

// Opcodes F6 and F7 share this group, and the ModRM reg field selects the operation. The operand
// is decoded first because its bytes come before any immediate in the instruction stream.
Decoded x86dec::grp3(int size) {
  ModRM m = modrmEx(size, true);
  switch (m.reg & 7) {
    case 0:
    case 1:
      // Only test has an immediate; the other operations of the group end with the ModRM operand.
      // Reading one for them would swallow the start of the next instruction.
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

// The reg field is peeked at before the operand is decoded, since it decides the operand width:
// opSize for inc and dec, stackSize() for near call, jmp and push, and a pointer width for the far
// transfers.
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
    case 5: {
      // A far transfer reads a pointer from memory: selector and offset, a
      // dword with a 66 prefix, else a 48-bit fword. No register form exists.
      if ((peek() >> 6) == 3) return fail();
      const char* name = reg == 3 ? "callf" : "jmpf";
      // The width is the 16-bit selector plus the offset: 16 + 16 = 32 under a 66 prefix,
      // otherwise 32 + 16 = 48.
      return ok(name, modrmEx(opSize == 16 ? 32 : 48, true).rm);
    }
    case 4:
      return ok("jmp", modrmEx(stackSize(), true).rm);
    case 6:
      return ok("push", modrmEx(stackSize(), true).rm);
    default:
      // Reg field 7 is undefined. The operand is still decoded and returned as text, but the flag
      // is false.
      return Decoded{"(bad)", modrmEx(opSize, true).rm, false};
  }
}

// Opcodes laid out in regular ranges are handled first by arithmetic on the opcode, and the switch
// takes the remaining ones singly. ModRM operands are read into a local before any immediate is
// fetched, which keeps the reads in stream order.
Decoded x86dec::decode1(uint8_t op) {
  // The register number held in the opcode itself, widened by REX.B: opcode 53 gives 3, or 11 with
  // the bit set. It means something only for opcodes that embed a register.
  const int r = (op & 7) + (rexB ? 8 : 0);
  if (op < 0x40) {
    int form = op & 7;
    // Slots 6 and 7 of each row hold no arithmetic form; they are segment pushes and pops,
    // prefixes, decimal adjusts and the 0F escape. They must be turned away before the table
    // lookup names them add, or and so on.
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
    // In 64-bit mode these sixteen bytes are REX prefixes, not instructions. The one-byte inc and
    // dec exist only outside it, which is why the register below needs no REX.B part.
    if (mode64) return fail();
    return ok(op < 0x48 ? "inc" : "dec", std::string(regName(opSize, op & 7)));
  }
  // Push and pop take their width from stackSize() and not opSize, because in 64-bit mode they
  // work on 64-bit registers without needing REX.W.
  if (op >= 0x50 && op <= 0x57) return ok("push", std::string(regName(stackSize(), r)));
  if (op >= 0x58 && op <= 0x5F) return ok("pop", std::string(regName(stackSize(), r)));
  if (op >= 0x70 && op <= 0x7F) return ok(std::string("j").append(kCC[op & 15]), rel8());
  // The range starts at 91 because 90 would exchange the accumulator with itself; the switch below
  // sorts out its special meanings.
  if (op >= 0x91 && op <= 0x97) return ok("xchg", JoinOps(accReg(), regName(opSize, r)));
  if (op >= 0xB0 && op <= 0xB7) return ok("mov", JoinOps(regName(8, r), immB()));
  if (op >= 0xB8 && op <= 0xBF) {
    // Only this mov takes a full eight-byte immediate, and only at 64-bit operand size. It is
    // printed as movabs, so it stays distinct from the C7 form, whose immediate is shorter.
    if (opSize == 64) {
      std::string ops(regName(64, r));
      ops += ", 0x";
      appendHex(ops, u64());
      return ok("movabs", std::move(ops));
    }
    return ok("mov", JoinOps(regName(opSize, r), immZ()));
  }
  // Floating-point escapes are not told apart. They share one mnemonic and a false flag, with the
  // ModRM operand shown as if it were 32 bits wide.
  if (op >= 0xD8 && op <= 0xDF) return Decoded{"fpu", modrmEx(32, true).rm, false};

  switch (op) {
    case 0x63: {
      if (mode64) {
        // The destination has the operand size; only REX.W makes it 64-bit.
        ModRM m = modrmEx(32, true);
        return ok("movsxd", JoinOps(regName(opSize, m.reg), m.rm));
      }
      ModRM m = modrmEx(16, true);
      return ok("arpl", JoinOps(m.rm, regName(16, m.reg)));
    }
    case 0x68:
      // A 66 prefix pushes two bytes; in 64-bit mode the four-byte
      // immediate is sign-extended to the eight bytes pushed.
      if (opSize == 16) return ok("pushw", immW());
      // The cast to int32_t has to come before the widening, or the upper half would be filled
      // with zeros. An immediate of 80000000 becomes FFFFFFFF80000000.
      if (mode64) return ok("push", hexU(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32())))));
      return ok("push", hexU(u32()));
    case 0x69: {
      ModRM m = modrmEx(opSize, true);
      return ok("imul", JoinOps(regName(opSize, m.reg), m.rm, immZ()));
    }
    case 0x6A:
      if (opSize == 16) return ok("pushw", immBs(16));
      return ok("push", immBs(mode64 ? 64 : 32));
    case 0x6B: {
      ModRM m = modrmEx(opSize, true);
      return ok("imul", JoinOps(regName(opSize, m.reg), m.rm, immBs(opSize)));
    }
    case 0x82:
      // Outside 64-bit mode 82 is a duplicate of 80, so it falls through to the same decoding.
      if (mode64) return fail();  // invalid in 64-bit mode
      [[fallthrough]];
    case 0x80: {
      ModRM m = modrmEx(8, true);
      // The reg field selects the operation here, not a register. Masking with 7 keeps the index
      // inside the eight names whatever higher bit m.reg carries.
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immB()));
    }
    case 0x81: {
      ModRM m = modrmEx(opSize, true);
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immZ()));
    }
    case 0x83: {
      ModRM m = modrmEx(opSize, true);
      // Opcode 83 is the short form of 81: one immediate byte, sign-extended to the operand size,
      // which is why opSize is passed along.
      return ok(kAlu[m.reg & 7], JoinOps(m.rm, immBs(opSize)));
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
      // Segment registers 6 and 7 do not exist. A register destination
      // takes the selector at the operand size; memory gets its 16 bits.
      if (((peek() >> 3) & 7) > 5) return fail();
      ModRM m = modrmEx((peek() >> 6) == 3 ? opSize : 16, true);
      return ok("mov", JoinOps(m.rm, segReg(m.reg)));
    }
    case 0x8D: {
      if ((peek() >> 6) == 3) return fail();  // lea needs a memory operand
      // lea computes an address without touching memory, and this is the one call that passes
      // false as the second argument of modrmEx.
      ModRM m = modrmEx(opSize, false);
      return ok("lea", JoinOps(regName(opSize, m.reg), m.rm));
    }
    case 0x8E: {
      // cs cannot be loaded by mov, and 6 and 7 name no register.
      if (int sreg = (peek() >> 3) & 7; sreg == 1 || sreg > 5) return fail();
      ModRM m = modrmEx(16, true);
      return ok("mov", JoinOps(segReg(m.reg), m.rm));
    }
    case 0x8F:
      // Only reg field 0 is pop; the others are invalid or, with a map
      // number of 8 and above, the start of a three-byte XOP prefix.
      if (((peek() >> 3) & 7) != 0) return fail();
      return ok("pop", modrmEx(stackSize(), true).rm);
    case 0x90:
      // The order of these tests matters. F3 90 is pause; a plain 90 is nop; with REX.B the
      // register number is 0 + 8 = 8, so it is a real exchange with the accumulator.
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
      return ok(opSize == 16 ? "pushfw" : "pushf");
    case 0x9D:
      return ok(opSize == 16 ? "popfw" : "popf");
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
      return ok(opSize == 16 ? "retw" : "ret", immW());
    case 0xC3:
      return ok(opSize == 16 ? "retw" : "ret");
    case 0xC6: {
      // Reg field 0 is mov; 7 holds xabort/xbegin, the rest are invalid.
      if (((peek() >> 3) & 7) != 0) return fail();
      ModRM m = modrmEx(8, true);
      return ok("mov", JoinOps(m.rm, immB()));
    }
    case 0xC7: {
      if (((peek() >> 3) & 7) != 0) return fail();
      ModRM m = modrmEx(opSize, true);
      return ok("mov", JoinOps(m.rm, immZ()));
    }
    case 0xC8: {
      // The two-byte frame size precedes the one-byte nesting level. C++ does not fix the order in
      // which arguments are evaluated, so the first read gets its own statement.
      std::string a = immW();
      return ok(opSize == 16 ? "enterw" : "enter", JoinOps(a, immB()));
    }
    case 0xC9:
      return ok(opSize == 16 ? "leavew" : "leave");
    case 0xCA:
      return ok(farRetName(), immW());
    case 0xCB:
      return ok(farRetName());
    case 0xCC:
      return ok("int3");
    case 0xCD:
      return ok("int", immB());
    case 0xCE:
      if (mode64) return fail();  // invalid in 64-bit mode
      return ok("into");
    case 0xCF:
      return ok(opSize == 16 ? "iretw" : opSize == 64 ? "iretq" : "iret");
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      // Bit 0 of the opcode picks the width and bit 1 the count: D1 shifts an opSize operand by 1,
      // D2 a byte by cl.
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
      // The counter register follows the address size, not the operand size, so a 67 prefix
      // changes the mnemonic and a 66 prefix does not.
      return ok(addrSize == 16 ? "jcxz" : addrSize == 32 ? "jecxz" : "jrcxz", rel8());
    case 0xE4:
      return ok("in", "al, " + immB());
    case 0xE5:
      // Port transfers go through ioAccReg() and not accReg(), as in and out have no 64-bit form.
      return ok("in", JoinOps(ioAccReg(), immB()));
    case 0xE6:
      return ok("out", immB() + ", al");
    case 0xE7: {
      std::string i = immB();
      return ok("out", JoinOps(i, ioAccReg()));
    }
    case 0xE8:
    case 0xE9:
      // With a 66 prefix the displacement is two bytes in 32-bit code; in
      // 64-bit code the processors disagree on its width.
      if (opSize == 16) {
        if (mode64) return fail();
        return ok(op == 0xE8 ? "callw" : "jmpw", rel16());
      }
      return ok(op == 0xE8 ? "call" : "jmp", rel32());
    case 0xEB:
      return ok("jmp", rel8());
    case 0xEC:
      return ok("in", "al, dx");
    case 0xED:
      return ok("in", std::string(ioAccReg()) + ", dx");
    case 0xEE:
      return ok("out", "dx, al");
    case 0xEF:
      return ok("out", "dx, " + std::string(ioAccReg()));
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
      // Only inc and dec exist in this group.
      if (((peek() >> 3) & 7) > 1) return fail();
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
