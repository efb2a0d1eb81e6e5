// Saving, exporting, the case archive, the spectrogram writers and the
// windowed signature scan.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "keelmaw/scrydle/scrydle.hpp"
#include "service/keelmaw_internal.hpp"
#include "workbench/workbench.hpp"

namespace tq::workbenchtest {
namespace {

class Exports : public Workbench {
 protected:
  void SetUp() override {
    Workbench::SetUp();
    src_ = Sample("firmware.bin");
    std::string data;
    for (int i = 0; i < 70000; ++i) data.push_back(char(i * 7));
    WriteAll(src_, data);
    Load(src_);
  }
  std::string src_;
};

TEST_F(Exports, SaveWorkingCopyMatchesTheEdits) {
  Must("KeelmawSetByte", {1, "ff"});
  Must("KeelmawSetByte", {69999, "00"});
  std::string want = ReadAll(src_);
  want[1] = char(0xff);
  want[69999] = 0;
  WriteAll(Sample("expected.bin"), want);

  std::string out = Sample("out.bin");
  EXPECT_EQ(Must("KeelmawSaveWorkingToPath", {out}), out);
  EXPECT_EQ(Sh("cmp " + out + " " + Sample("expected.bin")), 0);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Must("KeelmawState")["dirty"], true);  // saving keeps the overlay

  ctx_->AnswerDialog(Sample("dialog.bin"));
  EXPECT_EQ(Must("KeelmawSaveWorking"), Sample("dialog.bin"));
  EXPECT_EQ(Sh("cmp " + Sample("dialog.bin") + " " + Sample("expected.bin")), 0);
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "firmware.bin.patched");
  EXPECT_EQ(ctx_->SaveDialogs().back().title, "Save Working Copy");
  ctx_->AnswerDialog("");
  EXPECT_EQ(Must("KeelmawSaveWorking"), "");

  EXPECT_EQ(MustFail("KeelmawSaveWorkingToPath", {"   "}), "save path is required");
}

TEST_F(Exports, WritesAreRegularFilesOnly) {
  std::string victim = Sample("victim.txt");
  WriteAll(victim, "keep me");
  std::string link = Sample("link.bin");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_NE(MustFail("KeelmawSaveWorkingToPath", {link}).find("symbolic link"), std::string::npos);
  EXPECT_EQ(ReadAll(victim), "keep me");
  // A link the user picked in the dialog is followed: its target is replaced whole.
  ctx_->AnswerDialog(link);
  EXPECT_EQ(Must("KeelmawSaveWorking"), link);
  EXPECT_EQ(Sh("cmp " + victim + " " + src_), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  EXPECT_NE(MustFail("KeelmawSaveWorkingToPath", {dir_.Path()}).find("not a regular file"), std::string::npos);
  EXPECT_NE(MustFail("KeelmawSaveWorkingToPath", {"/dev/null"}).find("not a regular file"), std::string::npos);
  // The file the working copy reads from is never replaced under it.
  EXPECT_NE(MustFail("KeelmawSaveWorkingToPath", {src_}).find("reading"), std::string::npos);
  // A failed write leaves nothing behind.
  EXPECT_FALSE(Call("KeelmawSaveWorkingToPath", {Sample("no/such/dir/x.bin")}));
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(Exports, ExportRangeChecks) {
  ctx_->AnswerDialog(Sample("one.bin"));
  EXPECT_EQ(Must("KeelmawExportRange", {"", 69999, 10}), Sample("one.bin"));
  EXPECT_EQ(ReadAll(Sample("one.bin")).size(), 1u);
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "keelmaw-0001116f.bin");
  EXPECT_EQ(ctx_->SaveDialogs().back().title, "Export Found File");
  EXPECT_EQ(MustFail("KeelmawExportRange", {"", 70000, 10}), "export start is outside the document");
  EXPECT_EQ(MustFail("KeelmawExportRange", {"", 0, 0}), "this finding does not have a known exportable length");
  EXPECT_EQ(MustFail("KeelmawExportRange", {"", -1, 0}), "export start must be non-negative");

  ctx_->AnswerDialog(Sample("mid.bin"));
  Must("KeelmawExportRange", {"/some/where/found.gz", 100, 200});
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "found.gz");
  EXPECT_EQ(ReadAll(Sample("mid.bin")), ReadAll(src_).substr(100, 200));
}

TEST_F(Exports, ExportJSONSortsAndEscapes) {
  ctx_->AnswerDialog(Sample("r.json"));
  tq::Json result = tq::Json{{"b", 1}, {"a", {{"z", "<&>"}, {"10", 1}, {"9", 2}}}};
  EXPECT_EQ(Must("KeelmawExportJSON", {"C:\\x\\out.json", result}), Sample("r.json"));
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "out.json");
  EXPECT_EQ(ReadAll(Sample("r.json")),
            "{\n  \"a\": {\n    \"10\": 1,\n    \"9\": 2,\n    \"z\": \"\\u003c\\u0026\\u003e\"\n  },\n  \"b\": 1\n}");
  ctx_->AnswerDialog("");
  EXPECT_EQ(Must("KeelmawExportJSON", {".", result}), "");
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "keelmaw-result.json");
}

TEST_F(Exports, CaseArchive) {
  Must("KeelmawSetByte", {10, "aa"});
  std::string zip = Sample("case.zip");
  ctx_->AnswerDialog(zip);
  tq::Json r = Tool("case");
  EXPECT_EQ(r["path"], zip);
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "firmware.case.zip");
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(r["bytes"], int64_t(st.st_size));

  std::string listing = Sample("list.txt");
  ASSERT_EQ(Sh("unzip -l " + zip + " > " + listing), 0);
  std::string l = ReadAll(listing);
  size_t m = l.find("manifest.json"), w = l.find("working.bin"), o = l.find("overview.json"), p = l.find("patches.json");
  ASSERT_NE(p, std::string::npos) << l << ReadAll(zip).size();
  EXPECT_TRUE(m < w && w < o && o < p) << l;

  ASSERT_EQ(Sh("unzip -p " + zip + " patches.json > " + Sample("p.json")), 0);
  EXPECT_EQ(ReadAll(Sample("p.json")), "{\n  \"10\": 170\n}");
  ASSERT_EQ(Sh("unzip -p " + zip + " working.bin > " + Sample("w.bin")), 0);
  std::string want = ReadAll(src_);
  want[10] = char(0xaa);
  EXPECT_EQ(ReadAll(Sample("w.bin")), want);
  ASSERT_EQ(Sh("unzip -p " + zip + " manifest.json > " + Sample("m.json")), 0);
  auto manifest = tq::ParseJSON(ReadAll(Sample("m.json")));
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  for (auto& [k, v] : manifest->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "hashes", "name", "size"}));
  EXPECT_EQ((*manifest)["size"], 70000);
  EXPECT_EQ((*manifest)["hashes"]["length"], 70000);
  ASSERT_EQ(Sh("unzip -p " + zip + " overview.json > " + Sample("o.json")), 0);
  auto overview = tq::ParseJSON(ReadAll(Sample("o.json")));
  ASSERT_TRUE(overview);
  EXPECT_EQ((*overview)["name"], "firmware.bin");
  ASSERT_EQ(Sh("unzip -tq " + zip), 0);

  ctx_->AnswerDialog("");
  EXPECT_TRUE(Tool("case").is_null());
}

TEST_F(Exports, SpectrogramWriters) {
  ASSERT_EQ(Sh("convert -size 32x16 gradient:black-white " + Sample("pic.png")), 0);
  Load(Sample("pic.png"));
  ctx_->AnswerDialog(Sample("out"));
  tq::Json r = Tool("spectrogram-encode", {{"durationSec", 0.5}, {"sampleRate", 8000}, {"columns", 32}, {"bins", 16}});
  EXPECT_EQ(r["path"], Sample("out.wav"));
  EXPECT_EQ(r["summary"]["path"], Sample("out.wav"));
  EXPECT_EQ(ReadAll(Sample("out.wav")).substr(0, 4), "RIFF");
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "pic.spectrogram.wav");
  ASSERT_EQ(ctx_->SaveDialogs().back().filters.size(), 1u);
  EXPECT_EQ(ctx_->SaveDialogs().back().filters[0].pattern, "*.wav");

  // The WAV as carrier: insert the picture into it.
  Load(Sample("out.wav"));
  EXPECT_EQ(ToolFails("spectrogram-insert", {{"imagePath", "   "}}), "select an image to insert");
  EXPECT_EQ(ToolFails("spectrogram-insert"), "select an image to insert");
  EXPECT_EQ(ToolFails("spectrogram-insert", {{"imagePath", dir_.Path()}}), "read image: image path is a directory");
  ctx_->AnswerDialog(Sample("mixed.WAV"));
  r = Tool("spectrogram-insert", {{"imagePath", " " + Sample("pic.png") + " "}, {"durationSec", 0.25}, {"columns", 16}});
  EXPECT_EQ(r["path"], Sample("mixed.WAV"));
  EXPECT_EQ(r["summary"]["imagePath"], Sample("pic.png"));
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "out.with-spectrogram.wav");
  EXPECT_EQ(ReadAll(Sample("mixed.WAV")).substr(0, 4), "RIFF");
}

TEST_F(Exports, SignatureScanEdges) {
  WriteAll(Sample("empty.bin"), "");
  Load(Sample("empty.bin"));
  tq::Json r = Tool("scrydle")["results"];
  EXPECT_TRUE(r["file_map"].is_array() && r["file_map"].empty());
  EXPECT_EQ(r["result_count"], 0);
  EXPECT_EQ(r["truncated"], false);

  ASSERT_EQ(Sh("cd " + dir_.Path() + " && mkdir t && printf hi > t/a && mksquashfs t one.sqsh -noappend -quiet && "
               "cat one.sqsh one.sqsh > two.bin"), 0);
  Load(Sample("two.bin"));
  r = Tool("scrydle", {{"max", 1}})["results"];
  EXPECT_EQ(r["result_count"], 1);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["max_results"], 1);
}

// "patches.json" lists every patched offset in the text order of its
// decimal form, whatever the mix of runs and single bytes.
TEST_F(Exports, CasePatchesListEveryOffsetInTextOrder) {
  Must("KeelmawRunTool", {"patch-apply", {{"source", "fill 0 1200 41\nset 5000 00\nset 9999 01 02\nfill 69990 10 7"}}});
  Must("KeelmawSetByte", {100, "bc"});  // back to the file's byte (100 * 7): no entry
  std::map<std::string, int> want;
  const std::string file = ReadAll(src_);
  auto put = [&](int64_t off, int b) {
    if (uint8_t(file[size_t(off)]) != b) want[std::to_string(off)] = b;
  };
  for (int64_t i = 0; i < 1200; ++i) put(i, 0x41);
  put(5000, 0);
  put(9999, 1);
  put(10000, 2);
  for (int64_t i = 69990; i < 70000; ++i) put(i, 7);
  want.erase("100");
  std::string text = "{";
  for (const auto& [k, v] : want) text += (text.size() > 1 ? ",\n  \"" : "\n  \"") + k + "\": " + std::to_string(v);
  text += "\n}";

  std::string zip = Sample("case.zip");
  ctx_->AnswerDialog(zip);
  Tool("case");
  ASSERT_EQ(Sh("unzip -p " + zip + " patches.json > " + Sample("p.json")), 0);
  EXPECT_EQ(ReadAll(Sample("p.json")), text);
}

// The case archive of a working copy patched whole holds its patch list
// without holding it in memory: the peak resident size grows far less
// than the list's text (about 17 bytes a patched byte).
TEST_F(Exports, CaseOfAWholeFilePatchHoldsLittleMemory) {
  const int64_t n = int64_t(8) << 20;
  const std::string big = Sample("whole.bin");
  // No byte of the file may already be 0x41, or it is no patch and the list's
  // head below differs.
  ASSERT_EQ(Sh("head -c " + std::to_string(n) + " /dev/urandom | tr A B > " + big), 0);
  Load(big);
  Must("KeelmawRunTool", {"patch-apply", {{"source", "fill 0 " + std::to_string(n) + " 41"}}});
  auto peakKiB = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return -1LL;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long long before = peakKiB();
  if (before < 0) GTEST_SKIP() << "no VmHWM";
  std::string zip = Sample("whole.case.zip");
  ctx_->AnswerDialog(zip);
  Tool("case");
  const long long grown = peakKiB() - before;
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's allocator keeps freed blocks resident for a while, so
  // the peak says nothing about what the export holds in that build.)
  EXPECT_LT(grown, (n * 4) / 1024) << "peak grew by " << grown << " KiB";
#else
  (void)grown;
#endif
  ASSERT_EQ(Sh("unzip -p " + zip + " patches.json | head -c 40 > " + Sample("p.txt")), 0);
  EXPECT_EQ(ReadAll(Sample("p.txt")), "{\n  \"0\": 65,\n  \"1\": 65,\n  \"10\": 65,\n  \"1");
  ASSERT_EQ(Sh("unzip -tq " + zip), 0);
}

// A 40 MiB SquashFS image at 20 MiB of a 100 MiB sparse file runs past the
// end of the first window (33 MiB) and begins before the second: only the
// re-check over a longer read can find it, whole.
TEST_F(Exports, WindowedScanFindsAnImageAcrossAWindowEnd) {
  const std::string d = dir_.Path();
  ASSERT_EQ(Sh("mkdir -p " + d + "/big && head -c 41943040 /dev/urandom > " + d + "/big/blob && mksquashfs " + d +
               "/big " + d + "/big.sqsh -noappend -quiet -noI -noD -noF -noX && truncate -s 100M " + d +
               "/image.bin && dd if=" + d + "/big.sqsh of=" + d + "/image.bin bs=1M seek=20 conv=notrunc"),
            0);
  struct stat st {};
  ASSERT_EQ(::stat((d + "/big.sqsh").c_str(), &st), 0);
  ASSERT_GT(st.st_size, 40 << 20);
  Load(d + "/image.bin");
  tq::Json r = Tool("scrydle")["results"];
  bool whole = false;
  for (const auto& f : r["file_map"]) {
    if (f["offset"] == 20 << 20 && f["name"] == "squashfs") {
      EXPECT_GE(f["size"].get<int64_t>(), st.st_size - 4096) << f.dump();
      whole = true;
    }
  }
  EXPECT_TRUE(whole) << r["file_map"].dump();
  EXPECT_EQ(r["scanned_bytes"], 100 << 20);
}

// A find's size does not depend on where a scan window falls: a gzip that
// starts in the overlap of the first window was reported with the size of
// its cut bytes, and a ZIP crossing the 32 MiB step had its inner header
// listed as a find of its own.
TEST_F(Exports, WindowSeamsDoNotChangeFinds) {
  const std::string d = dir_.Path();
  ASSERT_EQ(Sh("/usr/bin/python3 " TQ_SOURCE_DIR "/tests/workbench/hostile.py " + d + " seam-gzip.bin seam-zip.bin"), 0);
  int64_t gzAt = 0, gzLen = 0, zipAt = 0, zipLen = 0;
  std::istringstream(ReadAll(d + "/seam-offsets.txt")) >> gzAt >> gzLen >> zipAt >> zipLen;
  ASSERT_GT(gzLen, 0);

  Load(d + "/seam-gzip.bin");
  bool gz = false;
  tq::Json gzMap = Tool("scrydle")["results"]["file_map"];
  for (const auto& f : gzMap) {
    if (f["offset"] == gzAt) {
      EXPECT_EQ(f["name"], "gzip");
      EXPECT_EQ(f["size"], gzLen) << f.dump();
      gz = true;
    }
  }
  EXPECT_TRUE(gz) << gzMap.dump();

  Load(d + "/seam-zip.bin");
  tq::Json map = Tool("scrydle")["results"]["file_map"];
  bool zip = false;
  for (const auto& f : map) {
    int64_t at = f["offset"];
    if (at == zipAt && f["name"] == "zip") {
      EXPECT_GE(f["size"].get<int64_t>(), zipLen) << f.dump();
      zip = true;
    } else {
      EXPECT_FALSE(at > zipAt && at < zipAt + zipLen) << "a find inside the ZIP: " << f.dump();
    }
  }
  EXPECT_TRUE(zip) << map.dump();
}

// Runs of magic that a window's scan refuses (or keeps) just before the end
// of its 32 MiB step: the re-check over the longer read shares its walks and
// searches between candidates, and kept finds are not judged again, so the
// work counted grows with the run, not with its square.
TEST_F(Exports, WindowSeamRecheckWorkGrowsWithTheInput) {
  auto repeat = [](const std::string& unit, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += unit;
    return s;
  };
  struct Case {
    const char* what;
    std::string unit;
  } cases[] = {
      {"SVG openings", "<svg width=\"1\" "},
      {"PEM opening lines", "-----BEGIN CERTIFICATE-----\n"},
      {"copyright text", "Copyright "},
      {"JPEG marker chain", std::string("\xff\xd8\xff\xe1\x00\x02\xff\xda\x00\x02", 10)},
  };
  const int64_t kStep = int64_t(32) << 20;
  for (const auto& c : cases) {
    auto work = [&](size_t bytes) {
      const std::string path = Sample("seam.bin");
      {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.seekp(std::streamoff(kStep - int64_t(bytes)));
        const std::string run = repeat(c.unit, bytes);
        f.write(run.data(), std::streamsize(bytes));
        f.seekp(std::streamoff((int64_t(40) << 20) - 1));
        f.put('\0');
      }
      auto doc = tq::keelmaw::document::Document::Open(path);
      EXPECT_TRUE(doc);
      tq::keelmaw::scrydle::ScanStats stats;
      auto r = tq::service::keelmaw::keelmawScrydleDocument(**doc, 10000, &stats);
      EXPECT_TRUE(r) << c.what;
      return stats;
    };
    const auto small = work(size_t(256) << 10), large = work(size_t(512) << 10);
    EXPECT_LT(double(large.Work), 3.0 * double(small.Work))
        << c.what << ": work " << small.Work << " then " << large.Work;
    EXPECT_LT(double(large.ValidatorCalls), 3.0 * double(small.ValidatorCalls) + 64)
        << c.what << ": calls " << small.ValidatorCalls << " then " << large.ValidatorCalls;
  }
}

}  // namespace
}  // namespace tq::workbenchtest
