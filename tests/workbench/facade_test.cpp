// The workbench state, byte edits and every tool of the dispatcher, called
// through Service::Call with the page's loose parameters.
#include <cmath>
#include <functional>

#include "workbench/workbench.hpp"

namespace tq::workbenchtest {
namespace {

// Checks what the workbench answers to loose JSON calls: its state, file dialogs, byte edits with
// their history, the tools on real files, and the exact error texts. Tests write or borrow a file,
// load it as the main or the compare file, then call an operation and inspect the returned JSON. A
// load has to come first, because edits and tools fail without a main file. Samples holds files
// made by command-line programs, built on first use and shared by the tests that ask for them, so
// those tests must not change them on disk.
TEST_F(Workbench, StateBeforeAndAfterLoading) {
  tq::Json s = Must("KeelmawState");
  EXPECT_EQ(s["name"], "");
  EXPECT_EQ(s["size"], 0);
  EXPECT_EQ(s["dirty"], false);
  EXPECT_EQ(s["undoLen"], 0);
  EXPECT_TRUE(s["previewHex"].is_null());
  EXPECT_FALSE(s.contains("compare"));

  // With no file these fail; once a file is loaded, an undo with an empty history succeeds, as
  // SetByteUndoRedoRevert shows.
  for (const char* op : {"KeelmawUndo", "KeelmawRedo", "KeelmawRevert"}) EXPECT_EQ(MustFail(op), "open a file first");
  EXPECT_EQ(MustFail("KeelmawRunTool", {"hex", nullptr}), "open a file first");
  EXPECT_EQ(MustFail("KeelmawSetByte", {0, "00"}), "open a file first");

  // Nineteen letters and one unprintable byte make 20 bytes. The state's preview has 8 bytes a
  // row, so the rows start at 0, 8 and 16, and the last holds 4 bytes, shown as "QRS." with a dot
  // for 0x01.
  WriteAll(Sample("twenty.bin"), "ABCDEFGHIJKLMNOPQRS\x01");
  // The second argument loads the file for comparison only, so the main name stays empty.
  Load(Sample("twenty.bin"), true);
  s = Must("KeelmawState");
  EXPECT_EQ(s["name"], "");
  ASSERT_TRUE(s.contains("compare"));
  EXPECT_EQ(s["compare"]["name"], "twenty.bin");
  EXPECT_TRUE(s["compare"]["previewHex"].is_null());

  s = Load(Sample("twenty.bin"));
  EXPECT_EQ(s["size"], 20);
  ASSERT_EQ(s["previewHex"].size(), 3u);
  EXPECT_EQ(s["previewHex"][2]["offset"], 16);
  EXPECT_EQ(s["previewHex"][0]["hex"], "41 42 43 44 45 46 47 48");
  EXPECT_EQ(s["previewHex"][2]["ascii"], "QRS.");
  EXPECT_EQ(s["previewHex"][2]["bytes"].size(), 4u);

  EXPECT_EQ(MustFail("KeelmawLoadFile", {dir_.Path(), false}), "document path is a directory");
  // A device such as /dev/zero has no end, so it has to be refused at load and not read.
  EXPECT_EQ(MustFail("KeelmawLoadFile", {"/dev/zero", false}), "document path is not a regular file");
  EXPECT_FALSE(Call("KeelmawLoadFile", {Sample("missing"), false}));
  EXPECT_EQ(Must("KeelmawState")["name"], "twenty.bin");  // the earlier load survives
}

TEST_F(Workbench, OpenDialogs) {
  WriteAll(Sample("a.bin"), "abc");
  // An empty answer is a cancelled dialog: the call succeeds with null. A dialog that fails,
  // further down, returns its own error instead.
  ctx_->AnswerDialog("");
  EXPECT_TRUE(Must("KeelmawOpenFile").is_null());
  ctx_->AnswerDialog(Sample("a.bin"));
  EXPECT_EQ(Must("KeelmawOpenFile")["state"]["name"], "a.bin");
  ctx_->AnswerDialog(Sample("a.bin"));
  EXPECT_EQ(Must("KeelmawOpenCompare")["state"]["compare"]["size"], 3);
  ctx_->FailDialog("no display");
  EXPECT_EQ(MustFail("KeelmawOpenFile"), "no display");
  auto opened = ctx_->OpenDialogs();
  ASSERT_GE(opened.size(), 2u);
  // Cancelled dialogs are recorded too: entries 0 and 1 come from KeelmawOpenFile, and entry 2 is
  // the compare dialog.
  EXPECT_EQ(opened[0].title, "Open Binary");
  EXPECT_EQ(opened[2].title, "Open Compare Binary");
}

TEST_F(Workbench, SetByteUndoRedoRevert) {
  // The explicit length is needed because the first byte is zero, which would end a plain C string
  // at once.
  WriteAll(Sample("b.bin"), std::string("\x00\x11\x22\x33", 4));
  Load(Sample("b.bin"));
  struct Case {
    const char* value;
    int offset;
    int want;  // -1: fails
    // The accepted values show the rules: surrounding blanks are dropped, 0x or 0X may lead, and a
    // single digit is enough, so "f" gives 0x0f. Offset 4 is the first one past this four-byte
    // file.
    const char* error;
  } cases[] = {
      {"f", 0, 0x0f, ""},       {"  0xAB ", 1, 0xab, ""}, {"0X1", 2, 0x01, ""},
      {"0x", 0, -1, "byte value must be two hex digits"}, {"", 0, -1, "byte value must be two hex digits"},
      {"abc", 0, -1, "byte value must be two hex digits"}, {"zz", 0, -1, "encoding/hex: invalid byte: U+007A 'z'"},
      {"00", 4, -1, "offset out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.want < 0) {
      EXPECT_EQ(MustFail("KeelmawSetByte", {c.offset, c.value}), c.error);
      continue;
    }
    tq::Json s = Must("KeelmawSetByte", {c.offset, c.value})["state"];
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c.want);
    // The state shows two lowercase digits a byte, so the expected number is formatted the same
    // way, 15 as "0f".
    EXPECT_EQ(s["previewHex"][0]["bytes"][c.offset], hex);
  }
  tq::Json s = Must("KeelmawState");
  // Three of the eight cases succeed; a refused edit leaves no undo record.
  EXPECT_EQ(s["undoLen"], 3);
  EXPECT_EQ(s["dirty"], true);

  s = Must("KeelmawUndo");
  EXPECT_EQ(s["undoLen"], 2);
  EXPECT_EQ(s["redoLen"], 1);
  // Undo takes back the latest edit, the 0x01 at offset 2, which uncovers the file's own 0x22;
  // redo puts it back.
  EXPECT_EQ(s["previewHex"][0]["bytes"][2], "22");
  s = Must("KeelmawRedo");
  EXPECT_EQ(s["previewHex"][0]["bytes"][2], "01");
  // Revert drops the edits and both histories, so it cannot itself be undone.
  s = Must("KeelmawRevert");
  EXPECT_EQ(s["dirty"], false);
  EXPECT_EQ(s["undoLen"], 0);
  EXPECT_EQ(s["redoLen"], 0);
  EXPECT_EQ(Must("KeelmawUndo")["undoLen"], 0);  // empty history is no error

  // The file's own byte: not dirty, but one more record.
  s = Must("KeelmawSetByte", {3, "33"})["state"];
  EXPECT_EQ(s["dirty"], false);
  EXPECT_EQ(s["undoLen"], 1);
}

// Samples made by Debian's tools once for the whole suite.
class Samples {
 public:
  // The static is built by the first caller and destroyed at normal program exit, which removes
  // the directory.
  static const Samples& Get() {
    static Samples s;
    return s;
  }
  std::string dir;
  std::string Path(const std::string& n) const { return dir + "/" + n; }
  ~Samples() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  Samples() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string; the finished
    // name is then read back from t.
    std::string t = (std::filesystem::temp_directory_path() / "tq-workbench-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    dir = t;
    std::string d = dir;
    // The greeting, address and date give the strings, iocs, search and rules cases something to
    // find in the compiled program.
    WriteAll(d + "/hello.c",
             "#include <stdio.h>\nint main(void){puts(\"hello http://example.org/x 2026-01-01\");return 0;}\n");
    Sh("gcc -O1 -o " + d + "/hello " + d + "/hello.c");
    Sh("convert -size 24x16 xc:red -set comment 'made for the workbench' " + d + "/red.png");
    // The appended text is 13 bytes long, the trailerSize that the stego case expects.
    Sh("cat " + d + "/red.png > " + d + "/tail.png && printf 'APPENDED-DATA' >> " + d + "/tail.png");
    Sh("convert -size 8x8 xc:blue " + d + "/blue.jpg");
    Sh("qpdf --empty " + d + "/empty.pdf");
    // No compressor is named, so mksquashfs uses its default, the gzip that the squashfs case
    // checks.
    Sh("mkdir -p " + d + "/tree/sub && printf hi > " + d + "/tree/sub/a.txt && mksquashfs " + d + "/tree " + d +
       "/fs.sqsh -noappend -quiet");
    Sh("sox -n -r 8000 -c 1 " + d + "/tone.wav synth 0.3 sine 440");
    Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "/key.pem");
    // Changing directory first stores the entry as plain hello.c, without the temporary path.
    Sh("cd " + d + " && zip -q arch.zip hello.c");
  }
};

TEST_F(Workbench, EveryToolOnRealFiles) {
  const auto& S = Samples::Get();
  using Check = std::function<void(const tq::Json&)>;
  struct Case {
    const char* tool;
    std::string file;
    tq::Json params;
    Check check;
  };
  // The rows also pin down how parameters are read. A byte count of -1 with width 0 falls back to
  // defaults that give 512 rows, while a start of -1 gives none. The search mode is
  // case-sensitive, so "HEX" finds nothing where "hex" does, yet the parser kind " JPG " is
  // trimmed, lowercased and taken as jpeg.
  const std::vector<Case> cases = {
      {"hex", "hello", {{"bytes", 10}, {"width", 16}},
       [](const tq::Json& r) {
         // Asking for 10 bytes at width 16 still returns one full row of 16, which begins with the
         // ELF magic.
         ASSERT_EQ(r["rows"].size(), 1u);
         EXPECT_EQ(r["rows"][0]["hex"].get<std::string>().substr(0, 11), "7f 45 4c 46");
         EXPECT_EQ(r["rows"][0]["bytes"].size(), 16u);
       }},
      {"hex", "hello", {{"bytes", -1}, {"width", 0}}, [](const tq::Json& r) { EXPECT_EQ(r["rows"].size(), 512u); }},
      {"hex", "hello", {{"start", -1}}, [](const tq::Json& r) { EXPECT_TRUE(r["rows"].empty()); }},
      {"overview", "hello", {},
       [](const tq::Json& r) {
         for (const char* k : {"name", "size", "hashes", "entropy", "strings", "iocs", "carve", "limits"}) {
           EXPECT_TRUE(r.contains(k)) << k;
         }
       }},
      {"hashes", "arch.zip", {{"start", "0x0"}, {"length", 4}},
       [](const tq::Json& r) { EXPECT_EQ(r["length"], 4); EXPECT_EQ(r["crc32"].get<std::string>().size(), 8u); }},
      {"entropy", "hello", {{"window", 256}}, [](const tq::Json& r) { EXPECT_EQ(r["windowSize"], 256); }},
      {"strings", "hello", {{"min", 6}},
       [](const tq::Json& r) {
         bool found = false;
         // A found string may be longer than the text looked for, so a partial match is enough.
         for (const auto& i : r["items"]) found |= i["value"].get<std::string>().find("hello http") != std::string::npos;
         EXPECT_TRUE(found);
       }},
      {"iocs", "hello", {}, [](const tq::Json& r) { EXPECT_TRUE(r.contains("byCategory")); EXPECT_GE(r["all"].size(), 1u); }},
      {"search", "hello", {{"mode", "hex"}, {"query", "7f 45 4C"}},
       [](const tq::Json& r) { ASSERT_GE(r["hits"].size(), 1u); EXPECT_EQ(r["hits"][0]["offset"], 0); }},
      {"search", "hello", {{"mode", "HEX"}, {"query", "7f 45"}}, [](const tq::Json& r) { EXPECT_TRUE(r["hits"].empty()); }},
      {"search", "hello", {{"mode", "regex"}, {"query", "hel+o"}}, [](const tq::Json& r) { EXPECT_GE(r["hits"].size(), 1u); }},
      {"search", "hello", {{"query", "example.org"}, {"max", "1"}}, [](const tq::Json& r) { EXPECT_EQ(r["hits"].size(), 1u); }},
      {"multi-search", "hello", {{"spec", "text hello\nhex 7f454c46"}},
       [](const tq::Json& r) { EXPECT_EQ(r["queries"].size(), 2u); EXPECT_GE(r["total"], 2); }},
      {"parse", "hello", {}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "elf"); EXPECT_TRUE(r["tree"].contains("name")); }},
      {"parse", "blue.jpg", {{"kind", " JPG "}}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "jpeg"); }},
      {"parse", "red.png", {{"kind", "png"}}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "png"); }},
      {"parse", "arch.zip", {{"kind", "zip"}}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "zip"); }},
      {"parse", "key.pem", {{"kind", "asn1"}}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "asn1"); }},
      {"parse", "tone.wav", {{"kind", "riff"}}, [](const tq::Json& r) { EXPECT_EQ(r["parser"], "riff"); }},
      {"disasm", "hello", {{"start", -5}, {"length", 16}},
       [](const tq::Json& r) { ASSERT_FALSE(r["items"].empty()); EXPECT_EQ(r["items"][0]["offset"], 0); }},
      {"pdf", "empty.pdf", {}, [](const tq::Json& r) { EXPECT_TRUE(r.is_object()); EXPECT_FALSE(r.empty()); }},
      {"squashfs", "fs.sqsh", {},
       [](const tq::Json& r) {
         EXPECT_EQ(r["compression"], "gzip");
         bool found = false;
         // Searching the dumped entry finds the name in whichever field or path it appears.
         for (const auto& e : r["entries"]) found |= e.dump().find("a.txt") != std::string::npos;
         EXPECT_TRUE(found);
         EXPECT_TRUE(r["superblock"].is_object());
       }},
      {"carve", "tail.png", {}, [](const tq::Json& r) { ASSERT_GE(r["items"].size(), 1u); }},
      {"keys", "key.pem", {{"start", 100000}},
       [](const tq::Json& r) { EXPECT_GE(r["items"].size(), 1u); }},
      {"timestamps", "hello", {}, [](const tq::Json& r) { EXPECT_TRUE(r.contains("hits")); EXPECT_TRUE(r.contains("counts")); }},
      {"stego", "tail.png", {},
       [](const tq::Json& r) {
         EXPECT_EQ(r["trailerSize"], 13) << r.dump();
         EXPECT_TRUE(r["metadata"].is_array());
       }},
      {"stego", "hello", {}, [](const tq::Json& r) { EXPECT_TRUE(r["metadata"].is_null()); }},
      {"metadata", "red.png", {},
       [](const tq::Json& r) { EXPECT_NE(r["items"].dump().find("made for the workbench"), std::string::npos); }},
      {"scrydle", "fs.sqsh", {},
       [](const tq::Json& r) {
         EXPECT_EQ(r["results"]["file_map"][0]["offset"], 0);
         EXPECT_EQ(r["results"]["windowed"], true);
         EXPECT_GT(r["signatures"].size(), 40u);
       }},
      {"rules", "hello", {{"source", "rule hi { strings: $a = \"hello\" condition: $a }"}},
       [](const tq::Json& r) { ASSERT_EQ(r["items"].size(), 1u); EXPECT_EQ(r["items"][0]["matched"], true); }},
      {"patch-plan", "hello", {{"source", "set 0x0 00"}}, [](const tq::Json& r) { EXPECT_EQ(r["plan"].size(), 1u); }},
      {"transform", "hello", {{"length", 4}, {"pipeline", " | hex | "}},
       [](const tq::Json& r) {
         // Empty stages around the bars are dropped, leaving one step, and the alias hex is
         // reported as hex.encode. Result 0 is the input, previewed as spaced bytes, and result 1
         // is the output, whose preview is its text.
         ASSERT_EQ(r["steps"].size(), 1u);
         EXPECT_EQ(r["steps"][0]["Op"], "hex.encode");
         EXPECT_EQ(r["results"][1]["preview"], "7f454c46");
         EXPECT_EQ(r["results"][0]["preview"], "7f 45 4c 46");
       }},
      {"spectrogram-view", "tone.wav", {{"height", 64}, {"maxWidth", 64}, {"fftSize", 256}},
       [](const tq::Json& r) {
         EXPECT_EQ(r["mime"], "image/png");
         EXPECT_EQ(r["pngBase64"].get<std::string>().substr(0, 8), "iVBORw0K");
       }},
  };
  // A set, so the several rows for hex, search, parse and stego count once each.
  std::set<std::string> reached;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.file + " " + c.params.dump());
    Load(S.Path(c.file));
    auto r = Call("KeelmawRunTool", {c.tool, c.params});
    // Stops the test here, because the check dereferences the result.
    ASSERT_TRUE(r) << r.error().Text();
    c.check(*r);
    reached.insert(c.tool);
  }

  // diff with and without a compare file; patch-apply changes the state.
  Load(S.Path("hello"));
  // The loop above loads main files only, so there is still nothing to compare with.
  EXPECT_EQ(ToolFails("diff"), "open a compare file first");
  Load(S.Path("tail.png"), true);
  tq::Json d = Tool("diff");
  EXPECT_GT(d["regionCount"].get<int64_t>(), 0);
  reached.insert("diff");
  tq::Json p = Tool("patch-apply", {{"source", "set 0x0 41 42"}});
  // One command that sets two bytes leaves two undo records, one for each byte.
  EXPECT_EQ(p["state"]["undoLen"], 2);
  EXPECT_EQ(p["state"]["previewHex"][0]["ascii"].get<std::string>().substr(0, 2), "AB");
  reached.insert("patch-apply");
  // Asked again separately, to show that the edits stay in the workbench and not only in the
  // tool's reply.
  EXPECT_EQ(Must("KeelmawState")["undoLen"], 2);
  // The table reaches 22 tools, and diff and patch-apply make 24. A case for a further tool has to
  // raise this number.
  EXPECT_EQ(reached.size(), 24u);  // the dispatcher's tools; the dialog runners are in exports_test
}

TEST_F(Workbench, ToolErrors) {
  const auto& S = Samples::Get();
  Load(S.Path("hello"));
  // Tool names are matched exactly, with no trimming or change of case. The two spaces in the next
  // message are the message's own and the one from the name.
  EXPECT_EQ(ToolFails("Hex"), "unknown tool: Hex");
  EXPECT_EQ(ToolFails(" hex"), "unknown tool:  hex");
  EXPECT_EQ(ToolFails("parse", {{"kind", "tar"}}), "unknown parser: tar");
  // Outside text comes back in an error as a short prefix only.
  EXPECT_EQ(ToolFails("parse", {{"kind", std::string(1 << 20, 'k')}}),
            "unknown parser: " + std::string(64, 'k') + "\u2026");
  EXPECT_EQ(ToolFails(std::string(100000, 'x')), "unknown tool: " + std::string(64, 'x') + "\u2026");
  // A start past the end is an error, not a hash of nothing.
  EXPECT_EQ(ToolFails("hashes", {{"start", 1 << 30}}), "range start out of bounds");
  EXPECT_EQ(ToolFails("search", {{"query", ""}}), "empty needle");
  EXPECT_EQ(ToolFails("search", {{"mode", "hex"}, {"query", "7"}}), "encoding/hex: odd length hex string");
  // The wording belongs to the regex engine, so only the presence of an error is checked.
  EXPECT_NE(ToolFails("search", {{"mode", "regex"}, {"query", "(("}}), "");
  // Past the end is an error, unlike a negative start: -5 in the table above begins at offset 0.
  EXPECT_EQ(ToolFails("disasm", {{"start", 1 << 30}}), "range start out of bounds");
  EXPECT_EQ(ToolFails("transform", {{"start", 1 << 30}}), "range start out of bounds");
  EXPECT_NE(ToolFails("transform", {{"pipeline", "nosuch"}}).find("unknown op: nosuch"), std::string::npos);
  EXPECT_EQ(ToolFails("transform", {{"pipeline", "HEX"}}).find("unknown op"), 0u);  // aliases are case-sensitive
  // The loaded file is an ELF program, so the PDF and SquashFS readers must both refuse it.
  EXPECT_EQ(ToolFails("pdf").empty(), false);
  EXPECT_EQ(ToolFails("squashfs").empty(), false);
  // The first line is valid on its own, so the undo length of 0 below shows that it was not left
  // applied when the second line failed.
  std::string patchErr = ToolFails("patch-apply", {{"source", "set 0x0 00\nbogus"}});
  EXPECT_EQ(patchErr.rfind("line 2: ", 0), 0u) << patchErr;
  EXPECT_EQ(Must("KeelmawState")["undoLen"], 0);  // a failing plan changes nothing
  EXPECT_NE(MustFail("KeelmawRunTool", {"hex", "not a map"}).find("argument 2"), std::string::npos);

  // The whole-buffer limit: checked before anything is read.
  Sh("truncate -s 134217729 " + Sample("big.wav"));
  Load(Sample("big.wav"));
  // The file is 134217729 bytes, one more than 128 MiB, and both sizes round to 128.0 in the
  // message. Made with truncate, it is sparse and takes up almost no disk space.
  EXPECT_EQ(ToolFails("spectrogram-view"),
            "audio file is too large for this operation: 128.0 MiB exceeds 128.0 MiB");
}

// The working copy reads its file on every call: a file replaced by a FIFO
// once blocked the read in open() with the workbench locked; a file removed
// gave empty rows and no error.
TEST_F(Workbench, FileReplacedOrRemovedAfterLoading) {
  WriteAll(Sample("w.bin"), std::string(4096, 'w'));
  Load(Sample("w.bin"));
  // The path stays the same, so the next read meets the FIFO. Opening one for reading normally
  // waits for a writer, and none ever comes here.
  ASSERT_EQ(Sh("rm " + Sample("w.bin") + " && mkfifo " + Sample("w.bin")), 0);
  std::string e = ToolFails("hex");
  EXPECT_NE(e.find("no longer a regular file"), std::string::npos) << e;
  EXPECT_EQ(Must("KeelmawState")["name"], "w.bin");  // the workbench answers afterwards
  ASSERT_EQ(Sh("rm " + Sample("w.bin")), 0);
  e = ToolFails("hex");
  EXPECT_NE(e.find("no such file"), std::string::npos) << e;
}

// A float WAV with NaN samples and the brightness "nan" once indexed the
// palette at INT_MIN and ended the program.
TEST_F(Workbench, SpectrogramOfNaNAudioWithNaNParameters) {
  std::string data;
  // The four values repeat over 8192 samples, so NaN and infinity reach every stretch of the
  // audio, mixed with ordinary levels.
  const float fs[] = {NAN, INFINITY, 0.5f, -0.5f};
  for (int i = 0; i < 8192; ++i) data.append(reinterpret_cast<const char*>(&fs[i % 4]), 4);
  // Takes the first n bytes of v as they lie in memory, which is little-endian order on a
  // little-endian machine: 8000 in four bytes is 40 1f 00 00. As v has four bytes, n must not
  // exceed 4.
  auto le = [](uint32_t v, int n) { return std::string(reinterpret_cast<const char*>(&v), size_t(n)); };
  // Format 3 is IEEE float, with one channel at 8000 Hz. The byte rate of 32000 is 8000 samples
  // times 4 bytes, and the fields add up to the 16 bytes announced as the chunk length.
  std::string fmt = le(3, 2) + le(1, 2) + le(8000, 4) + le(32000, 4) + le(4, 2) + le(32, 2);
  // The RIFF size counts everything after itself: 4 for WAVE, 24 for the format chunk, 8 for the
  // data header and 32768 for the samples, 32804 in all.
  std::string body = "WAVEfmt " + le(16, 4) + fmt + "data" + le(uint32_t(data.size()), 4) + data;
  WriteAll(Sample("nan.wav"), "RIFF" + le(uint32_t(body.size()), 4) + body);
  Load(Sample("nan.wav"));
  tq::Json r = Tool("spectrogram-view", {{"brightness", "nan"}, {"contrast", "inf"}, {"aspectRatio", "nan"}});
  EXPECT_EQ(r["mime"], "image/png");
  EXPECT_DOUBLE_EQ(r["summary"]["aspectRatio"].get<double>(), 1);  // "nan" takes the default
}

TEST_F(Workbench, LooseParameters) {
  const auto& S = Samples::Get();
  Load(S.Path("hello"));
  // Strings are read as integers with an optional base prefix, so "017" is octal 15. An underscore
  // is accepted after a prefix, as in "0x_10", but "1_000" is not a number here. Whatever cannot
  // be read, along with null and true, becomes 0, and fractions are cut toward zero.
  struct Case {
    tq::Json start;
    int64_t want;
  } cases[] = {{"0x10", 16}, {"1e3", 0}, {12.9, 12}, {-0.5, 0}, {"0b101", 5}, {"0o17", 15}, {"017", 15},
               {"1_000", 0}, {"0x_10", 16}, {nullptr, 0}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump());
    // The single row returned begins at the start that was understood, so its offset shows the
    // parsed value.
    tq::Json r = Tool("hex", {{"start", c.start}, {"bytes", 1}});
    ASSERT_EQ(r["rows"].size(), 1u);
    EXPECT_EQ(r["rows"][0]["offset"], c.want);
  }
  // Lengths: disassembly caps and falls back to 4096, transform to 1 MiB.
  auto lastOffset = [&](int64_t len) {
    // The high max keeps the item limit from ending the listing early, so the last item's offset
    // shows how far the byte range reached.
    tq::Json r = Tool("disasm", {{"length", len}, {"arch", "raw-nothing"}, {"max", 1 << 20}});
    return r["items"].back()["offset"].get<int64_t>();
  };
  int64_t size = Must("KeelmawState")["size"];
  // In a smaller file the offsets would stay below 4096 whatever length was used, and the checks
  // would prove nothing.
  ASSERT_GT(size, 4096);
  EXPECT_LT(lastOffset(-1), 4096);
  // The last item may cover several bytes and so start somewhat before 4096; the lower bound
  // leaves room for that.
  EXPECT_GE(lastOffset(-1), 4000);
  // A length that is too large gets the same fallback as a negative one. Had it been trimmed to a
  // higher limit, the listing would have gone past 4096.
  EXPECT_LT(lastOffset(65537), 4096);
}

}  // namespace
}  // namespace tq::workbenchtest
