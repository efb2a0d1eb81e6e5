/*
 * Checks the key scanner against keys made by openssl and ssh-keygen while the test runs. The
 * generated files are joined into one buffer, with their start offsets noted on the way, and the
 * hits are then compared by kind, format, offset, length and summary. The expected order of hits
 * matters, because the tests walk the result by index. Two further tests feed large repetitive
 * input that holds no key and probe the size limit on both sides.
 */
#include "core/format.hpp"
#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::ReadFile;
using testing::TempDir;

class Keys : public ::testing::Test {
 protected:
  std::string P(const std::string& n) { return dir.Path(n); }
  // Tool output is captured and dropped, so only the command line shows up on failure. ASSERT_EQ
  // leaves just this helper; the calling test continues with the failure recorded.
  void Sh(const std::string& cmd) {
    int st = 0;
    testing::Run(cmd + " 2>&1", &st);
    ASSERT_EQ(st, 0) << cmd;
  }
  TempDir dir;
};

TEST_F(Keys, PemSummariesFromOpenSSL) {
  Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + P("rsa8.pem"));
  Sh("openssl pkey -in " + P("rsa8.pem") + " -pubout -out " + P("rsapub.pem"));
  // -traditional writes the PKCS#1 form, "RSA PRIVATE KEY", where genpkey wrote PKCS#8, so the
  // same key is seen under two kinds.
  Sh("openssl rsa -in " + P("rsa8.pem") + " -traditional -out " + P("rsa1.pem"));
  // -noout leaves out the separate EC PARAMETERS block, so the file holds one PEM block and its
  // size can serve as the expected length.
  Sh("openssl ecparam -name secp384r1 -genkey -noout -out " + P("ec.pem"));
  Sh("openssl genpkey -algorithm ED25519 -out " + P("ed.pem"));
  Sh("openssl req -new -x509 -key " + P("rsa8.pem") + " -subj /CN=t -days 1 -out " + P("cert.pem"));
  Sh("openssl pkcs8 -topk8 -in " + P("ed.pem") + " -passout pass:pw -out " + P("enc.pem"));
  Bytes all(100, 0);
  all.push_back('\n');  // a boundary starts a line
  // Each entry is a file and its expected "kind|summary". An empty string means the file must give
  // no hit, as for the certificate. Nothing after the bar means the summary is not compared in the
  // loop. The escaped bytes are an em dash in UTF-8.
  std::vector<std::pair<std::string, std::string>> want = {
      {"rsa8.pem", "pkcs8-private|PRIVATE KEY \xe2\x80\x94 RSA 2048-bit"},
      {"rsapub.pem", "pkix-public|PUBLIC KEY \xe2\x80\x94 RSA 2048-bit"},
      {"rsa1.pem", "rsa-private|RSA PRIVATE KEY \xe2\x80\x94 RSA 2048-bit"},
      {"ec.pem", "ec-private|EC PRIVATE KEY \xe2\x80\x94 curve P-384"},
      {"ed.pem", "pkcs8-private|PRIVATE KEY \xe2\x80\x94 Ed25519"},
      {"cert.pem", ""},
      {"enc.pem", "pkcs8-encrypted|"},
  };
  std::vector<int64_t> offsets;
  for (const auto& [f, _] : want) {
    offsets.push_back(int64_t(all.size()));
    Bytes b = ReadFile(P(f));
    all.insert(all.end(), b.begin(), b.end());
    all.push_back('\n');
  }
  auto doc = OpenBytes(dir, all, "keys.bin");
  auto r = ScanKeys(*doc);
  ASSERT_TRUE(r) << r.error().Text();
  // k walks the hits while i walks the files, and k moves only for files that should give one. A
  // stray hit for the certificate would shift the later comparisons.
  size_t k = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].second.empty()) continue;
    ASSERT_LT(k, r->size());
    const auto& a = (*r)[k++];
    auto bar = want[i].second.find('|');
    EXPECT_EQ(a.Kind, want[i].second.substr(0, bar)) << want[i].first;
    EXPECT_EQ(a.Format, "pem");
    EXPECT_EQ(a.Offset, offsets[i]) << want[i].first;
    // The whole file size is expected, so the line break after the END line counts towards the
    // length.
    EXPECT_EQ(a.Length, int64_t(ReadFile(P(want[i].first)).size())) << want[i].first;
    if (bar + 1 < want[i].second.size()) {
      EXPECT_EQ(a.Summary, want[i].second.substr(bar + 1)) << want[i].first;
    }
  }
  EXPECT_EQ(k, r->size());
  // The last hit is the encrypted key. Only the start of its summary is compared, up to where the
  // details in parentheses begin.
  EXPECT_TRUE((*r)[k - 1].Summary.starts_with("ENCRYPTED PRIVATE KEY \xe2\x80\x94 PKCS#8 encrypted ("));
}

TEST_F(Keys, OpenSSHAndPKCS12AndDER) {
  Sh("ssh-keygen -q -t ed25519 -N '' -C 'me@host' -f " + P("id"));
  Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + P("k.pem"));
  Sh("openssl rsa -in " + P("k.pem") + " -traditional -outform DER -out " + P("k1.der"));
  Sh("openssl req -new -x509 -key " + P("k.pem") + " -subj /CN=t -days 1 -outform DER -out " + P("c.der"));
  Sh("openssl req -new -x509 -key " + P("k.pem") + " -subj /CN=t -days 1 -out " + P("c.pem"));
  // The second command runs only if the first fails, for instance where openssl does not know
  // -legacy.
  Sh("openssl pkcs12 -export -inkey " + P("k.pem") + " -in " + P("c.pem") + " -passout pass:pw -legacy -out " +
     P("b.p12") + " || openssl pkcs12 -export -inkey " + P("k.pem") + " -in " + P("c.pem") +
     " -passout pass:pw -out " + P("b.p12"));
  Bytes pub = ReadFile(P("id.pub"));
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  // Two decoys that must not be reported: the first hit is expected at pub_at, just after them.
  Bytes data = B("junk x-ssh-rsa AAAAAAAAAAAAAAAAAAAA\nssh-rsa AAAAAAAAAAAAAAA\n");
  int64_t pub_at = int64_t(data.size());
  data.insert(data.end(), pub.begin(), pub.end());
  data.push_back('\n');
  // The binary private key: the Base64 body of the armoured file.
  Sh("sed '1d;$d' " + P("id") + " | base64 -d > " + P("id.bin"));
  // The offset is worked out ahead of the three separator bytes added next, hence the + 3; der_at
  // does the same with its seven.
  int64_t bin_at = int64_t(data.size()) + 3;
  data.insert(data.end(), {1, 2, 3});
  Bytes bin = ReadFile(P("id.bin"));
  data.insert(data.end(), bin.begin(), bin.end());
  int64_t der_at = int64_t(data.size()) + 7;
  data.insert(data.end(), 7, 0xee);
  Bytes der = ReadFile(P("k1.der"));
  data.insert(data.end(), der.begin(), der.end());
  Bytes cert = ReadFile(P("c.der"));
  // The certificate follows the RSA key with no gap, so its start is der_at + der.size(), where
  // the last loop allows no hit.
  data.insert(data.end(), cert.begin(), cert.end());
  Bytes p12 = ReadFile(P("b.p12"));
  data.insert(data.end(), p12.begin(), p12.end());
  auto doc = OpenBytes(dir, data, "mix.bin");
  auto r = ScanKeys(*doc);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> kinds;
  for (const auto& a : *r) kinds.push_back(a.Kind);
  ASSERT_GE(r->size(), 4u) << ::testing::PrintToString(kinds);
  EXPECT_EQ((*r)[0].Kind, "openssh-public");
  EXPECT_EQ((*r)[0].Offset, pub_at);
  // An Ed25519 public blob is 4 + 11 + 4 + 32 = 51 bytes: two length fields, the type name and the
  // key. In Base64 that makes 68 characters.
  EXPECT_EQ((*r)[0].Summary, "ssh-ed25519 (68-byte payload b64)");
  EXPECT_EQ((*r)[0].Note, "comment: me@host");
  EXPECT_EQ((*r)[1].Kind, "openssh-private-magic");
  EXPECT_EQ((*r)[1].Offset, bin_at);
  // The length covers only the magic, "openssh-key-v1" and its zero byte, not the key behind it.
  EXPECT_EQ((*r)[1].Length, 15);
  size_t i = 2;
  bool p12_seen = false;
  // The number of these hits is left open. They come before the DER key although the PKCS#12 file
  // lies after it in the data, so the result is not sorted by offset throughout.
  while (i < r->size() && (*r)[i].Kind == "pkcs12-oid") {
    p12_seen = true;
    EXPECT_EQ((*r)[i].Format, "p12");
    ++i;
  }
  EXPECT_TRUE(p12_seen);
  ASSERT_LT(i, r->size());
  EXPECT_EQ((*r)[i].Kind, "rsa-private");
  EXPECT_EQ((*r)[i].Format, "der");
  EXPECT_EQ((*r)[i].Offset, der_at);
  EXPECT_EQ((*r)[i].Length, int64_t(der.size()));
  EXPECT_EQ((*r)[i].Summary, "RSA private key (PKCS#1 DER)");
  EXPECT_EQ((*r)[i].String(), Sprintf("rsa-private der @0x%x RSA private key (PKCS#1 DER)", der_at));
  for (size_t k = i + 1; k < r->size(); ++k) EXPECT_NE((*r)[k].Offset, der_at + int64_t(der.size()));
}

// Inputs that make a naive scanner walk to the end once per occurrence.
TEST_F(Keys, RepeatedBoundariesAndKeyTypesAreBounded) {
  const size_t n = size_t(16) << 20;
  for (std::string unit : {std::string("\n-----BEGIN X-----\n"), std::string("\n-----BEGIN a:b-----\n"),
                           std::string("\n-----BEGIN X-----\n!\n"), std::string("ssh-rsa "), std::string(" ssh-ed25519 A"),
                           std::string("\x30\x82\xff\xf0")}) {
    Bytes data(unit.begin(), unit.end());
    while (data.size() < n) data.insert(data.end(), data.begin(), data.end());
    data.resize(n);
    // This is the only closing line, and its label matches the repeated BEGIN X lines from
    // megabytes away.
    std::string tail = "\n-----END X-----\n";
    data.insert(data.end(), tail.begin(), tail.end());
    auto keys = ScanKeyBytes(data);
    EXPECT_TRUE(keys.empty()) << unit;
  }
}

// The limit is inclusive: 64 * 1048576 = 67108864 bytes are scanned, and one byte more is refused
// with an error.
TEST_F(Keys, SizeLimit) {
  std::string p = P("big.bin");
  Sh("truncate -s 67108864 " + p);
  auto doc = testing::OpenPath(p);
  EXPECT_TRUE(ScanKeys(*doc));
  Sh("truncate -s 67108865 " + p);
  auto doc2 = testing::OpenPath(p);
  auto r = ScanKeys(*doc2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "keys.scan: file > 64 MiB; use selection");
}

}  // namespace
}  // namespace tq::keelmaw::analysis
