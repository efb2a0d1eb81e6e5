/*
 * Feeds fixed byte strings to the x86 decoder in 32-bit and 64-bit mode and compares the rows it
 * returns with expected text. The large tables hold one instruction per case; RunTable decodes
 * each and checks only the first row. The sequence tests compare every row of a short input, which
 * shows where the sweep resumes after bytes it cannot decode and which rows lose their confidence.
 * The last tests cover rip-relative targets and very long prefix runs. The tests share only
 * constant tables, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "keelmaw/disasm/disasm.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {
using testing::Hex;
using testing::RowLen;
using testing::RowText;

// One instruction per case: the first row must cover `len` bytes (0: the
// whole input) and read as given.
struct X86Case {
  // RunTable compares this with 64 alone; every other value selects the "x86" decoder.
  int mode;  // 32 or 64
  // Address of the first byte. Relative targets count from the end of the instruction: EB FE at
  // 0x1000 is two bytes long, so its target is 0x1002 - 2 = 0x1000. A base of 0 lets a backward
  // jump go negative: EB FC gives 2 - 4, printed as 0x-2.
  int64_t base;
  // Hex text for the whole input. It may hold more bytes than the first row takes, as in "48 48 89
  // E5", where the row is only the first 48; such a case must set len.
  const char* bytes;
  // Compared exactly, with a printed prefix as part of the name, as in "lock inc" or "rep movsb".
  // A byte that starts nothing decodable has the name "db".
  const char* mnemonic;
  // Also compared exactly, so spacing, the sign of a displacement and the "; 0x1017" target after
  // a rip-relative operand all count. For a "db" row this is the byte as two hex digits; for an
  // instruction without operands it is empty.
  const char* operands;
  // The tables set this to false for "db", "(bad)" and "fpu" rows; a row with real instruction
  // text is expected to be confident.
  bool confident = true;
  // Needed when the row is shorter than the input: "0F BA C0 05" has four bytes, but its "(bad)"
  // row covers three. A lone "48" can leave it at 0, because the one-byte row is the whole input.
  size_t len = 0;
};

// Base for cases that mostly print no address, though RunTable still checks it through the row's
// offset. One case does print a target derived from it: the ucomisd with a zero displacement is 8
// bytes long and shows 0x1008, so a new value here needs new text there.
constexpr int64_t kB = 0x1000;

// Core: prefixes, REX, ModRM/SIB, 16-bit addressing, immediates, targets.
const X86Case kCoreCases[] = {
    {64, kB, "48 89 E5", "mov", "rbp, rsp"},
    {64, kB, "66 89 C8", "mov", "ax, cx"},
    {64, kB, "66 48 89 C8", "mov", "rax, rcx"},
    {64, kB, "41 50", "push", "r8"},
    {64, kB, "66 50", "push", "ax"},
    {64, kB, "40 88 C6", "mov", "sil, al"},
    {64, kB, "88 C6", "mov", "dh, al"},
    {64, kB, "8B 44 24 08", "mov", "eax, dword ptr [rsp+0x8]"},
    {32, kB, "8B 45 F8", "mov", "eax, dword ptr [ebp-0x8]"},
    {64, kB, "42 8B 04 A0", "mov", "eax, dword ptr [rax+r12*4]"},
    {64, kB, "8D 04 8D 00 00 00 00", "lea", "eax, [rcx*4+0x0]"},
    {64, kB, "8B 04 25 78 56 34 12", "mov", "eax, dword ptr [0x12345678]"},
    {64, kB, "64 48 8B 04 25 28 00 00 00", "mov", "rax, qword ptr fs:[0x28]"},
    {64, 0x1000, "48 8B 05 10 00 00 00", "mov", "rax, qword ptr [rip+0x10] ; 0x1017"},
    {64, 0x1000, "C7 05 F0 FF FF FF 01 00 00 00", "mov", "dword ptr [rip-0x10], 0x1 ; 0xffa"},
    {64, 0x1000, "67 8B 05 10 00 00 00", "mov", "eax, dword ptr [eip+0x10] ; 0x1017"},  // 32-bit address
    {64, 0, "67 8B 05 00 F0 FF FF", "mov", "eax, dword ptr [eip-0x1000] ; 0xfffff007"},  // wraps at 32 bits
    {32, kB, "8B 05 10 00 00 00", "mov", "eax, dword ptr [0x10]"},
    {64, kB, "67 8B 00", "mov", "eax, dword ptr [eax]"},
    {32, kB, "67 8B 46 08", "mov", "eax, dword ptr [bp+0x8]"},
    {32, kB, "67 8B 06 34 12", "mov", "eax, dword ptr [0x1234]"},
    {32, kB, "67 8B 00", "mov", "eax, dword ptr [bx+si]"},
    {32, kB, "67 8B 87 FE FF", "mov", "eax, dword ptr [bx-0x2]"},
    {32, kB, "8B 45 00", "mov", "eax, dword ptr [ebp+0x0]"},
    {64, kB, "41 8B 45 00", "mov", "eax, dword ptr [r13+0x0]"},
    {64, kB, "42 8B 04 2D 00 00 00 00", "mov", "eax, dword ptr [r13+0x0]"},
    {64, kB, "41 8B 04 24", "mov", "eax, dword ptr [r12]"},
    {64, kB, "8B 04 24", "mov", "eax, dword ptr [rsp]"},
    {64, kB, "41 8B 04 25 00 00 00 00", "mov", "eax, dword ptr [0x0]"},
    {64, kB, "8B 04 25 F0 FF FF FF", "mov", "eax, dword ptr [0xfffffffffffffff0]"},
    {32, kB, "8B 04 25 F0 FF FF FF", "mov", "eax, dword ptr [0xfffffff0]"},
    {64, kB, "2E 8B 00", "mov", "eax, dword ptr cs:[rax]"},
    {64, kB, "83 C0 FF", "add", "eax, 0xffffffff"},  // sign-extended to the operand size
    {64, kB, "48 C7 C0 FF FF FF FF", "mov", "rax, 0xffffffffffffffff"},  // imm32 sign-extended under REX.W
    {64, kB, "48 C7 C1 FF FF FF FF", "mov", "rcx, 0xffffffffffffffff"},
    {64, kB, "C7 C0 FF FF FF FF", "mov", "eax, 0xffffffff"},
    {64, kB, "48 81 E4 F0 FF FF FF", "and", "rsp, 0xfffffffffffffff0"},
    {64, kB, "48 69 C0 00 00 00 80", "imul", "rax, rax, 0xffffffff80000000"},
    {64, kB, "48 05 FF FF FF 7F", "add", "rax, 0x7fffffff"},
    {64, kB, "48 A9 FE FF FF FF", "test", "rax, 0xfffffffffffffffe"},
    {64, kB, "66 B8 34 12", "mov", "ax, 0x1234"},
    {64, 0x1000, "EB FE", "jmp", "0x1000"},
    {32, 0, "E8 FB FF FF FF", "call", "0x0"},
    {32, 0, "EB FC", "jmp", "0x-2"},
    {64, kB, "F0 FF 00", "lock inc", "dword ptr [rax]"},
    {64, kB, "F0 83 47 20 01", "lock add", "dword ptr [rdi+0x20], 0x1"},
    {32, kB, "F0 0F C7 0E", "db", "0xf0", false, 1},
    {64, 0x1000, "2E 74 00", "je", "0x1003"},
    {64, kB, "48", "db", "0x48", false},
    {64, kB, "48 48 89 E5", "db", "0x48", false, 1},
    {64, kB, "48 66 90", "db", "0x48", false, 1},
    {64, kB, "66 66 66 90", "nop", ""},
    {64, kB, "F2 F3 A4", "rep movsb", ""},
    {64, kB, "F3 F2 A4", "repne movsb", ""},
    {64, kB, "26 64 8B 00", "mov", "eax, dword ptr fs:[rax]"},
    {64, kB, "8B", "db", "0x8b", false},
    {64, kB, "8B 44 24", "db", "0x8b", false, 1},
    {64, kB, "E9 00 00", "db", "0xe9", false, 1},
};

// One-byte map, groups 3 and 5, string instructions.
const X86Case kMap1Cases[] = {
    {64, kB, "55", "push", "rbp"},
    {32, kB, "55", "push", "ebp"},
    {64, kB, "66 55", "push", "bp"},
    {64, kB, "41 5C", "pop", "r12"},
    {32, kB, "40", "inc", "eax"},
    {32, kB, "4F", "dec", "edi"},
    {32, kB, "66 48", "dec", "ax"},
    {64, kB, "31 C0", "xor", "eax, eax"},
    {64, kB, "48 31 C0", "xor", "rax, rax"},
    {64, kB, "04 05", "add", "al, 0x5"},
    {64, kB, "48 05 78 56 34 12", "add", "rax, 0x12345678"},
    {64, kB, "66 3D 34 12", "cmp", "ax, 0x1234"},
    {64, kB, "48 83 EC 20", "sub", "rsp, 0x20"},
    {64, kB, "48 83 C4 F0", "add", "rsp, 0xfffffffffffffff0"},
    {64, kB, "80 38 00", "cmp", "byte ptr [rax], 0x0"},
    {32, kB, "82 C0 01", "add", "al, 0x1"},
    {64, kB, "85 C0", "test", "eax, eax"},
    {64, 0x1000, "74 05", "je", "0x1007"},
    {64, 0x1000, "7F FE", "jg", "0x1000"},
    {64, kB, "8D 4C 24 10", "lea", "ecx, [rsp+0x10]"},
    {64, kB, "8C D8", "mov", "eax, ds"},  // a register takes the selector at the operand size
    {64, kB, "66 8C D8", "mov", "ax, ds"},
    {64, kB, "8C 18", "mov", "word ptr [rax], ds"},
    {64, kB, "8E D8", "mov", "ds, ax"},

    {64, kB, "48 63 C1", "movsxd", "rax, ecx"},
    {32, kB, "63 C1", "arpl", "cx, ax"},
    {64, kB, "6A 01", "push", "0x1"},
    {64, kB, "68 00 10 00 00", "push", "0x1000"},
    {64, kB, "6B C0 FF", "imul", "eax, eax, 0xffffffff"},
    {64, kB, "69 C0 10 27 00 00", "imul", "eax, eax, 0x2710"},
    {64, kB, "8F 00", "pop", "qword ptr [rax]"},
    {64, kB, "90", "nop", ""},
    {64, kB, "F3 90", "pause", ""},
    {64, kB, "41 90", "xchg", "eax, r8d"},
    {64, kB, "49 90", "xchg", "rax, r8"},
    {64, kB, "93", "xchg", "eax, ebx"},
    {64, kB, "48 98", "cdqe", ""},
    {64, kB, "66 98", "cbw", ""},
    {64, kB, "98", "cwde", ""},
    {64, kB, "48 99", "cqo", ""},
    {64, kB, "9C", "pushf", ""},
    {64, kB, "66 9C", "pushfw", ""},
    {64, kB, "66 9D", "popfw", ""},
    {64, kB, "F3 A4", "rep movsb", ""},
    {64, kB, "F3 48 AB", "rep stosq", ""},
    {64, kB, "66 A5", "movsw", ""},
    {64, kB, "A5", "movsd", ""},
    {64, kB, "F2 AE", "repne scasb", ""},
    {64, kB, "F3 A6", "rep cmpsb", ""},
    {64, kB, "F3 C3", "ret", ""},
    {64, kB, "A1 88 77 66 55 44 33 22 11", "mov", "eax, [0x1122334455667788]"},
    {32, kB, "64 A1 28 00 00 00", "mov", "eax, fs:[0x28]"},
    {32, kB, "67 A0 34 12", "mov", "al, [0x1234]"},
    {64, kB, "67 A3 78 56 34 12", "mov", "[0x12345678], eax"},
    {64, kB, "A2 00 00 00 00 00 00 00 00", "mov", "[0x0], al"},
    {64, kB, "41 B0 41", "mov", "r8b, 0x41"},
    {64, kB, "B4 01", "mov", "ah, 0x1"},
    {64, kB, "48 B8 88 77 66 55 44 33 22 11", "movabs", "rax, 0x1122334455667788"},
    {64, kB, "B8 01 00 00 00", "mov", "eax, 0x1"},
    {64, kB, "C1 E0 04", "shl", "eax, 0x4"},
    {64, kB, "D1 F0", "shl", "eax, 1"},
    {64, kB, "D1 F8", "sar", "eax, 1"},
    {64, kB, "D3 E8", "shr", "eax, cl"},
    {64, kB, "D0 C0", "rol", "al, 1"},
    {64, kB, "C2 08 00", "ret", "0x8"},
    {64, kB, "C3", "ret", ""},
    {64, kB, "66 C3", "retw", ""},
    {64, kB, "C6 00 05", "mov", "byte ptr [rax], 0x5"},
    {64, kB, "48 C7 00 FF FF FF FF", "mov", "qword ptr [rax], 0xffffffffffffffff"},
    {64, kB, "C8 10 00 00", "enter", "0x10, 0x0"},
    {64, kB, "C9", "leave", ""},
    {64, kB, "66 C9", "leavew", ""},
    {64, kB, "66 C8 10 00 00", "enterw", "0x10, 0x0"},
    {64, kB, "CA 04 00", "retf", "0x4"},
    {64, kB, "48 CB", "retfq", ""},
    {64, kB, "66 CB", "retfw", ""},
    {64, kB, "CF", "iret", ""},
    {64, kB, "48 CF", "iretq", ""},
    {32, kB, "66 CF", "iretw", ""},
    {64, kB, "CD 80", "int", "0x80"},
    {64, kB, "CC", "int3", ""},
    {32, kB, "CE", "into", ""},
    {64, kB, "D9 C0", "fpu", "eax", false},
    {32, kB, "DD 45 F8", "fpu", "dword ptr [ebp-0x8]", false},
    {64, kB, "DF 2C 24", "fpu", "dword ptr [rsp]", false},
    {64, 0x1000, "E3 FE", "jrcxz", "0x1000"},
    {32, 0x1000, "E3 FE", "jecxz", "0x1000"},
    {64, 0x1000, "67 E3 FD", "jecxz", "0x1000"},
    {64, 0x1000, "E2 FE", "loop", "0x1000"},
    {64, 0x1000, "E8 00 00 00 00", "call", "0x1005"},
    {64, kB, "ED", "in", "eax, dx"},
    {64, kB, "E4 60", "in", "al, 0x60"},
    {64, kB, "E7 60", "out", "0x60, eax"},
    {64, kB, "EE", "out", "dx, al"},
    {64, kB, "66 EF", "out", "dx, ax"},
    {64, kB, "F6 C1 01", "test", "cl, 0x1"},
    {64, kB, "F7 C1 00 01 00 00", "test", "ecx, 0x100"},
    {64, kB, "F7 D8", "neg", "eax"},
    {64, kB, "F7 D0", "not", "eax"},
    {64, kB, "48 F7 F1", "div", "rcx"},
    {64, kB, "F7 7D 00", "idiv", "dword ptr [rbp+0x0]"},
    {64, kB, "FE C8", "dec", "al"},
    {64, kB, "FE 00", "inc", "byte ptr [rax]"},
    {64, kB, "FF D0", "call", "rax"},
    {32, kB, "FF D0", "call", "eax"},
    {64, kB, "66 FF D0", "call", "ax"},
    {64, kB, "FF 30", "push", "qword ptr [rax]"},
    {64, kB, "FF 18", "callf", "fword ptr [rax]"},
    {64, kB, "FF 24 C5 00 00 00 00", "jmp", "qword ptr [rax*8+0x0]"},
    {64, kB, "41 FF E3", "jmp", "r11"},
    {64, kB, "FF F8", "(bad)", "eax", false},
    {64, kB, "06", "db", "0x06", false},
    {32, kB, "06", "db", "0x06", false},
    {64, kB, "FF", "db", "0xff", false},
    {64, kB, "40", "db", "0x40", false},
    {64, kB, "62 00", "db", "0x62", false, 1},
    {64, kB, "C4 E2 79 18 00", "db", "0xc4", false, 1},
};

// Two-byte map and SSE.
const X86Case kMap0FCases[] = {
    {64, kB, "0F 05", "syscall", ""},
    {64, kB, "0F 0B", "ud2", ""},
    {64, kB, "F3 0F 1E FA", "endbr64", ""},
    {64, kB, "F3 0F 1E FB", "endbr32", ""},
    {64, kB, "F3 0F 1E C8", "db", "0xf3", false, 1},  // rdssp
    {64, kB, "F3 0F 1E 40 08", "nop", "dword ptr [rax+0x8]"},
    {64, kB, "F3 0F 1E", "db", "0xf3", false, 1},
    {64, kB, "0F 1F 44 00 00", "nop", "dword ptr [rax+rax+0x0]"},
    {64, kB, "66 0F 1F 84 00 00 00 00 00", "nop", "word ptr [rax+rax+0x0]"},
    {64, kB, "0F 1F 40 00", "nop", "dword ptr [rax+0x0]"},
    {64, kB, "0F 18 00", "prefetchnta", "byte ptr [rax]"},
    {64, kB, "0F 18 08", "prefetcht0", "byte ptr [rax]"},
    {64, kB, "0F 18 18", "prefetcht2", "byte ptr [rax]"},
    {64, kB, "0F 18 20", "nop", "dword ptr [rax]"},
    {64, kB, "0F 18 C8", "nop", "eax"},
    {64, kB, "0F 1E C0", "nop", "eax"},
    {64, kB, "66 0F 19 00", "nop", "word ptr [rax]"},
    {64, kB, "0F 1A 00", "db", "0x0f", false, 1},  // bndldx
    {64, kB, "0F 1B 00", "db", "0x0f", false, 1},  // bndstx
    {64, kB, "0F 1C 00", "db", "0x0f", false, 1},  // cldemote
    {64, kB, "0F 1C 08", "nop", "dword ptr [rax]"},
    {64, kB, "0F 44 C1", "cmove", "eax, ecx"},
    {64, kB, "48 0F 4F C1", "cmovg", "rax, rcx"},
    {64, 0x1000, "0F 84 00 00 00 00", "je", "0x1006"},
    {64, 0x1000, "0F 85 FA FF FF FF", "jne", "0x1000"},
    {64, kB, "0F 94 C0", "sete", "al"},
    {64, kB, "0F 9C 00", "setl", "byte ptr [rax]"},
    {64, kB, "0F A2", "cpuid", ""},
    {64, kB, "0F 31", "rdtsc", ""},
    {64, kB, "0F A0", "push", "fs"},
    {64, kB, "0F A9", "pop", "gs"},
    {64, kB, "0F B6 C0", "movzx", "eax, al"},
    {64, kB, "48 0F BF C1", "movsx", "rax, cx"},
    {64, kB, "0F B7 00", "movzx", "eax, word ptr [rax]"},
    {64, kB, "0F AF C1", "imul", "eax, ecx"},
    {64, kB, "F3 0F BC C0", "tzcnt", "eax, eax"},
    {64, kB, "0F BC C0", "bsf", "eax, eax"},
    {64, kB, "0F BD C0", "bsr", "eax, eax"},
    {64, kB, "F3 48 0F BD C0", "lzcnt", "rax, rax"},
    {64, kB, "0F A3 C8", "bt", "eax, ecx"},
    {64, kB, "0F BA E0 05", "bt", "eax, 0x5"},
    {64, kB, "0F BA F8 05", "btc", "eax, 0x5"},
    {64, kB, "0F BA C0 05", "(bad)", "eax", false, 3},
    {64, kB, "0F A4 C8 04", "shld", "eax, ecx, 0x4"},
    {64, kB, "0F AD C8", "shrd", "eax, ecx, cl"},
    {64, kB, "F0 0F B1 0A", "lock cmpxchg", "dword ptr [rdx], ecx"},
    {64, kB, "F0 0F C1 02", "lock xadd", "dword ptr [rdx], eax"},
    {64, kB, "0F C8", "bswap", "eax"},
    {64, kB, "49 0F C8", "bswap", "r8"},
    {64, kB, "0F 10 C1", "movups", "xmm0, xmm1"},
    {32, kB, "F3 0F 10 45 F8", "movss", "xmm0, dword ptr [ebp-0x8]"},  // scalar operands have their width
    {64, kB, "F3 0F 10 40 08", "movss", "xmm0, dword ptr [rax+0x8]"},
    {64, kB, "F3 0F 10 C1", "movss", "xmm0, xmm1"},
    {64, kB, "F2 0F 59 45 F0", "mulsd", "xmm0, qword ptr [rbp-0x10]"},
    {64, kB, "0F 59 45 F0", "mulps", "xmm0, xmmword ptr [rbp-0x10]"},
    {64, kB, "66 0F 2E 05 00 00 00 00", "ucomisd", "xmm0, qword ptr [rip+0x0] ; 0x1008"},
    {64, kB, "0F 2F 07", "comiss", "xmm0, dword ptr [rdi]"},
    {64, kB, "0F 13 07", "movlps", "qword ptr [rdi], xmm0"},
    {64, kB, "F3 0F 7E 43 18", "movq", "xmm0, qword ptr [rbx+0x18]"},
    {64, kB, "F2 0F 2C C0", "cvttsd2si", "eax, xmm0"},
    {64, kB, "66 0F 11 07", "movupd", "xmmword ptr [rdi], xmm0"},
    {64, kB, "F2 0F 11 07", "movsd", "qword ptr [rdi], xmm0"},
    {64, kB, "F2 0F 58 C1", "addsd", "xmm0, xmm1"},
    {64, kB, "F3 0F 5E C1", "divss", "xmm0, xmm1"},
    {64, kB, "66 0F 59 C1", "mulpd", "xmm0, xmm1"},
    {64, kB, "F2 0F 51 C1", "sqrtsd", "xmm0, xmm1"},
    {64, kB, "0F 57 C0", "xorps", "xmm0, xmm0"},
    {64, kB, "66 0F 54 C1", "andpd", "xmm0, xmm1"},
    {64, kB, "44 0F 28 C1", "movaps", "xmm8, xmm1"},
    {64, kB, "41 0F 29 07", "movaps", "xmmword ptr [r15], xmm0"},
    {64, kB, "66 0F 14 C1", "unpcklpd", "xmm0, xmm1"},
    {64, kB, "0F 12 07", "movlps", "xmm0, qword ptr [rdi]"},
    {64, kB, "0F 16 07", "movhps", "xmm0, qword ptr [rdi]"},
    {64, kB, "66 0F EF C0", "pxor", "xmm0, xmm0"},
    {64, kB, "66 0F FE C1", "paddd", "xmm0, xmm1"},
    {64, kB, "66 0F 74 C1", "pcmpeqb", "xmm0, xmm1"},
    {64, kB, "66 0F 6E C0", "movd", "xmm0, eax"},
    {64, kB, "66 48 0F 6E C0", "movq", "xmm0, rax"},
    {64, kB, "66 0F 7E C0", "movd", "eax, xmm0"},
    {64, kB, "66 48 0F 7E C0", "movq", "rax, xmm0"},
    {64, kB, "F3 0F 7E C1", "movq", "xmm0, xmm1"},
    {64, kB, "66 0F D6 07", "movq", "qword ptr [rdi], xmm0"},
    {64, kB, "66 0F D6 43 18", "movq", "qword ptr [rbx+0x18], xmm0"},
    {64, kB, "F3 0F 6F 06", "movdqu", "xmm0, xmmword ptr [rsi]"},
    {64, kB, "66 0F 7F 06", "movdqa", "xmmword ptr [rsi], xmm0"},
    {64, 0x1000, "0F 28 05 10 00 00 00", "movaps", "xmm0, xmmword ptr [rip+0x10] ; 0x1017"},
    {64, kB, "F2 0F 2A C0", "cvtsi2sd", "xmm0, eax"},
    {64, kB, "F3 48 0F 2A C0", "cvtsi2ss", "xmm0, rax"},
    {64, kB, "F2 48 0F 2C C0", "cvttsd2si", "rax, xmm0"},
    {64, kB, "F3 0F 2D 00", "cvtss2si", "eax, dword ptr [rax]"},
    {64, kB, "F2 48 0F 2C 00", "cvttsd2si", "rax, qword ptr [rax]"},
    {64, kB, "F3 0F 2C C1", "cvttss2si", "eax, xmm1"},
    {64, kB, "F2 0F 2D C1", "cvtsd2si", "eax, xmm1"},
    {64, kB, "0F 2E C1", "ucomiss", "xmm0, xmm1"},
    {64, kB, "66 0F 2F C1", "comisd", "xmm0, xmm1"},
    {64, kB, "0F 6F C1", "db", "0x0f", false, 1},
    {64, kB, "F3 0F 2E C1", "db", "0xf3", false, 1},  // no ucomiss with F3
    {64, kB, "F2 0F 57 C0", "db", "0xf2", false, 1},
    {64, kB, "F3 0F 14 C1", "db", "0xf3", false, 1},
    {64, kB, "F2 0F 7F C1", "db", "0xf2", false, 1},
    {64, kB, "0F 01 D0", "db", "0x0f", false, 1},
    {64, kB, "0F 38 00 C0", "db", "0x0f", false, 1},
    {64, kB, "0F 0D 08", "db", "0x0f", false, 1},
    {64, kB, "0F", "db", "0x0f", false},
};

// Forms whose name, registers, size or value follow from their own bits,
// and encodings that are no instruction (or none the maps cover).
const X86Case kMeaningCases[] = {
    // SSE names by register form and prefix.
    {64, kB, "0F 12 C8", "movhlps", "xmm1, xmm0"},
    {64, kB, "0F 16 C1", "movlhps", "xmm0, xmm1"},
    {64, kB, "0F 16 07", "movhps", "xmm0, qword ptr [rdi]"},
    {64, kB, "F3 0F 16 C0", "movshdup", "xmm0, xmm0"},
    {64, kB, "F3 0F 12 C1", "movsldup", "xmm0, xmm1"},
    {64, kB, "F3 0F 12 07", "movsldup", "xmm0, xmmword ptr [rdi]"},
    {64, kB, "F2 0F 12 C0", "movddup", "xmm0, xmm0"},
    {64, kB, "F2 0F 12 07", "movddup", "xmm0, qword ptr [rdi]"},
    {64, kB, "66 0F 12 07", "movlpd", "xmm0, qword ptr [rdi]"},
    {64, kB, "66 0F 12 C0", "db", "0x66", false, 1},  // movlpd has no register form
    {64, kB, "0F 13 C0", "db", "0x0f", false, 1},
    {64, kB, "F2 0F 16 C0", "db", "0xf2", false, 1},
    {64, kB, "F3 0F D6 C1", "movq2dq", "xmm0, mm1"},
    {64, kB, "F2 0F D6 C1", "movdq2q", "mm0, xmm1"},
    {64, kB, "F3 44 0F D6 C1", "movq2dq", "xmm8, mm1"},
    {64, kB, "0F D6 C1", "db", "0x0f", false, 1},
    {64, kB, "F3 0F D6 01", "db", "0xf3", false, 1},
    {64, kB, "0F 2A C1", "cvtpi2ps", "xmm0, mm1"},
    {64, kB, "0F 2A 01", "cvtpi2ps", "xmm0, qword ptr [rcx]"},
    {64, kB, "66 0F 2A C1", "cvtpi2pd", "xmm0, mm1"},
    {64, kB, "66 F3 0F 10 C0", "movss", "xmm0, xmm0"},  // F3 selects the instruction, not 66
    {64, kB, "66 F2 0F 58 C1", "addsd", "xmm0, xmm1"},
    // MMX without a 66 prefix: mm registers and qword memory.
    {64, kB, "0F EF C1", "pxor", "mm0, mm1"},
    {64, kB, "41 0F EF C1", "pxor", "mm0, mm1"},  // REX does not extend mm registers
    {64, kB, "0F 6E C0", "movd", "mm0, eax"},
    {64, kB, "48 0F 6E C0", "movq", "mm0, rax"},
    {64, kB, "0F 7E C0", "movd", "eax, mm0"},
    {64, kB, "0F 7E 07", "movd", "dword ptr [rdi], mm0"},
    {64, kB, "0F FE 01", "paddd", "mm0, qword ptr [rcx]"},
    {64, kB, "0F FC C9", "paddb", "mm1, mm1"},
    {64, kB, "0F 74 C1", "pcmpeqb", "mm0, mm1"},
    {64, kB, "0F 76 C1", "pcmpeqd", "mm0, mm1"},
    {64, kB, "0F 2D C1", "cvtps2pi", "mm0, xmm1"},
    {64, kB, "0F 2C 01", "cvttps2pi", "mm0, qword ptr [rcx]"},
    {64, kB, "66 0F 2D C1", "cvtpd2pi", "mm0, xmm1"},
    {64, kB, "66 0F 2C 01", "cvttpd2pi", "mm0, xmmword ptr [rcx]"},
    {64, kB, "F3 0F EF C1", "db", "0xf3", false, 1},
    {64, kB, "F2 0F 6E C0", "db", "0xf2", false, 1},
    // AMD XOP: not pop.
    {64, kB, "8F E8 78 C2 EC 0E", "db", "0x8f", false, 1},
    {32, kB, "8F E8 78 C2 EC 0E", "db", "0x8f", false, 1},
    {64, kB, "8F C0", "pop", "rax"},
    // Operand widths.
    {64, kB, "63 DF", "movsxd", "ebx, edi"},
    {64, kB, "66 63 C1", "movsxd", "ax, ecx"},
    {64, kB, "68 DE FA 27 E5", "push", "0xffffffffe527fade"},
    {32, kB, "68 DE FA 27 E5", "push", "0xe527fade"},
    {64, kB, "66 68 01 00", "pushw", "0x1"},
    {64, kB, "6A FF", "push", "0xffffffffffffffff"},
    {32, kB, "6A FF", "push", "0xffffffff"},
    {64, kB, "66 6A FF", "pushw", "0xffff"},
    {64, kB, "66 48 50", "push", "rax"},  // REX.W wins over 66
    {64, kB, "48 ED", "in", "eax, dx"},
    {64, kB, "48 E5 60", "in", "eax, 0x60"},
    {64, kB, "48 E7 60", "out", "0x60, eax"},
    {64, kB, "48 EF", "out", "dx, eax"},
    {64, kB, "66 ED", "in", "ax, dx"},
    {32, kB, "FF 9B 00 01 00 00", "callf", "fword ptr [ebx+0x100]"},
    {32, kB, "66 FF 1B", "callf", "dword ptr [ebx]"},
    {64, kB, "FF 2B", "jmpf", "fword ptr [rbx]"},
    {64, kB, "66 83 F8 FF", "cmp", "ax, 0xffff"},
    {64, kB, "66 6B C0 FF", "imul", "ax, ax, 0xffff"},
    {64, kB, "48 6B C0 FF", "imul", "rax, rax, 0xffffffffffffffff"},
    {32, 0x1000, "66 E8 FC FF", "callw", "0x1000"},  // 16-bit displacement, 16-bit target
    {32, 0x10000, "66 E9 FB FF", "jmpw", "0xffff"},
    {32, 0x1000, "66 0F 84 FB FF", "je", "0x1000"},
    {64, kB, "66 E8 00 00 00 00", "db", "0x66", false, 1},  // processors disagree in 64-bit mode
    {64, kB, "66 0F 84 00 00 00 00", "db", "0x66", false, 1},
    {64, kB, "65 3E 8B 00", "mov", "eax, dword ptr gs:[rax]"},  // ds is ignored in 64-bit mode
    {32, kB, "65 3E 8B 00", "mov", "eax, dword ptr ds:[eax]"},
    // No instruction at all, or none in the maps.
    {64, kB, "FE FF", "db", "0xfe", false, 1},
    {64, kB, "FE D0", "db", "0xfe", false, 1},
    {64, kB, "FE C8", "dec", "al"},
    {64, kB, "8F C8", "db", "0x8f", false, 1},
    {64, kB, "8F 60 00", "db", "0x8f", false, 1},
    {64, kB, "C6 48 00 01", "db", "0xc6", false, 1},
    {64, kB, "C7 C8 00 00 00 00", "db", "0xc7", false, 1},
    {64, kB, "C6 F8 01", "db", "0xc6", false, 1},           // xabort
    {64, kB, "C7 F8 00 00 00 00", "db", "0xc7", false, 1},  // xbegin
    {64, kB, "8D F6", "db", "0x8d", false, 1},
    {32, kB, "8D C0", "db", "0x8d", false, 1},
    {64, kB, "82 C0 01", "db", "0x82", false, 1},
    {64, kB, "CE", "db", "0xce", false, 1},
    {64, kB, "FF D8", "db", "0xff", false, 1},
    {64, kB, "FF E8", "db", "0xff", false, 1},
    {32, kB, "FF D8", "db", "0xff", false, 1},
    {64, kB, "8C F8", "db", "0x8c", false, 1},
    {64, kB, "8E F0", "db", "0x8e", false, 1},
    {64, kB, "8E C8", "db", "0x8e", false, 1},  // mov to cs
    {32, 0x1000, "67 E3 FD", "jcxz", "0x1000"},
};

// Decodes each input to its end but looks only at the first row. For "8B 44 24" that is the "db"
// row of the cut-off 8B; whatever the sweep makes of 44 24 goes unchecked here and is left to the
// sequence tests. The count is passed separately because the array decays to a pointer.
void RunTable(const X86Case* cases, size_t n) {
  // Field mismatches use EXPECT, so one run reports every failing case of a table. Only an empty
  // result ends the loop early, since there would be no first row to read.
  for (size_t i = 0; i < n; i++) {
    const auto& c = cases[i];
    auto code = Hex(c.bytes);
    // A limit of 0 asks for the default, which the random sweep test takes to be 4096 rows, far
    // more than any case here can produce.
    auto rows = Disassemble(code, c.base, c.mode == 64 ? "x86_64" : "x86", 0);
    ASSERT_FALSE(rows.empty()) << c.bytes;
    const auto& r = rows[0];
    EXPECT_EQ(r.mnemonic, c.mnemonic) << c.mode << ": " << c.bytes;
    EXPECT_EQ(r.operands, c.operands) << c.mode << ": " << c.bytes;
    // Checked apart from the text, because a row can have plausible text and still be doubtful: D9
    // C0 reads "fpu eax" but must not be confident.
    EXPECT_EQ(r.confident, c.confident) << c.mode << ": " << c.bytes;
    // Catches a decoder that prints the right text but consumes the wrong number of bytes. "8B 44
    // 24 08" must take all four: opcode, ModRM, SIB and 8-bit displacement. "C4 E2 79 18 00" must
    // take one, so that the sweep resumes at E2.
    EXPECT_EQ(RowLen(r), c.len ? c.len : code.size()) << c.mode << ": " << c.bytes;
    // The first row starts at the base itself, even when its first byte is only a prefix or cannot
    // be decoded.
    EXPECT_EQ(r.offset, c.base);
    // Notes belong to the "raw" decoder, as the random sweep test also requires; an x86 row
    // carries none.
    EXPECT_FALSE(r.note.has_value());
  }
}

// Two cases worth tracing when this table fails. In "42 8B 04 A0" the SIB byte A0 is scale 2,
// index 4, base 0; REX.X raises the index to 12, which gives rax+r12*4, while index 4 without
// REX.X means no index. In "C7 05 F0 FF FF FF 01 00 00 00" the immediate counts towards the
// length: 0x1000 + 10 - 0x10 = 0xffa, so the target can be computed only once the whole
// instruction is measured.
TEST(DisasmX86, CoreTable) { RunTable(kCoreCases, std::size(kCoreCases)); }
// Many of these opcodes depend on mode, prefix or ModRM. 40 is inc eax in 32-bit code but a REX
// prefix in 64-bit code, where alone it becomes "db". 90 is nop, pause after F3, and xchg with r8d
// after 41. In "C1 E0 04" the ModRM byte E0 has reg 4, which selects shl, and rm 0, which is eax.
// For E3 the address size picks the counter: "67 E3 FD" is jecxz with target 0x1003 - 3 = 0x1000.
TEST(DisasmX86, OneByteMapTable) { RunTable(kMap1Cases, std::size(kMap1Cases)); }
// Here a 66, F2 or F3 prefix often picks the instruction and the memory width: 0F 59 is mulps on
// an xmmword, F2 0F 59 is mulsd on a qword. A prefix with no form for the opcode makes the first
// byte a "db" row rather than being ignored. In 0F BA the reg field picks the operation: E0 has
// reg 4, bt; F8 has reg 7, btc; C0 has reg 0, which is "(bad)".
TEST(DisasmX86, TwoByteMapTable) { RunTable(kMap0FCases, std::size(kMap0FCases)); }
// Widths are the main trap. 6A FF prints 64 one-bits in 64-bit code, 32 in 32-bit code and 16
// after a 66 prefix, because the immediate is sign-extended to the size pushed. "66 E8 FC FF" in
// 32-bit code has a two-byte displacement, so its target is 0x1004 - 4 = 0x1000. Reg fields decide
// validity too: 8F C0 has reg 0 and is pop, while 8F C8 has reg 1 and must not be read as pop.
TEST(DisasmX86, MeaningTable) { RunTable(kMeaningCases, std::size(kMeaningCases)); }

// After a failed decode the sweep emits one byte as "db" and tries again at the next. In "48 48 89
// E5" the second 48 then serves as the REX prefix of the mov. A "(bad)" row can take more than a
// byte: 0F BA C0 is consumed together, and the 05 left over lacks its four-byte immediate, so it
// becomes "db" as well.
TEST(DisasmX86, SequencesResumeAfterFailures) {
  struct Seq {
    const char* bytes;
    // Written as RowText prints them: mnemonic, a space and the operands if there are any, then
    // two spaces and "(not confident)" for a doubtful row.
    std::vector<std::string> rows;
  } seqs[] = {
      {"48 48 89 E5", {"db 0x48  (not confident)", "mov rbp, rsp"}},
      {"48 66 90", {"db 0x48  (not confident)", "nop"}},
      {"0F BA C0 05", {"(bad) eax  (not confident)", "db 0x05  (not confident)"}},
      {"0F 6F C1", {"db 0x0f  (not confident)", "db 0x6f  (not confident)", "db 0xc1  (not confident)"}},
      {"66 67", {"db 0x66  (not confident)", "db 0x67  (not confident)"}},
      {"55 48 89 E5 5D C3", {"push rbp", "mov rbp, rsp", "pop rbp", "ret"}},
  };
  for (const auto& s : seqs) {
    // A base of 0 is enough, because none of these rows prints an address.
    auto rows = Disassemble(Hex(s.bytes), 0, "x86_64", 0);
    // Collecting the text first lets whole lists be compared, so a missing, extra or reordered row
    // fails too, and the failure message shows both lists.
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(RowText(r));
    EXPECT_EQ(got, s.rows) << s.bytes;
  }
}

// Worked through for "C5 F8 77 90 C3": the undecoded instruction covers bytes 0 to 2, so the rows
// at 1 and 2 are doubtful. The row at 2 reads 77 90 as a jump, to 4 - 0x70 = -0x6c, and so
// swallows the nop at 3. The true boundaries are 3 and then 4; the sweep's next row starts at 4,
// meets one of them, and the ret is confident again.
TEST(DisasmX86, RowsInsideAnUndecodedInstructionAreNotConfident) {
  // The sweep resumes at the byte after an instruction it does not decode;
  // the rows that start inside that instruction (or inside the ones after
  // it, until a row starts on a boundary again) show bytes of another
  // instruction and are not confident. The instruction after it is.
  struct Seq {
    // The mode changes what C4, C5 and 62 mean. In 32-bit code they introduce a vector instruction
    // only if the top two bits of the next byte are set, as in C5 F8; "C4 00" is les, two bytes
    // long. In 64-bit code they have no such older meaning.
    int mode;
    // Most inputs end in C3 after the undecoded instruction, so that a confident ret at the end
    // proves the sweep is back on a boundary.
    const char* bytes;
    // Losing confidence changes only the suffix: a row inside another instruction keeps the text
    // its bytes decode to, such as "clc" for F8. In "FF FF 48 83 C1 01 C3 C3" the boundaries run
    // 0, 1, 4, 7, since FF 48 83 and C1 01 C3 are three bytes each; the sweep's rows start at 0,
    // 2, 6 and 7, so only the last ret is confident.
    std::vector<std::string> rows;
  } seqs[] = {
      // vzeroupper
      {64, "C5 F8 77 90 C3", {"db 0xc5  (not confident)", "clc  (not confident)", "ja 0x-6c  (not confident)", "ret"}},
      {32, "C5 F8 77 90 C3", {"db 0xc5  (not confident)", "clc  (not confident)", "ja 0x-6c  (not confident)", "ret"}},
      // vmovdqa xmm0, [rip+0x10]
      {64, "C5 F9 6F 05 10 00 00 00 C3",
       {"db 0xc5  (not confident)", "stc  (not confident)", "db 0x6f  (not confident)",
        "add eax, 0x10  (not confident)", "ret"}},
      // vpbroadcastd xmm0, [rip+0x10]
      {64, "C4 E2 79 18 05 10 00 00 00 C3",
       {"db 0xc4  (not confident)", "loop 0x7c  (not confident)",
        "sbb byte ptr [rip+0x10], al ; 0x19  (not confident)", "ret"}},
      // vmovups zmm0, [rip+0x0]
      {64, "62 F1 7C 48 10 05 00 00 00 00 C3",
       {"db 0x62  (not confident)", "int1  (not confident)", "jl 0x4c  (not confident)",
        "adc byte ptr [rip+0x0], al ; 0xa  (not confident)", "ret"}},
      // vaddps xmm0, xmm0, xmm1 in 32-bit code, where 62 with a register
      // ModRM is EVEX, not bound
      {32, "62 F1 7C 08 58 C1 90 C3",
       {"db 0x62  (not confident)", "int1  (not confident)", "jl 0xc  (not confident)", "pop eax  (not confident)",
        "db 0xc1  (not confident)", "nop", "ret"}},
      // vprotd xmm5, xmm4, 0xe (XOP map 8, with its imm8)
      {64, "8F E8 78 C2 EC 0E C3", {"db 0x8f  (not confident)", "call 0xeecc27e  (not confident)", "ret"}},
      // pshufb xmm0, xmm1 (0F 38)
      {64, "66 0F 38 00 C1 90 C3",
       {"db 0x66  (not confident)", "db 0x0f  (not confident)", "cmp byte ptr [rax], al  (not confident)",
        "db 0xc1  (not confident)", "nop", "ret"}},
      // palignr xmm0, xmm1, 8 (0F 3A, with its imm8)
      {64, "66 0F 3A 0F C1 08 90 C3",
       {"db 0x66  (not confident)", "db 0x0f  (not confident)", "cmp cl, byte ptr [rdi]  (not confident)",
        "ror dword ptr [rax], 0x90  (not confident)", "ret"}},
      // xgetbv, and les in 32-bit code
      {64, "0F 01 D0 C3", {"db 0x0f  (not confident)", "add eax, edx  (not confident)", "ret"}},
      {32, "C4 00 C3 C3", {"db 0xc4  (not confident)", "add bl, al  (not confident)", "ret"}},
      // A doubtful row longer than its opcode: FF is no instruction here, and
      // the instruction at its second byte runs past the sweep's next row.
      {64, "FF FF 48 83 C1 01 C3 C3",
       {"(bad) edi  (not confident)", "add rcx, 0x1  (not confident)", "ret  (not confident)", "ret"}},
      // An instruction cut short by the end of the input has no known
      // extent: the bytes after it decode as usual.
      {32, "E8 90 90", {"db 0xe8  (not confident)", "nop", "nop"}},
      // A one-byte opcode that is no instruction covers only itself.
      {64, "06 90", {"db 0x06  (not confident)", "nop"}},
  };
  for (const auto& s : seqs) {
    // The input must go in whole, from the start of the undecoded instruction. A decode begun at
    // its second byte would have nothing before it to cast doubt on the rows.
    auto rows = Disassemble(Hex(s.bytes), 0, s.mode == 64 ? "x86_64" : "x86", 0);
    std::vector<std::string> got;
    // RowText keeps the confidence suffix; comparing mnemonic and operands alone would miss what
    // this test is about.
    for (const auto& r : rows) got.push_back(RowText(r));
    // The mode is part of the message because the same bytes appear once for each mode.
    EXPECT_EQ(got, s.rows) << s.mode << ": " << s.bytes;
  }
}

// The target must be counted from the offset of the row, not from the base of the input. For a
// first instruction the two are equal, so the tables cannot tell them apart; a second instruction
// can.
TEST(DisasmX86, RipCommentUsesTheRowsOwnAddress) {
  // Second instruction at 0x1003: its target is 0x1003 + 7 + 0x10.
  auto rows = Disassemble(Hex("48 89 E5 48 8B 05 10 00 00 00"), 0x1000, "x86_64", 0);
  // Stops here if the count is off, since rows[1] is read next.
  ASSERT_EQ(rows.size(), 2u);
  // Counting from the base of the input instead would print 0x1000 + 7 + 0x10 = 0x1017.
  EXPECT_EQ(rows[1].operands, "rax, qword ptr [rip+0x10] ; 0x101a");
  // Below zero the target keeps its sign.
  rows = Disassemble(Hex("48 8B 05 00 F0 FF FF"), 0, "x86_64", 0);
  // The instruction is 7 bytes long, so the target is 0 + 7 - 0x1000 = -0xff9, with the sign
  // printed after the 0x. This differs from the 67-prefixed eip form in the core table, whose
  // target wraps at 32 bits to 0xfffff007.
  EXPECT_EQ(rows[0].operands, "rax, qword ptr [rip-0x1000] ; 0x-ff9");
  // 32-bit mode has no rip-relative form.
  rows = Disassemble(Hex("8B 05 10 00 00 00"), 0x1000, "x86", 0);
  // The same ModRM byte 05 means a plain 32-bit address here, so the base of 0x1000 plays no part
  // and no target follows the operand.
  EXPECT_EQ(rows[0].operands, "eax, dword ptr [0x10]");
}

// The input is 2^18 = 262144 bytes. Rescanning the rest of the run from each position would read
// about 2^35 bytes in all. No clock is read here, so a quadratic sweep would show as a test that
// takes far too long, not as a failed check.
TEST(DisasmX86, LongPrefixRunsStayLinear) {
  // Each failed attempt inside a prefix run would rescan the rest of the
  // run; the sweep must still finish quickly and give one row per byte.
  std::vector<uint8_t> code(1 << 18, 0x66);
  // 2E is a prefix as well, so the run stays unbroken but is not one repeated byte. It lands on 64
  // positions, from 0 to 258048; the last byte stays 0x66, which the check on the last row relies
  // on.
  for (size_t i = 0; i < code.size(); i += 4096) code[i] = 0x2E;
  // The default limit would cut the result off at 4096 rows, so a limit far above the input size
  // is passed. The shift needs the 64-bit type, because an int cannot hold 2^40.
  auto rows = Disassemble(code, 0, "x86_64", int64_t{1} << 40);
  // No opcode ever follows the prefixes, so each byte becomes its own "db" row. This must hold
  // before back() is used.
  ASSERT_EQ(rows.size(), code.size());
  EXPECT_EQ(rows.back().operands, "0x66");
  // A run that ends in a real opcode is one long instruction.
  code.back() = 0x90;
  // With an opcode at the end, the first row can take the whole run. The decoder sets no 15-byte
  // limit of its own, unlike a processor. This pass uses 32-bit mode, so both modes meet a long
  // run.
  rows = Disassemble(code, 0, "x86", 1);
  // The limit of 1 already caps the count; the length check below is what shows that the row took
  // the entire run.
  ASSERT_EQ(rows.size(), 1u);
  // Neither 66 nor 2E changes the meaning of 90; an F3 in the run could, since F3 90 is pause.
  EXPECT_EQ(rows[0].mnemonic, "nop");
  // RowLen works from the text of the row: 262144 bytes take 3 * 262144 - 1 = 786431 characters,
  // which gives 262144 again.
  EXPECT_EQ(RowLen(rows[0]), code.size());
}

}  // namespace
}  // namespace tq::keelmaw::disasm
