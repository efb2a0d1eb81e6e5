/*
 * Follows patch scripts from text to edited document. Parse turns the text into steps, Plan checks
 * them against a document and describes them without editing, and Apply carries them out as edits
 * that Undo takes back byte by byte. Most tests write a small file of counting bytes, run a script
 * over it and compare bytes, history length or the exact error text. The later ones bound edit
 * memory, read calls, CPU time and the number of steps.
 */
#include "keelmaw/patch/patch.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/document/temp_file.hpp"
#include "support/cputime.hpp"

namespace tq::keelmaw::patch {
namespace {

using document::Document;
using document::testing::Iota;
using document::testing::TempDir;

// Byte i of the file holds i cut to eight bits, which the expected values below rely on. The name
// carries the size, so documents of different sizes can share a folder, while a second call with
// the same size rewrites the same file.
std::shared_ptr<Document> Doc(const TempDir& dir, size_t n) {
  return Document::Open(dir.Write("p" + std::to_string(n) + ".bin", Iota(n))).value();
}

TEST(PatchParse, LinesCommentsAndCase) {
  auto steps = Parse("# header\n\n  // note\r\nXOR 2 3 hex:0102\r\n\tFill  0x10\t4 ff  \nset 0 de,ad be EF");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].Op, "xor");
  EXPECT_EQ(steps[0].Args, (std::vector<std::string>{"2", "3", "hex:0102"}));
  EXPECT_EQ(steps[0].Line, 4);
  // Source is the raw line without its newline, carriage return and outer blanks included, whereas
  // Op is lower-cased and Args are split at white space with their case kept.
  EXPECT_EQ(steps[0].Source, "XOR 2 3 hex:0102\r");
  EXPECT_EQ(steps[1].Op, "fill");
  EXPECT_EQ(steps[1].Line, 5);
  EXPECT_EQ(steps[1].Source, "\tFill  0x10\t4 ff  ");
  EXPECT_EQ(steps[2].Args, (std::vector<std::string>{"0", "de,ad", "be", "EF"}));
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse("\n\n# only\n").empty());
}

// One line per case against a 32-byte document: the plan entry or the error.
TEST(PatchPlan, OperandsAndErrorsTable) {
  TempDir dir;
  // A start of 32 is in range only with length zero. In the rows near 0x7fffffffffffffff, start
  // plus length does not fit in int64, so a check that adds them first would overflow; they still
  // have to report "out of range".
  auto doc = Doc(dir, 32);
  // A two-digit byte operand is read as hex, so 10 gives 16, while 200 is taken as decimal and
  // 0X0a goes by its prefix.
  struct Case {
    // For set, the arguments after the offset are joined and commas dropped: "de,ad be EF" is four
    // bytes and a lone comma is none. For xor, only a lower-case "hex:" marks a hex key, so HEX:01
    // is a text key of six bytes.
    const char* script;
    const char* want;  // the summary as JSON, or the error text
  } cases[] = {
      {"fill 0x10 4 ff", R"({"op":"fill","line":1,"offset":16,"length":4,"byte":255})"},
      {"fill 0 4 10", R"({"op":"fill","line":1,"offset":0,"length":4,"byte":16})"},
      {"fill 0 4 7", R"({"op":"fill","line":1,"offset":0,"length":4,"byte":7})"},
      {"fill 0 4 200", R"({"op":"fill","line":1,"offset":0,"length":4,"byte":200})"},
      {"fill 0 4 0X0a", R"({"op":"fill","line":1,"offset":0,"length":4,"byte":10})"},
      {"fill 0 4 300", "line 1: not a byte"},
      {"fill 0 4 -1", "line 1: not a byte"},
      {"fill 0 4 abcd", "line 1: expected one byte"},
      {"fill 0 4 0x1ff", "line 1: parsing \"0x1ff\": value out of range"},
      {"fill 0 4 0x", "line 1: parsing \"0x\": invalid syntax"},
      {"fill zz 4 00", "line 1: parsing \"zz\": invalid syntax"},
      {"fill 0 99999999999999999999 00", "line 1: parsing \"99999999999999999999\": value out of range"},
      {"fill 0 4 00 # zero", "line 1: fill needs START LEN BYTE"},
      {"fill 0 4", "line 1: fill needs START LEN BYTE"},
      {"fill -1 4 00", "line 1: out of range"},
      {"fill 0 -1 00", "line 1: out of range"},
      {"fill 0 33 00", "line 1: out of range"},
      {"fill 32 0 00", R"({"op":"fill","line":1,"offset":32,"length":0,"byte":0})"},
      {"fill 1 0x7fffffffffffffff 00", "line 1: out of range"},
      {"fill 0x7fffffffffffffff 0x7fffffffffffffff 00", "line 1: out of range"},
      {"fill -0x8000000000000000 1 00", "line 1: parsing \"-0x8000000000000000\": invalid syntax"},
      {"fill 0x-1 1 00", "line 1: out of range"},
      {"fill +3 1 00", R"({"op":"fill","line":1,"offset":3,"length":1,"byte":0})"},
      {"set 0 de,ad be EF", R"({"op":"set","line":1,"offset":0,"length":4})"},
      {"set 32 ,", R"({"op":"set","line":1,"offset":32,"length":0})"},
      {"set 31 0102", "line 1: out of range"},
      {"set 0x7fffffffffffffff 01", "line 1: out of range"},
      {"set 0", "line 1: set needs OFFSET and HEX"},
      {"set 0 abc", "line 1: odd number of hex digits"},
      {"set 0 0x01", "line 1: invalid hex character \"x\""},
      {"xor 0 4 abc", R"({"op":"xor","line":1,"offset":0,"length":4,"keyLen":3})"},
      {"xor 0 4 hex:", R"({"op":"xor","line":1,"offset":0,"length":4,"keyLen":0})"},
      {"xor 0 4 HEX:01", R"({"op":"xor","line":1,"offset":0,"length":4,"keyLen":6})"},
      {"xor 0 4 hex:0g", "line 1: invalid hex character \"g\""},
      {"xor 0 4", "line 1: xor needs START LEN KEY"},
      {"xor 30 4 k", "line 1: out of range"},
      {"copy 0 8 4", R"({"op":"copy","line":1,"src":0,"dst":4,"length":8})"},
      {"copy 0 8 25", "line 1: out of range"},
      {"copy 25 8 0", "line 1: out of range"},
      {"copy 0 1 2 3", "line 1: copy needs SRC LEN DST"},
      {"copy 0 1 x", "line 1: parsing \"x\": invalid syntax"},
      {"nop 1", "line 1: unknown op \"nop\""},
      {"Del\"x 1", "line 1: unknown op \"del\\\"x\""},
  };
  for (const auto& c : cases) {
    auto plan = Plan(*doc, Parse(c.script));
    // A summary starts with a brace and none of the error texts does, so the first character picks
    // the branch.
    if (c.want[0] == '{') {
      ASSERT_TRUE(plan.Err.has_value()) << c.script << ": " << plan.Err.error().Text();
      ASSERT_EQ(plan.Summaries.size(), 1u) << c.script;
      // Comparing the dumped text fixes the order of the keys as well as their values.
      EXPECT_EQ(plan.Summaries[0].dump(), c.want) << c.script;
    } else {
      ASSERT_FALSE(plan.Err.has_value()) << c.script;
      EXPECT_EQ(plan.Err.error().Text(), c.want) << c.script;
      EXPECT_TRUE(plan.Summaries.empty());
    }
  }
  // All cases share one document, so this shows that no plan, passed or failed, left an edit
  // behind.
  EXPECT_EQ(doc->HistoryLen(), 0);
}

TEST(PatchPlan, StopsAtFirstFailureAndNumbersLines) {
  TempDir dir;
  auto doc = Doc(dir, 16);
  auto steps = Parse("fill 0 2 41\n# c\nset 4 0102\ncopy 0 4 14\nnop");
  auto plan = Plan(*doc, steps);
  ASSERT_FALSE(plan.Err.has_value());
  EXPECT_EQ(plan.Err.error().Text(), "line 4: out of range");
  // The entries planned before the failing step are kept.
  ASSERT_EQ(plan.Summaries.size(), 2u);
  EXPECT_EQ(plan.Summaries[1]["line"], 3);
  // The first two steps are valid, yet nothing is written: the whole script has to pass the plan
  // before the first edit.
  EXPECT_FALSE(Apply(*doc, steps).has_value());
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_EQ(doc->HistoryLen(), 0);

  auto comment = Plan(*doc, Parse("// x\n\nXOR 2 3 hex:0102"));
  ASSERT_EQ(comment.Summaries.size(), 1u);
  EXPECT_EQ(comment.Summaries[0].dump(), R"({"op":"xor","line":3,"offset":2,"length":3,"keyLen":2})");
}

TEST(PatchApply, PerformsThroughDocumentEdits) {
  TempDir dir;
  auto doc = Doc(dir, 32);
  ASSERT_TRUE(Apply(*doc, Parse("set 0 de,ad be EF\nfill 0x10 4 ff\nxor 8 4 hex:ff\nxor 12 3 abc")));
  auto bytes = doc->Range(0, 32).value();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  // The text key starts at the step's own first byte, so byte 12 meets 'a', wherever the step lies
  // in the file.
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 15),
            (Bytes{8 ^ 0xFF, 9 ^ 0xFF, 10 ^ 0xFF, 11 ^ 0xFF, 12 ^ 'a', 13 ^ 'b', 14 ^ 'c'}));
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 20), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // One undo record a byte, not one a step.
  EXPECT_EQ(doc->HistoryLen(), 4 + 4 + 4 + 3);
  // Byte by byte undo of the set: the last byte first.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(doc->Undo());
  // Eleven of the twelve undos take back the two XORs and the fill (3 + 4 + 4). The twelfth
  // reaches the set and restores only its last byte, so byte 3 is 3 again.
  EXPECT_EQ(doc->Range(0, 4).value(), (Bytes{0xDE, 0xAD, 0xBE, 3}));
  EXPECT_EQ(doc->LastEdit()->Kind, "set");
}

TEST(PatchApply, CopyOverlapsAsThroughBuffer) {
  TempDir dir;
  auto doc = Doc(dir, 12);
  ASSERT_TRUE(Apply(*doc, Parse("copy 0 8 4")));
  // The source is read in full before any write. A plain forward byte loop would read its own
  // output and end in 0, 1, 2, 3 again instead of 4, 5, 6, 7.
  EXPECT_EQ(doc->Range(0, 12).value(), (Bytes{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}));
  auto small = Doc(dir, 10);
  // The source fits in ten bytes, but the target would end at 4 + 8 = 12.
  EXPECT_EQ(Apply(*small, Parse("copy 0 8 4")).error().Text(), "line 1: out of range");
}

TEST(PatchApply, EmptyStepsAndNoRollback) {
  TempDir dir;
  auto doc = Doc(dir, 8);
  // Both steps have length zero at the very end of the file, which is in range and records no
  // edit.
  ASSERT_TRUE(Apply(*doc, Parse("set 8 ,\nfill 8 0 00")));
  EXPECT_FALSE(doc->IsDirty());
  ASSERT_TRUE(Apply(*doc, Parse("")));

  // The plan passes an empty "hex:" key; the document refuses it after the fill.
  auto steps = Parse("fill 0 2 41\nxor 2 2 hex:");
  ASSERT_TRUE(Plan(*doc, steps).Err.has_value());
  auto st = Apply(*doc, steps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "empty key");
  // The fill that ran before the failure stays in place, and its two bytes can still be undone.
  EXPECT_EQ(doc->Range(0, 3).value(), (Bytes{0x41, 0x41, 2}));
  EXPECT_EQ(doc->HistoryLen(), 2);
}

// Eight whole-file XORs of a 64 MiB file of random bytes would keep about
// 1 GiB of history; the edit that would pass the budget is refused whole.
TEST(PatchApply, BookkeepingStaysWithinItsBudget) {
  TempDir dir;
  // 64 MiB is 67108864 bytes, the length that the script below spells out.
  std::vector<uint8_t> bytes(size_t(64) << 20);
  // A fixed seed gives the same bytes on each run. It must not be zero, since xorshift never
  // leaves a zero state.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = uint8_t(x);
  }
  auto doc = Document::Open(dir.Write("random.bin", bytes)).value();
  std::string script;
  for (int i = 0; i < 8; ++i) script += "xor 0 67108864 hex:a5\n";
  auto st = Apply(*doc, Parse(script));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "xor would take edit memory past 512 MiB");
  // With one record a byte, dividing by the file size gives the number of whole XORs that went
  // through.
  const int64_t done = doc->HistoryLen() / int64_t(bytes.size());
  EXPECT_EQ(doc->HistoryLen() % int64_t(bytes.size()), 0);  // the refused edit left nothing behind
  // Any count from 2 to 7 is accepted, and the check of byte 5 below adapts to the count reached.
  EXPECT_GE(done, 2);
  EXPECT_LT(done, 8);
  EXPECT_LE(doc->MemoryUsage(), document::kMaxEditMemory);
  // XOR with the same key twice cancels out, so the byte differs from the file only after an odd
  // number of passes.
  EXPECT_EQ(doc->At(5).value(), done % 2 ? bytes[5] ^ 0xA5 : bytes[5]);
  // Undoing frees room again: the same edit then goes through.
  doc->Revert();
  EXPECT_TRUE(Apply(*doc, Parse("xor 0 67108864 hex:a5")).has_value());
  EXPECT_EQ(doc->At(5).value(), bytes[5] ^ 0xA5);
}

TEST(PatchApply, DocumentErrorsPassUnchanged) {
  TempDir dir;
  std::string path = dir.Write("vanish.bin", Iota(8));
  auto doc = Document::Open(path).value();
  // The file goes away after Open has succeeded, so the failure shows up only when the fill needs
  // the old bytes and the path is opened again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto st = Apply(*doc, Parse("fill 0 2 41"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + path + ": no such file or directory");
}

// Read system calls of this process so far (the document reads with pread).
int64_t ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  // The file holds pairs of a name with its colon and a number. Without the file or the entry the
  // result is -1, which the caller takes as a reason to skip.
  while (io >> key >> v)
    if (key == "syscr:") return v;
  return -1;
}

// A `set` reads the file once for its whole run, whatever its length, and
// still leaves one undo record a byte.
TEST(PatchApply, SetOfManyBytesReadsTheFileOnce) {
  if (ReadCalls() < 0) GTEST_SKIP() << "no /proc/self/io";
  TempDir dir;
  // The same bound of 16 holds for both sizes, so the number of reads cannot grow with the run. It
  // leaves room for the reads of /proc/self/io itself, which are counted too.
  for (size_t n : {size_t(4096), size_t(65536)}) {
    // Of the 16 extra bytes, eight lie before the run and eight after it, so an overrun would be
    // seen.
    auto doc = Doc(dir, n + 16);
    std::string hex;
    for (size_t i = 0; i < n; ++i) hex += "a5";
    auto steps = Parse("set 8 " + hex);
    // The script is parsed before the count starts, so only Apply is measured.
    const int64_t before = ReadCalls();
    ASSERT_TRUE(Apply(*doc, steps));
    const int64_t reads = ReadCalls() - before;
    EXPECT_LT(reads, 16) << n << " bytes took " << reads << " reads";
    EXPECT_EQ(doc->HistoryLen(), int64_t(n));
    EXPECT_EQ(*doc->At(8), 0xa5);
    EXPECT_EQ(*doc->At(int64_t(n) + 7), 0xa5);
    // The run covers offsets 8 to n + 7; this is the first byte after it and still has its value
    // from the file.
    EXPECT_EQ(*doc->At(int64_t(n) + 8), uint8_t(n + 8));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(doc->Undo());
    EXPECT_EQ(*doc->At(int64_t(n) + 7), uint8_t(n + 7));  // undone byte by byte from the end
    // Three undos restore n + 5 to n + 7 only, so n + 4 is still patched.
    EXPECT_EQ(*doc->At(int64_t(n) + 4), 0xa5);
  }
}

// Many one-byte steps at scattered offsets: each costs the same whatever
// came before (CPU time is the only measure here, so the bound is loose: 4 for
// constant cost a step, 16 when each step recounts what the earlier left).
TEST(PatchApply, ManySmallStepsCostTheSameEach) {
  TempDir dir;
  auto seconds = [&](int steps) {
    auto doc = Doc(dir, size_t(steps) * 2 + 2);
    std::string script;
    // Every second byte is left alone, so neighbouring patches cannot join into one and PatchCount
    // has to equal the number of steps.
    for (int i = 0; i < steps; ++i) script += "xor " + std::to_string(i * 2) + " 1 hex:ff\n";
    auto parsed = Parse(script);
    // Writing the file and parsing the script stay outside the timed span.
    const double t0 = tq::testsupport::ThreadCPUSeconds();
    EXPECT_TRUE(Apply(*doc, parsed));
    const double d = tq::testsupport::ThreadCPUSeconds() - t0;
    EXPECT_EQ(doc->HistoryLen(), steps);
    EXPECT_EQ(doc->PatchCount(), steps);
    return d;
  };
  // Four times the steps should cost about 4 * a, and about 16 * a if the cost were quadratic; the
  // factor 10 lies between. The smaller of two runs keeps one slow run from loosening the bound,
  // and 0.05 s absorbs noise when a is tiny.
  const double a = std::min(seconds(20000), seconds(20000)), b = seconds(80000);
  EXPECT_LT(b, 10 * a + 0.05) << "20k steps " << a << " s, 80k steps " << b << " s";
}

TEST(PatchScript, LongScriptsAreRefusedBeforeParsing) {
  struct Case {
    std::string script;
    size_t max;
    bool ok;
  } cases[] = {
      {"fill 0 1 00\nfill 0 1 00\n", 2, true},
      {"fill 0 1 00\n# note\n\n// note\nfill 0 1 00\n", 2, true},  // comments and blanks are no steps
      {"fill 0 1 00\nfill 0 1 00\nfill 0 1 00", 2, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    // The limit is inclusive: two steps pass a maximum of 2 and three do not, and an empty script
    // passes even a maximum of 0.
    auto st = CheckScriptSteps(c.script, c.max);
    EXPECT_EQ(bool(st), c.ok) << c.script;
    if (!c.ok) {
      ASSERT_FALSE(st);
      // The 2 can be written out because the only refused case has that maximum.
      EXPECT_EQ(st.error().Text(), "patch script has more than 2 steps");
    }
  }
}

}  // namespace
}  // namespace tq::keelmaw::patch
