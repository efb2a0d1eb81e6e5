// Agreement with binutils on Debian's own machine code: libraries and
// programs of every architecture, the cross toolchains' among them. From the
// .text of each file a fixed set of evenly spread windows is taken (the same
// bytes on every run), binutils lists them, and every confident row of ours
// must mean what binutils says the bytes hold (crosscheck.hpp). Setting
// TQ_DISASM_CROSSCHECK_FULL=1 checks the whole of every .text instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "crosscheck.hpp"
#include "scratch.hpp"

namespace tq::keelmaw::disasm {
namespace {
namespace fs = std::filesystem;
using crosscheck::Checker;

struct Corpus {
  const char* arch;
  const char* path;
};

// Every file comes from a package in scripts/packages/disasm.txt.
const Corpus kCorpus[] = {
    {"x86_64", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
    {"x86_64", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"},
    {"x86_64", "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"},
    {"x86_64", "/usr/bin/bash"},
    {"x86_64", "/usr/bin/ssh"},
    {"x86", "/usr/lib32/libc.so.6"},
    {"x86", "/usr/lib32/libm.so.6"},
    {"x86", "/usr/lib32/libstdc++.so.6"},
    {"aarch64", "/usr/aarch64-linux-gnu/lib/libc.so.6"},
    {"aarch64", "/usr/aarch64-linux-gnu/lib/libstdc++.so.6"},
    {"aarch64", "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1"},
    // Debian's armhf code is Thumb-2.
    {"thumb", "/usr/arm-linux-gnueabihf/lib/libc.so.6"},
    {"thumb", "/usr/arm-linux-gnueabihf/lib/libstdc++.so.6"},
    {"thumb", "/usr/arm-linux-gnueabihf/lib/libm.so.6"},
    {"mips", "/usr/mips-linux-gnu/lib/libc.so.6"},
    {"mips", "/usr/mips-linux-gnu/lib/libm.so.6"},
    {"mips", "/usr/mips-linux-gnu/lib/ld.so.1"},
    {"mipsel", "/usr/mipsel-linux-gnu/lib/libc.so.6"},
    {"mipsel", "/usr/mipsel-linux-gnu/lib/libm.so.6"},
    {"mipsel", "/usr/mipsel-linux-gnu/lib/libgomp.so.1"},
};

// Windows per file and bytes per window of the sample.
constexpr size_t kWindows = 24;
constexpr size_t kWindowBytes = 4096;
// Listings start at this address, so no branch target of the sample wraps
// below zero.
constexpr int64_t kVma = 0x1000000;

struct Section {
  uint64_t offset = 0, size = 0;
};

// The .text section of an ELF file (either class, either byte order).
std::optional<Section> TextSection(const std::vector<uint8_t>& f) {
  if (f.size() < 64 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) return std::nullopt;
  const bool is64 = f[4] == 2, le = f[5] == 1;
  auto rd = [&](uint64_t off, int n) -> uint64_t {
    if (off + n > f.size()) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= uint64_t{f[off + (le ? i : n - 1 - i)]} << (8 * i);
    return v;
  };
  uint64_t shoff = is64 ? rd(0x28, 8) : rd(0x20, 4);
  uint64_t shentsize = rd(is64 ? 0x3A : 0x2E, 2), shnum = rd(is64 ? 0x3C : 0x30, 2),
           shstrndx = rd(is64 ? 0x3E : 0x32, 2);
  if (shentsize == 0 || shstrndx >= shnum) return std::nullopt;
  auto sh = [&](uint64_t i, int field) -> uint64_t {
    uint64_t b = shoff + i * shentsize;
    // name, offset, size
    if (field == 0) return rd(b, 4);
    if (field == 1) return is64 ? rd(b + 0x18, 8) : rd(b + 0x10, 4);
    return is64 ? rd(b + 0x20, 8) : rd(b + 0x14, 4);
  };
  uint64_t strOff = sh(shstrndx, 1);
  for (uint64_t i = 0; i < shnum; i++) {
    uint64_t nameOff = strOff + sh(i, 0);
    if (nameOff + 6 <= f.size() && std::memcmp(f.data() + nameOff, ".text", 6) == 0) {
      Section s{sh(i, 1), sh(i, 2)};
      if (s.offset + s.size > f.size()) return std::nullopt;
      return s;
    }
  }
  return std::nullopt;
}

// kWindows windows spread evenly over the section, each starting on a
// 4-byte boundary, joined into one buffer; or the whole section.
std::vector<uint8_t> Sample(const std::vector<uint8_t>& f, Section s, bool full) {
  if (full || s.size <= kWindows * kWindowBytes) return {f.begin() + s.offset, f.begin() + s.offset + s.size};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < kWindows; i++) {
    uint64_t start = (s.size - kWindowBytes) * i / (kWindows - 1) & ~uint64_t{3};
    out.insert(out.end(), f.begin() + s.offset + start, f.begin() + s.offset + start + kWindowBytes);
  }
  return out;
}

TEST(DisasmObjdump, DebianMachineCodeAgreesWithBinutils) {
  const char* fullEnv = std::getenv("TQ_DISASM_CROSSCHECK_FULL");
  const bool full = fullEnv && std::string(fullEnv) == "1";
  testing::ScratchDir dir("keelmaw_disasm_realcode");
  Checker checker(false);
  for (const auto& c : kCorpus) {
    auto file = testing::ReadAll(c.path);
    ASSERT_FALSE(file.empty()) << c.path << " is missing (install scripts/packages/disasm.txt)";
    auto text = TextSection(file);
    ASSERT_TRUE(text.has_value()) << c.path << ": no .text section";
    auto code = Sample(file, *text, full);
    fs::path bin = dir.path() / "sample.bin", lst = dir.path() / "sample.lst";
    {
      std::ofstream o(bin, std::ios::binary);
      o.write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
    }
    std::string cmd = "objdump -D -z -b binary " + crosscheck::ObjdumpArgs(c.arch) +
                      " --insn-width=16 --adjust-vma=" + std::to_string(kVma) + " '" + bin.string() + "' > '" +
                      lst.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(lst);
    auto theirs = crosscheck::ParseListing(in, code.size(), kVma, c.arch);
    ASSERT_GT(theirs.size(), code.size() / 16) << c.path;
    checker.Run(c.path, c.arch, code, kVma, theirs);
  }
  std::printf("%s", checker.Report(4).c_str());
  EXPECT_EQ(checker.differences(), 0) << checker.Report(crosscheck::ExamplesKept());
}

}  // namespace
}  // namespace tq::keelmaw::disasm
