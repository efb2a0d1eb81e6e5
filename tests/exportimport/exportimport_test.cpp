/*
 * Tests that profiles sealed into a password-protected file come back unchanged, and that bad
 * input is refused with the right message. Most tests write a file into a scratch folder, damage
 * or replace it where needed, and read it through DecryptAndImport. A separate Python
 * implementation reads our files and seals others for us, so an error shared by our own writer and
 * reader would still show. Tests that need Python are skipped, wholly or from that point on, when
 * it is unavailable.
 */
#include "exportimport/exportimport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.hpp"
#include "support/formats/helpers.hpp"

namespace tq::exportimport {
namespace {

using tq::testing::ModeOf;
using tq::testing::ReadAll;
using tq::testing::TempDir;
using tq::testing::WriteAll;

// A wrong password and a damaged file share this one text, so the caller cannot tell them apart.
// The tests compare it whole.
const std::string kDecryptFailed = "exportimport: decryption failed \u2014 wrong password or corrupt file";

// Two protocols, a name with UTF-8 bytes beyond ASCII, a tag list and two secrets, so that
// comparing the profiles after a round trip covers more than plain text fields.
std::vector<models::Profile> SampleProfiles() {
  auto ssh = models::NewProfile("ssh");
  ssh.DisplayName = "build box \xe2\x9c\x93";
  ssh.Host = "127.0.0.1";
  ssh.Tags = {"prod", "eu"};
  ssh.SSH->TOTPSecret = "JBFHX9CSUMMI2IFV";
  ssh.SSH->ProxyPassword = "proxy-pass";
  auto vnc = models::NewProfile("vnc");
  vnc.DisplayName = "desk";
  return {ssh, vnc};
}

// Looks for the marker anywhere in a file name, directly in dir and not in its subfolders.
bool NoTemporaries(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return false;
  return true;
}

// Exports the same profiles twice with the same password, so that differences between the files
// come from the random parts and not from the input.
TEST(ExportFile, RoundTripLayoutAndFreshSalt) {
  TempDir tmp;
  auto profiles = SampleProfiles();
  std::string a = tmp / "a.quorl", b = tmp / "b.quorl";
  ASSERT_TRUE(EncryptAndExport(profiles, "pw", a));
  ASSERT_TRUE(EncryptAndExport(profiles, "pw", b));
  EXPECT_EQ(ModeOf(a), 0600u);

  std::string fa = ReadAll(a), fb = ReadAll(b);
  ASSERT_GE(fa.size(), kMinFileSize);
  EXPECT_EQ(fa[0], '\x01');
  // Byte 0 is the version, bytes 1 to 32 the salt and bytes 33 to 44 the nonce, so the ciphertext
  // starts at offset 45. Reusing either random part between exports would fail here.
  EXPECT_NE(fa.substr(1, 32), fb.substr(1, 32));   // salt
  EXPECT_NE(fa.substr(33, 12), fb.substr(33, 12));  // nonce
  // A secret that can be found in the raw bytes would mean the profiles were stored unencrypted.
  EXPECT_EQ(fa.find("proxy-pass"), std::string::npos);

  for (const auto& path : {a, b}) {
    auto back = DecryptAndImport(path, "pw");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, profiles);
  }
  EXPECT_TRUE(NoTemporaries(tmp.Path()));
}

// Lets the Python reader open our file and checks the text inside byte for byte at its start, then
// field by field. The password has a non-ASCII letter, so both sides must turn it into the same
// bytes.
TEST(ExportFile, TheIndependentImplementationReadsOurBundle) {
  if (auto why = tq::testing::PythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  auto profiles = SampleProfiles();
  ASSERT_TRUE(EncryptAndExport(profiles, "p\xc3\xa4ss", tmp / "x.quorl"));
  auto text = tq::testing::RunFormats({"export-read", tmp / "x.quorl", "p\xc3\xa4ss"});
  ASSERT_TRUE(text);
  // The ciphertext is as long as the text it hides, so header, text and tag must add up to the
  // file size.
  EXPECT_EQ(ReadAll(tmp / "x.quorl").size(), kHeaderSize + text->size() + kTagSize);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 1,\n  \"exportedAt\": \"")) << *text;
  auto doc = ParseJSON(*text).value();
  std::vector<std::string> keys;
  // Collects the keys in stored order. The expected list is not alphabetical, so this also
  // requires the parser to keep insertion order.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "exportedAt", "profiles", "count"}));
  std::string at = doc["exportedAt"];
  // For example, 2024-01-01T00:00:00Z has 20 characters; a fraction or a numeric offset would make
  // it longer.
  EXPECT_EQ(at.size(), 20u) << at;  // whole seconds, UTC
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_EQ(doc["count"], 2);
  EXPECT_EQ(doc["profiles"][0]["ssh"]["totpSecret"], "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(doc["profiles"][0]["ssh"]["proxyPassword"], "proxy-pass");
}

// Checks what the importer accepts inside a correctly sealed file. The stored fixture needs no
// Python, so that half runs before the skip.
TEST(ExportFile, ReadsBundlesSealedByTheIndependentImplementation) {
  // profiles_independent.quorl (password "fixture") holds two profiles;
  // the others are sealed here from bundle texts.
  auto fixture = DecryptAndImport(std::string(TQ_TEST_DATA) + "/profiles_independent.quorl", "fixture");
  ASSERT_TRUE(fixture) << fixture.error().Text();
  ASSERT_EQ(fixture->size(), 2u);
  EXPECT_EQ((*fixture)[0].DisplayName, "jump host");
  EXPECT_EQ((*fixture)[0].SSH->TOTPSecret, "GEZDGNBVGY3TQOJQ");
  EXPECT_EQ((*fixture)[1].Protocol, "irc");

  if (auto why = tq::testing::PythonUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  // The first two cases show leniency: null profiles import as an empty list, and neither a count
  // that disagrees with the list nor version 9 inside the JSON is refused. The other three decrypt
  // well but fail as JSON: broken syntax, a port of the wrong type, and an object where the list
  // belongs.
  struct Case {
    std::string bundle;
    size_t wantCount;     // when it imports
    std::string wantErr;  // prefix, when it fails
  } cases[] = {
      {R"({"version":1,"exportedAt":"2024-01-01T00:00:00Z","profiles":null,"count":3})", 0, ""},
      {R"({"version":9,"profiles":[{"id":"a","protocol":"ssh"}],"count":7})", 1, ""},
      {"not json at all", 0, "exportimport: invalid bundle JSON: "},
      {R"({"profiles":[{"port":"twenty-two"}]})", 0, "exportimport: invalid bundle JSON: "},
      {R"({"profiles":{"id":"x"}})", 0, "exportimport: invalid bundle JSON: "},
  };
  for (const auto& c : cases) {
    WriteAll(tmp / "bundle.json", c.bundle);
    ASSERT_TRUE(tq::testing::RunFormats({"export-write", tmp / "in.quorl", "pw", tmp / "bundle.json"}));
    auto r = DecryptAndImport(tmp / "in.quorl", "pw");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.bundle << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.wantCount) << c.bundle;
    } else {
      ASSERT_FALSE(r) << c.bundle;
      EXPECT_TRUE(r.error().Text().starts_with(c.wantErr)) << r.error().Text();
    }
  }
}

// Each kind of damage must give the same text as a wrong password, so the message does not reveal
// which part of the file was touched.
TEST(ExportFile, WrongPasswordAndDamagedFilesAllGiveTheDecryptionError) {
  TempDir tmp;
  std::string good = tmp / "good.quorl";
  ASSERT_TRUE(EncryptAndExport(SampleProfiles(), "right", good));
  const std::string bytes = ReadAll(good);

  auto wrong = DecryptAndImport(good, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), kDecryptFailed);

  // Offsets follow the layout: 5 lies in the salt, 40 in the nonce, 100 in the ciphertext, and the
  // last byte in the tag. The file cut to kMinFileSize still passes the size check and therefore
  // has to fail in decryption.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"salt byte flipped", [&] { auto s = bytes; s[5] ^= 0x01; return s; }()},
      {"nonce byte flipped", [&] { auto s = bytes; s[40] ^= 0x80; return s; }()},
      {"ciphertext byte flipped", [&] { auto s = bytes; s[100] ^= 0x10; return s; }()},
      {"tag byte flipped", [&] { auto s = bytes; s.back() ^= 0x01; return s; }()},
      {"truncated by one byte", bytes.substr(0, bytes.size() - 1)},
      {"cut to the minimum size", bytes.substr(0, kMinFileSize)},
      {"extra byte appended", bytes + "x"},
  };
  for (const auto& c : cases) {
    WriteAll(tmp / "bad.quorl", c.content);
    auto r = DecryptAndImport(tmp / "bad.quorl", "right");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), kDecryptFailed) << c.what;
  }
}

// None of these contents is a sealed file, so a specific message shows that the cheap checks spoke
// first. 61 bytes with a valid version are still too short, and kMaxFileSize + 1 is 10485761
// bytes, one too many. The zero version is built with a count because a plain literal would end at
// the null byte.
TEST(ExportFile, HeaderAndSizeChecksComeBeforeAnyKeyDerivation) {
  TempDir tmp;
  struct Case {
    std::string content, want;
  } cases[] = {
      {std::string(61, '\x01'), "exportimport: file is too small or corrupt"},
      {"", "exportimport: file is too small or corrupt"},
      {"\x02" + std::string(100, 'x'), "exportimport: unsupported format version 2"},
      {std::string(1, '\0') + std::string(100, 'x'), "exportimport: unsupported format version 0"},
      {std::string(kMaxFileSize + 1, '\x01'), "exportimport: file is too large (max 10485760 bytes)"},
  };
  for (const auto& c : cases) {
    WriteAll(tmp / "f.quorl", c.content);
    auto r = DecryptAndImport(tmp / "f.quorl", "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want) << c.content.size();
  }
  auto missing = DecryptAndImport(tmp / "none.quorl", "pw");
  EXPECT_EQ(missing.error().Text(),
            "exportimport: failed to stat file: stat " + (tmp / "none.quorl") + ": no such file or directory");
  // A folder passes the stat step, so the failure must be reported by the read step.
  auto folder = DecryptAndImport(tmp.Path(), "pw");
  EXPECT_TRUE(folder.error().Text().starts_with("exportimport: failed to read file: ")) << folder.error().Text();
  // The size and version are acceptable here, which leaves the empty password as the fault to
  // report.
  WriteAll(tmp / "f.quorl", std::string(100, '\x01'));
  EXPECT_EQ(DecryptAndImport(tmp / "f.quorl", "").error().Text(), "exportimport: password cannot be empty");
}

// The limit is inclusive: 10485760 bytes go on to decryption, while the previous test has one byte
// more refused. The first byte must be a valid version, or the file would be turned away before
// that.
TEST(ExportFile, AFileOfExactlyTheLimitIsRead) {
  TempDir tmp;
  std::string content(kMaxFileSize, '\x07');
  content[0] = '\x01';
  WriteAll(tmp / "max.quorl", content);
  auto r = DecryptAndImport(tmp / "max.quorl", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kDecryptFailed);  // read and tried, not refused for its size
}

// Covers refusals made on the arguments alone and a failure in the file system. Neither may leave
// an output file or a temporary one behind.
TEST(ExportFile, RefusalsAndFailuresWriteNothing) {
  TempDir tmp;
  std::string path = tmp / "out.quorl";
  EXPECT_EQ(EncryptAndExport(SampleProfiles(), "", path).error().Text(), "exportimport: password cannot be empty");
  EXPECT_EQ(EncryptAndExport({}, "pw", path).error().Text(), "exportimport: no profiles to export");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto noFolder = EncryptAndExport(SampleProfiles(), "pw", tmp / "missing/out.quorl");
  ASSERT_FALSE(noFolder);
  // The path named is the one the user chose, not the hidden temporary file.
  EXPECT_EQ(noFolder.error().Text(), "exportimport: failed to create file: create " + (tmp / "missing/out.quorl") +
                                         ": no such file or directory");
  // Error texts may be shown or logged, so the password must not appear in them.
  EXPECT_EQ(noFolder.error().Text().find("pw"), std::string::npos);
  EXPECT_TRUE(NoTemporaries(tmp.Path()));
}

// Starts from a longer, more widely readable file, so that leftover content or an inherited mode
// would show.
TEST(ExportFile, ReplacesAnExistingFileAndTightensItsMode) {
  TempDir tmp;
  std::string path = tmp / "old.quorl";
  WriteAll(path, std::string(5000, 'o'));
  ::chmod(path.c_str(), 0644);
  auto one = SampleProfiles();
  one.resize(1);
  ASSERT_TRUE(EncryptAndExport(one, "x", path));  // a one-character password is fine
  EXPECT_EQ(ModeOf(path), 0600u);
  // The old file was nothing but this letter, so a run of five would betray bytes that survived
  // the replacement.
  EXPECT_EQ(ReadAll(path).find("ooooo"), std::string::npos);
  auto back = DecryptAndImport(path, "x");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, one);
}

}  // namespace
}  // namespace tq::exportimport
