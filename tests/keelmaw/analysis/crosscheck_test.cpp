// Cross-checks against the reference tools, on files made at test time.
#include <random>

#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::OpenPath;
using testing::ReadFile;
using testing::TempDir;

// A non-zero exit is only a non-fatal failure here, so the caller goes on with whatever the tool
// printed. For a pipeline the shell reports the status of its last command.
std::string Sh(const std::string& cmd) {
  int st = 0;
  std::string out = testing::Run(cmd, &st);
  EXPECT_EQ(st, 0) << cmd;
  return out;
}

// Common form for a run reported by strings(1) and one reported by ExtractStrings. The defaulted
// comparison lets EXPECT_EQ match whole vectors, so the order of runs counts as well as their
// offsets and text.
struct Found {
  int64_t offset;
  std::string value;
  bool operator==(const Found&) const = default;
};

// Lines of `strings -t d`: the offset right-aligned, one blank, the text.
std::vector<Found> ParseStrings(const std::string& out) {
  std::vector<Found> v;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a line break is still parsed: nl becomes the end of the text, and pos =
    // nl + 1 then ends the loop.
    if (nl == std::string::npos) nl = out.size();
    std::string_view line(out.data() + pos, nl - pos);
    pos = nl + 1;
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    // A line with no digits, or with nothing after them, is dropped, which also keeps substr(j +
    // 1) in range. For "    123 abc", i is 4 and j is 7, so the offset is 123 and the text starts
    // at 8. Exactly one blank is skipped, so a run that itself begins with blanks keeps them.
    if (j == i || j >= line.size()) continue;
    v.push_back({std::stoll(std::string(line.substr(i, j - i))), std::string(line.substr(j + 1))});
  }
  return v;
}

// Extracts from the whole document in one encoding and reshapes the hits for comparison. If the
// extraction fails, the failure is recorded and an empty list comes back, so the caller's
// comparison still runs.
std::vector<Found> Ours(const Document& doc, int min, const char* enc) {
  auto r = ExtractStrings(doc, 0, -1, min, {enc}, 1 << 30);
  EXPECT_TRUE(r);
  std::vector<Found> v;
  if (r)
    for (const auto& s : *r) v.push_back({s.Offset, s.Value});
  return v;
}

TEST(CrossCheck, AsciiStringsMatchBinutilsOnRealBinaries) {
  TempDir dir;
  std::string src = dir.Path("p.c");
  FILE* f = fopen(src.c_str(), "w");
  // The doubled escape puts \t into the C source and so a real tab into the compiled literal. Both
  // sides must treat the tab as part of an ASCII run.
  fputs("#include <stdio.h>\nconst char* m = \"a message\\tin a binary\";\nint main(void){puts(m);return 0;}\n", f);
  fclose(f);
  Sh("gcc -O1 -g -o " + dir.Path("p") + " " + src);
  for (const std::string& bin : {dir.Path("p"), std::string("/usr/bin/gzip")}) {
    auto doc = OpenPath(bin);
    for (int n : {4, 7}) {
      auto want = ParseStrings(Sh("strings -a -n " + std::to_string(n) + " -t d " + bin));
      EXPECT_EQ(Ours(*doc, n, "ascii"), want) << bin << " -n " << n;
    }
  }
}

TEST(CrossCheck, Utf16StringsMatchBinutils) {
  // Text in both byte orders among random bytes; tabs are left out, since
  // they belong to UTF-16 runs for strings(1) but not here.
  TempDir dir;
  // A fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  Bytes data;
  const std::string words[] = {"hello world", "C:\\Program Files\\x", "abc", "a longer sentence here", "xy"};
  for (int i = 0; i < 3000; ++i) {
    // 0 adds 0 to 8 noise bytes, 1 adds a word in little-endian order and 2 adds it in big-endian
    // order.
    int k = int(rng() % 3);
    if (k == 0) {
      for (int j = 0, n = int(rng() % 9); j < n; ++j) {
        uint8_t b = uint8_t(rng());
        data.push_back(b == 0x09 ? 0x01 : b);
      }
    } else {
      const std::string& w = words[rng() % 5];
      // At an odd size, about half the words get a pad byte that moves them to an even offset. The
      // others start at an odd offset, so the data holds runs of both alignments.
      if (data.size() % 2 == 1 && rng() % 2) data.push_back(0xfe);
      for (char c : w) {
        if (k == 1) {
          data.push_back(uint8_t(c));
          data.push_back(0);
        } else {
          data.push_back(0);
          data.push_back(uint8_t(c));
        }
      }
    }
  }
  std::string path = dir.Path("u16.bin");
  dir.Write("u16.bin", data);
  auto doc = OpenPath(path);
  for (auto [enc, flag] : {std::pair{"utf16le", "l"}, std::pair{"utf16be", "b"}}) {
    // The minimum counts characters, not bytes: "abc" takes six bytes here, and on its own it
    // passes 3 but not 5.
    for (int n : {3, 5}) {
      auto all = ParseStrings(Sh("strings -a -e " + std::string(flag) + " -n " + std::to_string(n) + " -t d " + path));
      std::vector<Found> want;
      for (const auto& s : all)
        if (s.offset % 2 == 0) want.push_back(s);  // runs aligned with the range's start
      EXPECT_EQ(Ours(*doc, n, enc), want) << enc << " -n " << n;
    }
  }
}

// A PE built at test time holds UTF-16LE strings; strings(1) also counts a
// tab inside a UTF-16 run and restarts at odd offsets, so its runs with a tab
// (and ours inside them) and its odd-offset runs are left out of the match.
TEST(CrossCheck, Utf16StringsOfARealExecutable) {
  TempDir dir;
  std::string src = dir.Path("w.c");
  FILE* f = fopen(src.c_str(), "w");
  // With this compiler wchar_t is 16 bits wide, so the L"" literals are stored as UTF-16LE. Four
  // backslashes here become two in the C source and one in the program.
  fputs("#include <wchar.h>\nconst wchar_t* a = L\"wide text in a PE\";\nconst wchar_t* b = L\"C:\\\\Temp\\\\x.txt\";\n"
        "int main(void){return (int)wcslen(a) + (int)wcslen(b);}\n",
        f);
  fclose(f);
  std::string exe = dir.Path("w.exe");
  Sh("x86_64-w64-mingw32-gcc -O1 -o " + exe + " " + src);
  auto doc = OpenPath(exe);
  for (int n : {4, 6}) {
    auto all = ParseStrings(Sh("strings -a -e l -n " + std::to_string(n) + " -t d " + exe));
    std::vector<Found> want;
    std::vector<std::pair<int64_t, int64_t>> skip;
    for (const auto& s : all) {
      // The tab is tested before the alignment, so a run with a tab is skipped at odd and even
      // offsets alike.
      if (s.value.find('\t') != std::string::npos) {
        // Each printed character stands for two bytes of the file: a run of 10 characters at
        // offset 100 covers 100 up to, but not including, 120.
        skip.emplace_back(s.offset, s.offset + 2 * int64_t(s.value.size()));
      } else if (s.offset % 2 == 0) {
        want.push_back(s);
      }
    }
    std::vector<Found> ours;
    for (const auto& s : Ours(*doc, n, "utf16le")) {
      bool inside = false;
      for (auto [a, b] : skip) inside = inside || (s.offset >= a && s.offset < b);
      if (!inside) ours.push_back(s);
    }
    EXPECT_EQ(ours, want) << "-n " << n;
    // Two empty lists would also compare equal, so one known literal has to be among the runs that
    // were kept.
    bool saw = false;
    for (const auto& s : ours) saw = saw || s.value == "wide text in a PE";
    EXPECT_TRUE(saw);
  }
}

TEST(CrossCheck, HashesMatchCoreutilsAndPythonCrc) {
  TempDir dir;
  std::mt19937_64 rng(99);
  Bytes data(11 * (1 << 20) + 12345);  // past two batches: the digests run side by side
  for (auto& b : data) b = uint8_t(rng());
  std::string path = dir.Write("h.bin", data);
  auto doc = OpenPath(path);
  // Compares one result with the tools' answers for a file that must hold exactly the hashed
  // bytes. The sum tools print the digest, blanks and the name, so the text before the first blank
  // is the digest.
  auto check = [&](const std::string& file, const HashResult& h) {
    auto first = [](const std::string& s) { return s.substr(0, s.find(' ')); };
    EXPECT_EQ(h.MD5, first(Sh("md5sum " + file)));
    EXPECT_EQ(h.SHA1, first(Sh("sha1sum " + file)));
    EXPECT_EQ(h.SHA256, first(Sh("sha256sum " + file)));
    EXPECT_EQ(h.SHA512, first(Sh("sha512sum " + file)));
    // %08x keeps leading zeros, so the checksum has eight digits, and the later substr drops the
    // line break.
    std::string crc = Sh("/usr/bin/python3 -c \"import sys,zlib;print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))\" " + file);
    EXPECT_EQ(h.CRC32, crc.substr(0, 8));
    EXPECT_EQ(h.Length, int64_t(ReadFile(file).size()));
  };
  auto whole = Hashes(*doc, 0, -1);
  ASSERT_TRUE(whole);
  check(path, *whole);
  // A sub-range, and the working copy after edits (written out for the tools).
  Sh("tail -c +1001 " + path + " | head -c 9000000 > " + dir.Path("part.bin"));
  // tail counts bytes from 1, so +1001 starts at offset 1000, the start of this range.
  auto part = Hashes(*doc, 1000, 9000000);
  ASSERT_TRUE(part);
  check(dir.Path("part.bin"), *part);
  // These 20 bytes cover 65530 to 65549 and so straddle offset 65536; the next edit changes the
  // very last byte.
  ASSERT_TRUE(doc->Fill(65530, 20, 0x41));
  ASSERT_TRUE(doc->Set(int64_t(data.size()) - 1, 0x42));
  auto edited = doc->Range(0, doc->Size());
  ASSERT_TRUE(edited);
  std::string epath = dir.Write("e.bin", *edited);
  auto e = Hashes(*doc, 0, -1);
  ASSERT_TRUE(e);
  check(epath, *e);
}

TEST(CrossCheck, CarvesRealFilesAtTheirOffsets) {
  TempDir dir;
  auto P = [&](const std::string& n) { return dir.Path(n); };
  Sh("ppmmake rgb:20/80/c0 16 12 > " + P("img.ppm"));
  Sh("pnmtopng " + P("img.ppm") + " > " + P("a.png") + " 2>/dev/null");
  Sh("pnmtojpeg " + P("img.ppm") + " > " + P("a.jpg") + " 2>/dev/null");
  Sh("ppmtogif " + P("img.ppm") + " > " + P("a.gif") + " 2>/dev/null");
  FILE* f = fopen(P("t.txt").c_str(), "w");
  for (int i = 0; i < 200; ++i) fprintf(f, "line %d of some text to compress\n", i);
  fclose(f);
  Sh("gzip -9 -c " + P("t.txt") + " > " + P("a.gz"));
  Sh("bzip2 -9 -c " + P("t.txt") + " > " + P("a.bz2"));
  // Changing directory first lets the archive store the bare name t.txt instead of the scratch
  // path.
  Sh("cd " + dir.Path("") + " && zip -q a.zip t.txt");
  Sh("qpdf --empty " + P("a.pdf"));
  f = fopen(P("m.c").c_str(), "w");
  fputs("int main(void){return 0;}\n", f);
  fclose(f);
  Sh("gcc -O1 -o " + P("a.elf") + " " + P("m.c"));
  // Success is judged by silence and a non-empty file, not by exit status: stderr is merged into
  // the output, so even a warning makes pe false.
  bool pe = testing::Run("x86_64-w64-mingw32-gcc -s -O1 -o " + P("a.exe") + " " + P("m.c") + " 2>&1", nullptr).empty() &&
            !ReadFile(P("a.exe")).empty();
  ASSERT_TRUE(pe) << "x86_64-w64-mingw32-gcc could not build a PE file";

  struct Part {
    std::string file, kind;
  };
  // PDF before ZIP: both look for their last end marker in a window that runs
  // to the end of the range.
  std::vector<Part> parts = {{"a.png", "png"}, {"a.jpg", "jpeg"}, {"a.gif", "gif"}, {"a.gz", "gzip"}, {"a.bz2", "bzip2"},
                             {"a.elf", "elf"}, {"a.exe", "mz"},   {"a.pdf", "pdf"},    {"a.zip", "zip"}};
  std::mt19937 rng(3);
  Bytes all;
  std::vector<std::pair<int64_t, int64_t>> at;
  for (auto& p : parts) {
    // Filler of 100 to 399 bytes, each from 0x80 to 0xfe. It holds no ASCII and no 0xff, so it
    // cannot spell signatures that need such bytes, as those of PNG and JPEG do.
    for (int i = 0, n = 100 + int(rng() % 300); i < n; ++i) all.push_back(uint8_t(0x80 + rng() % 0x7f));
    Bytes b = ReadFile(P(p.file));
    ASSERT_FALSE(b.empty()) << p.file;
    int64_t len = int64_t(b.size());
    // The GIF version is read from the file's first six bytes. Since p is a reference, the new
    // kind stays in parts for the matching below.
    if (p.kind == "gif") p.kind = std::string(b.begin(), b.begin() + 6) == "GIF87a" ? "gif87a" : "gif89a";
    if (p.kind == "pdf") {
      // A PDF ends just after its last %%EOF; a line break after it is not counted.
      std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
      len = int64_t(t.rfind("%%EOF")) + 5;
    }
    // The start is noted before the bytes are added. The whole file goes in even where len is
    // shorter, as with a line break after a PDF's end marker.
    at.emplace_back(int64_t(all.size()), len);
    all.insert(all.end(), b.begin(), b.end());
  }
  // Filler after the last file makes the carver find that file's end by its structure, not by the
  // end of the data.
  for (int i = 0; i < 333; ++i) all.push_back(uint8_t(0x80 + rng() % 0x7f));
  auto doc = OpenBytes(dir, all, "mix.bin");
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  for (size_t i = 0; i < parts.size(); ++i) {
    bool found = false;
    for (const auto& c : *r) {
      // Other hits are ignored, such as a signature that turns up inside one of the files. Each
      // file needs a valid hit of its own kind at its own start, and only such a hit has its
      // length compared.
      if (c.Kind == parts[i].kind && c.Offset == at[i].first && c.Status == "valid") {
        found = true;
        EXPECT_EQ(c.Length, at[i].second) << parts[i].file;
      }
    }
    EXPECT_TRUE(found) << parts[i].file << " at " << at[i].first;
  }
}

}  // namespace
}  // namespace tq::keelmaw::analysis
