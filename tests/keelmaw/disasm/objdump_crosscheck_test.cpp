// Agreement with binutils on compiler output. The fixtures are built at test
// time from the sources in data/crosscheck (build.sh): our own small C files
// and LZO's compressor for every target at -O0 to -O3, ARM and Thumb-2
// among them. At every instruction binutils shows, a confident row of ours
// must mean the same (crosscheck.hpp), and the instructions whose encodings
// the decoders fully cover must be decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "crosscheck.hpp"
#include "scratch.hpp"

namespace tq::keelmaw::disasm {
namespace {
namespace fs = std::filesystem;
using crosscheck::Checker;

TEST(DisasmObjdump, CompilerOutputAgreesWithBinutils) {
  testing::ScratchDir out("keelmaw_disasm_crosscheck");
  std::string script = std::string(TQ_TEST_DATA) + "/crosscheck/build.sh";
  std::string cmd = "bash '" + script + "' '" + out.path().string() + "' > '" + (out.path() / "build.log").string() +
                    "' 2>&1";
  int rc = std::system(cmd.c_str());
  if (rc != 0) {
    std::ifstream log(out.path() / "build.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    FAIL() << "fixture build failed (exit " << rc << "):\n" << text;
  }

  Checker checker(true);
  std::ifstream manifest(out.path() / "manifest");
  std::string name, arch;
  int fixtures = 0;
  while (manifest >> name >> arch) {
    auto code = testing::ReadAll(out.path() / (name + ".bin"));
    ASSERT_FALSE(code.empty()) << name;
    std::ifstream lst(out.path() / (name + ".lst"));
    auto theirs = crosscheck::ParseListing(lst, code.size(), 0, arch);
    ASSERT_GT(theirs.size(), 4u) << name;
    checker.Run(name, arch, code, 0, theirs);
    fixtures++;
  }
  EXPECT_GE(fixtures, 80);
  std::printf("%s", checker.Report(3).c_str());
  EXPECT_EQ(checker.differences(), 0) << checker.Report(crosscheck::ExamplesKept());

  // Guard against a decoder that quietly stops decoding: most compiler
  // output is inside the covered subsets.
  const std::map<std::string, double> minDecoded = {{"x86_64", 0.95}, {"x86", 0.95},    {"arm", 0.85},
                                                    {"thumb", 0.25},  {"aarch64", 0.5}, {"mips", 0.7},
                                                    {"mipsel", 0.7}};
  for (const auto& [a, frac] : minDecoded) {
    auto it = checker.stats().find(a);
    ASSERT_TRUE(it != checker.stats().end()) << a;
    const auto& st = it->second;
    ASSERT_GT(st.total, 0) << a;
    EXPECT_GE(static_cast<double>(st.decoded) / static_cast<double>(st.total), frac) << a;
  }
  // Our own linear sweep stays in step with binutils over whole functions.
  for (const char* a : {"x86", "x86_64"}) {
    const auto& st = checker.stats().at(a);
    EXPECT_GE(st.sweepHits, st.boundaries * 99 / 100) << a;
  }
}

}  // namespace
}  // namespace tq::keelmaw::disasm
