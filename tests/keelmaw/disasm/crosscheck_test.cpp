// The checker itself: listings in binutils' form against our rows of the
// same bytes. A pair of names that means the same passes; a listing that
// gives the bytes another meaning than our row (another size, register
// class, operation or value) must be reported.
#include <gtest/gtest.h>

#include <sstream>

#include "crosscheck.hpp"
#include "test_util.hpp"

namespace tq::keelmaw::disasm {
namespace {

struct ListingCase {
  const char* arch;
  const char* bytes;
  const char* listing;  // binutils' lines, "offset:\tbytes\ttext"
  bool agrees;
};

const ListingCase kCases[] = {
    // Same meaning, two spellings.
    {"aarch64", "20 00 a0 d2", "   0:\td2a00020 \tmov\tx0, #0x10000", true},
    {"aarch64", "fd 03 00 91", "   0:\t910003fd \tmov\tx29, sp", true},
    {"aarch64", "00 00 80 12", "   0:\t12800000 \tmov\tw0, #0xffffffff", true},
    {"aarch64", "3f 23 03 d5", "   0:\td503233f \tpaciasp", true},
    {"mips", "00 00 00 00", "   0:\t00000000 \tsll\tzero,zero,0x0", true},
    {"mips", "00 22 14 02", "   0:\t00221402 \tror\tv0,v0,0x10", true},
    {"x86_64", "66 90", "   0:\t66 90                \txchg   ax,ax", true},
    {"arm", "82 00 a0 e1", "   0:\te1a00082 \tlsl\tr0, r2, #1", true},
    {"thumb", "08 bf 01 23", "   0:\tbf08      \tit\teq\n   2:\t2301      \tmoveq\tr3, #1", true},
    {"x86_64", "0f 12 c8", "   0:\t0f 12 c8             \tmovhlps xmm1,xmm0", true},
    {"aarch64", "60 02 4e 39", "   0:\t394e0260 \tldrb\tw0, [x19, #896]", true},
    // Another meaning: each must be a difference.
    {"aarch64", "60 02 4e 39", "   0:\t394e0260 \tldr\tw0, [x19, #896]", false},      // size
    {"aarch64", "20 00 a0 d2", "   0:\td2a00020 \tmov\tx0, #0x1", false},             // value
    {"aarch64", "3f 23 03 d5", "   0:\td503233f \tautiasp", false},                   // another hint
    {"x86_64", "0f 12 c8", "   0:\t0f 12 c8             \tmovlps xmm1,xmm0", false},  // operation
    {"x86_64", "0f ef c1", "   0:\t0f ef c1             \tpxor   xmm0,xmm1", false},  // register class
    {"x86_64", "66 83 f8 ff", "   0:\t66 83 f8 ff          \tcmp    ax,0xffffffffffffffff", false},
    {"x86_64", "63 df", "   0:\t63 df                \tmovsxd rbx,edi", false},
    {"x86_64", "ad", "   0:\tad                   \tlods   rax,QWORD PTR ds:[rsi]", false},
    {"mips", "00 22 14 02", "   0:\t00221402 \tsrl\tv0,v0,0x10", false},
    {"thumb", "fe de", "   0:\tdefe      \tb.n\t0x2", false},
    {"thumb", "08 bf 01 23", "   0:\tbf08      \tit\teq\n   2:\t2301      \tmovs\tr3, #1", false},
    {"arm", "82 00 a0 e1", "   0:\te1a00082 \tlsr\tr0, r2, #1", false},
    // binutils shows no instruction where we show one.
    {"x86_64", "48 89 e5", "   0:\t48 89 e5             \t(bad)", false},
    // Our confident row may not start inside one of binutils' instructions.
    {"thumb", "01 23 01 23", "   0:\t2301 2301 \tmovs.w\tr3, #1", false},
};

TEST(DisasmCrosscheck, SameMeaningPassesAnotherMeaningIsReported) {
  for (const auto& c : kCases) {
    auto code = testing::Hex(c.bytes);
    std::istringstream listing(c.listing);
    auto theirs = crosscheck::ParseListing(listing, code.size(), 0, c.arch);
    ASSERT_FALSE(theirs.empty()) << c.listing;
    crosscheck::Checker checker(false);
    checker.Run("case", c.arch, code, 0, theirs);
    EXPECT_EQ(checker.differences() == 0, c.agrees) << c.arch << " " << c.bytes << ": " << c.listing << "\n"
                                                    << checker.Report(2);
  }
}

}  // namespace
}  // namespace tq::keelmaw::disasm
