// ASN.1 and certificates: the DER walk on hand-made elements and on a
// certificate openssl makes at test time (checked against openssl asn1parse
// and openssl x509), and the certificate scan over PEM and DER files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"
#include "support/cputime.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// Two kinds of input drive the DER reader and the certificate scan. Hand-made bytes go through a
// temporary document and are parsed from offset 0 with length -1, which takes in the whole
// document, and the expected strings pin how a node is rendered. Certificates made by openssl are
// shared by a suite, and the trees built from them are compared with what openssl prints about the
// same files. The last large test feeds long text at two sizes and compares the CPU time, so that
// a search that restarts at every opening line shows up.
ParseResult ASN1Of(const TempDir& t, std::vector<uint8_t> bytes) { return ParseASN1(*DocOf(t, bytes), 0, -1); }

TEST(ASN1, Elements) {
  TempDir t;
  ParseResult seq = ASN1Of(t, {0x30, 0x03, 0x02, 0x01, 0x05});
  ASSERT_TRUE(seq.Ok());
  EXPECT_EQ(seq.Root->Name, "SEQUENCE");
  EXPECT_EQ(seq.Root->Type, "sequence");
  // Length covers the tag and length bytes as well as the content: 2 + 3 = 5. The child starts
  // after that header, at offset 2.
  EXPECT_EQ(seq.Root->Length, 5);
  ASSERT_EQ(seq.Root->Children.size(), 1u);
  EXPECT_EQ(seq.Root->Children[0].Value, "5 (1 bytes)");
  EXPECT_EQ(seq.Root->Children[0].Offset, 2);
  EXPECT_EQ(seq.Root->Children[0].Length, 3);

  // Two elements side by side have no common parent, so the reader puts them under a root of its
  // own named ASN.1. The content byte FF is read as two's complement, hence -1.
  ParseResult two = ASN1Of(t, {0x02, 0x01, 0xFF, 0x02, 0x01, 0x01});
  ASSERT_TRUE(two.Ok());
  EXPECT_EQ(two.Root->Name, "ASN.1");
  EXPECT_EQ(two.Root->Children[0].Value, "-1 (1 bytes)");
  EXPECT_EQ(two.Root->Children[1].Value, "1 (1 bytes)");

  // Each row is a single element, so the root is that element itself. Arcs and long tag numbers
  // are base 128: 88 37 gives 8 * 128 + 55 = 1079, less 80 for the first arc 2, so 2.999; DF 81 00
  // gives private tag 1 * 128 + 0 = 128. The nine-byte INTEGER is wider than 64 bits and is shown
  // in hex.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string name, value;
  } cases[] = {
      {{0x02, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "INTEGER", "0x00ffffffffffffffff (9 bytes)"},
      {{0x06, 0x03, 0x55, 0x04, 0x03}, "OBJECT IDENTIFIER", "2.5.4.3 commonName"},
      {{0x06, 0x00}, "OBJECT IDENTIFIER", ""},
      {{0x06, 0x03, 0x88, 0x37, 0x03}, "OBJECT IDENTIFIER", "2.999.3"},
      {{0x06, 0x02, 0x2A, 0x80}, "OBJECT IDENTIFIER", "1.2"},  // unfinished arc: the fallback drops it
      {{0x01, 0x01, 0x00}, "BOOLEAN", "false"},
      {{0x01, 0x02, 0x00, 0x00}, "BOOLEAN", "0000"},
      {{0x04, 0x03, 'A', 'B', 'C'}, "OCTET STRING", "\"ABC\" (3 bytes)"},
      {{0x04, 0x00}, "OCTET STRING", " (0 bytes)"},
      {{0x03, 0x02, 0x07, 0x80}, "BIT STRING", "unused=7 bits=80"},
      {{0x05, 0x00}, "NULL", "null"},
      {{0x0C, 0x02, 'h', '"'}, "UTF8String", "\"h\\\"\""},
      {{0x17, 0x01, '9'}, "UTCTime", "\"9\" (time)"},
      {{0x82, 0x01, 0x05}, "[2]", "5 (1 bytes)"},
      {{0x42, 0x01, 0x41}, "APP 2", "65 (1 bytes)"},  // rendered by the tag number alone
      {{0xDF, 0x81, 0x00, 0x01, 0x00}, "PRIV 128", "00"},
      {{0x0F, 0x00}, "tag 15", ""},
  };
  for (const Case& c : cases) {
    ParseResult r = ASN1Of(t, c.bytes);
    ASSERT_TRUE(r.Ok()) << c.value;
    EXPECT_EQ(r.Root->Name, c.name);
    EXPECT_EQ(r.Root->Value, c.value) << c.name;
  }
  // 0x28 is the length 40. The bytes start at 0x80 and are not printable, so they come out as hex
  // instead of quoted text, and an OCTET STRING of this size is shown in full.
  std::vector<uint8_t> big = {0x04, 0x28};
  for (int i = 0; i < 40; ++i) big.push_back(uint8_t(0x80 + i));
  EXPECT_EQ(ASN1Of(t, big).Root->Value,
            "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7 (40 bytes)");
  // With the tag changed to 0x1E the same content takes the generic rendering: 32 bytes of hex, 80
  // up to 9f, then an ellipsis in UTF-8. The byte count still gives the full 40.
  big[0] = 0x1E;
  EXPECT_EQ(ASN1Of(t, big).Root->Value,
            "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f\xE2\x80\xA6 (40 bytes)");
  EXPECT_EQ(ASN1Of(t, big).Root->Type, "tag");
}

TEST(ASN1, Failures) {
  TempDir t;
  // A length byte of 0x80 means indefinite length, which BER has but DER forbids.
  EXPECT_EQ(ErrText(ASN1Of(t, {0x30, 0x80})), "bad length");
  EXPECT_EQ(ErrText(ASN1Of(t, {0x30})), "short TLV");
  // 0x1F announces a tag number in the bytes that follow, and the data ends before a length byte
  // comes.
  EXPECT_EQ(ErrText(ASN1Of(t, {0x1F, 0x81})), "truncated length");
  EXPECT_EQ(ErrText(ASN1Of(t, {0x30, 0x05, 0x02, 0x01})), "length exceeds buffer");
  // Eight length bytes with the top bit set would turn negative in a signed 64-bit number. The
  // element has to be refused as too long and must not pass the bounds check by wrapping.
  EXPECT_EQ(ErrText(ASN1Of(t, {0x30, 0x88, 0x80, 0, 0, 0, 0, 0, 0, 1})), "length exceeds buffer");
  EXPECT_EQ(ErrText(ParseASN1(*DocOf(t, {}), 0, -1)), "asn1: empty range");
  // Offset 2 is the end of a two-byte document, so the range is empty although the requested
  // length is not.
  EXPECT_EQ(ErrText(ParseASN1(*DocOf(t, {0x05, 0x00}), 2, 5)), "asn1: empty range");
  // A later element that does not read ends the walk quietly.
  ParseResult r = ASN1Of(t, {0x05, 0x00, 0x05, 0x00, 0x30});
  // The lone 0x30 has no length byte. As a first element that is an error, as above, but here the
  // two NULLs already read are kept.
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Root->Children.size(), 2u);

  // Deep nesting ends in a note, not in a crashed stack.
  const size_t levels = 3000;
  // Each level holds the next one.
  std::vector<uint8_t> inner = {0x05, 0x00};
  // The nesting is built from the inside out, because an outer header can be written only once the
  // size of its content is known. The length form follows that size: one plain byte below 128,
  // then 0x81, 0x82 or 0x83 with one, two or three bytes in big-endian order.
  for (size_t i = 0; i < levels; ++i) {
    std::vector<uint8_t> outer = {0x30};
    size_t n = inner.size();
    if (n < 128) {
      outer.push_back(uint8_t(n));
    } else if (n < 256) {
      outer.insert(outer.end(), {0x81, uint8_t(n)});
    } else if (n < 65536) {
      outer.insert(outer.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    } else {
      outer.insert(outer.end(), {0x83, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    }
    outer.insert(outer.end(), inner.begin(), inner.end());
    inner.swap(outer);
  }
  ParseResult d = ASN1Of(t, inner);
  ASSERT_TRUE(d.Ok());
  // Every level has one child, so following the first child reaches the deepest node that was
  // kept. The root counts as depth 0, and the node at depth 128 carries the note in place of its
  // children.
  const Field* f = &*d.Root;
  int depth = 0;
  while (!f->Children.empty()) {
    f = &f->Children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 128);
  EXPECT_FALSE(f->Note.empty());
}

// The files are made once and shared by the tests of this suite, which only read them. The members
// are static because gtest creates a new fixture object for each test.
class OpenSSLFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->Dir().string();
    // The commands are joined by &&, so a failure along the way leaves made_ false and the suite
    // is skipped. embedded.bin puts the DER certificate behind 333 random bytes and in front of
    // 100 zero bytes.
    made_ = Shell("cd " + d +
                  " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                  " -subj '/C=DE/O=Acme, Inc/CN=example.test/emailAddress=a@b.c'"
                  " -addext 'subjectAltName=DNS:a.test,DNS:b.test,IP:127.0.0.1,IP:2001:db8::1,email:x@y.z'"
                  " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=digitalSignature,keyEncipherment'"
                  " -addext 'extendedKeyUsage=serverAuth,clientAuth,codeSigning' -days 10"
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout eckey.pem"
                  " -out ec.pem -subj '/CN=leaf' -days 3"
                  " && openssl x509 -in ec.pem -outform DER -out ec.der"
                  " && cat cert.pem key.pem > mixed.pem"
                  " && (head -c 333 /dev/urandom; cat ec.der; head -c 100 /dev/zero) > embedded.bin")
                .has_value();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "openssl is not installed";
  }
  static std::string P(const std::string& n) { return dir_->Path(n); }
  static TempDir* dir_;
  static bool made_;
};
TempDir* OpenSSLFiles::dir_ = nullptr;
bool OpenSSLFiles::made_ = false;

// Lists a parent before its children, which is the order asn1parse prints. The pointers lead into
// the tree, so the ParseResult must outlive the list.
void PreOrder(const Field& f, std::vector<const Field*>& out) {
  out.push_back(&f);
  for (const Field& c : f.Children) PreOrder(c, out);
}

TEST_F(OpenSSLFiles, TreeAgainstAsn1parse) {
  auto listing = Shell("openssl asn1parse -in " + P("cert.pem"));
  ASSERT_TRUE(listing);
  ParseResult r = ParseASN1(*OpenDoc(P("cert.pem")), 0, -1);
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  EXPECT_EQ(r.Root->Name, "PEM CERTIFICATE");
  ASSERT_EQ(r.Root->Children.size(), 1u);
  std::vector<const Field*> nodes;
  // The walk starts below the PEM node, which asn1parse does not print. Offsets then count decoded
  // DER bytes from 0 on both sides.
  PreOrder(r.Root->Children[0], nodes);
  // The groups are offset, header length, content length, cons or prim, tag name, and an optional
  // value with its leading colon.
  std::regex line(R"(^\s*(\d+):d=\d+\s+hl=(\d+) l=\s*(\d+) (cons|prim): (.*?)\s*(:.*)?$)");
  size_t i = 0;
  for (const std::string& l : Lines(*listing)) {
    std::smatch m;
    // A listing line that does not match is passed over, but not unnoticed: the node count after
    // the loop would then differ.
    if (!std::regex_match(l, m, line)) continue;
    ASSERT_LT(i, nodes.size());
    const Field& f = *nodes[i++];
    EXPECT_EQ(f.Offset, std::stoll(m[1])) << l;
    EXPECT_EQ(f.Length, std::stoll(m[2]) + std::stoll(m[3])) << l;
    // An empty SEQUENCE or SET is constructed without having children, so the type and the
    // bracketed name are consulted too.
    EXPECT_EQ(!f.Children.empty() || f.Type == "sequence" || f.Type == "set" || f.Name.starts_with("["), m[4] == "cons") << l;
    std::string kind = m[5];
    if (kind == "OBJECT") {
      EXPECT_EQ(f.Name, "OBJECT IDENTIFIER");
    } else if (kind.starts_with("cont [")) {
      // Cuts "cont [" from the front and "]" from the back: "cont [ 3 ]" leaves " 3 ", trimmed to
      // "[3]".
      EXPECT_EQ(f.Name, "[" + std::string(TrimSpace(kind.substr(6, kind.size() - 7))) + "]");
    } else if (kind == "INTEGER" && m[6].matched && m[6].length() <= 17) {
      EXPECT_EQ(f.Value, Sprintf("%d (%d bytes)", std::stoll(m[6].str().substr(1), nullptr, 16), f.Length - 2)) << l;
    }
  }
  EXPECT_EQ(i, nodes.size());
}

TEST_F(OpenSSLFiles, CertificateFields) {
  ParseResult r = ParseCerts(*OpenDoc(P("mixed.pem")));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  EXPECT_EQ(r.Root->Value, "PEM=2 DER=0");
  ASSERT_EQ(r.Root->Children.size(), 2u);
  const Field& c = r.Root->Children[0];
  EXPECT_EQ(c.Name, "PEM CERTIFICATE #1");
  EXPECT_EQ(c.Offset, 0);
  EXPECT_EQ(r.Root->Children[1].Name, "PEM PRIVATE KEY #2");
  EXPECT_TRUE(r.Root->Children[1].Children.empty());
  // The first block's length includes its final newline, so the key block begins exactly where it
  // ends.
  EXPECT_EQ(r.Root->Children[1].Offset, c.Offset + c.Length);

  auto x = Shell("openssl x509 -in " + P("cert.pem") + " -noout -serial -fingerprint -sha256 -dates");
  ASSERT_TRUE(x);
  std::map<std::string, std::string> want;
  for (const std::string& l : Lines(*x)) want[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
  std::string serial = ToLower(want["serial"]);
  // Drops leading zeros but keeps the last digit: "0a1b" becomes "a1b", and a serial of zeros
  // alone becomes "0".
  serial.erase(0, std::min(serial.find_first_not_of('0'), serial.size() - 1));
  std::string fp = ToLower(ReplaceAll(want["sha256 Fingerprint"], ":", ""));
  EXPECT_EQ(Child(c, "serial")->Value, serial);
  EXPECT_EQ(Child(c, "sha256_fingerprint")->Value, fp);
  // The order is not that of the -subj option. The comma inside the organisation is escaped, and
  // the e-mail attribute appears by its OID, with its value as # and the hex of a whole DER
  // element, tag and length included.
  const std::string dn = "CN=example.test,O=Acme\\, Inc,C=DE,1.2.840.113549.1.9.1=#0c05614062" "2e63";
  EXPECT_EQ(Child(c, "subject")->Value, dn);
  EXPECT_EQ(Child(c, "issuer")->Value, dn);
  EXPECT_EQ(c.Value, Sprintf("subject=%q issuer=%q serial=%s", dn, dn, serial));
  EXPECT_EQ(Child(c, "pubkey_alg")->Value, "RSA");
  EXPECT_EQ(Child(c, "sig_alg")->Value, "SHA256-RSA");
  EXPECT_EQ(Child(c, "dns_names")->Value, "a.test, b.test");
  EXPECT_EQ(Child(c, "ip_addresses")->Value, "127.0.0.1, 2001:db8::1");
  EXPECT_EQ(Child(c, "emails")->Value, "x@y.z");
  EXPECT_EQ(Child(c, "ca")->Value, "true");
  // A bit mask: digitalSignature is bit 0 and keyEncipherment is bit 2, so 1 + 4 = 5.
  EXPECT_EQ(Child(c, "key_usage")->Value, "0x5");
  EXPECT_EQ(Child(c, "ext_key_usage")->Value, "serverAuth, clientAuth, codeSigning");
  // The date depends on when the test runs, so the shape is checked and not the value.
  EXPECT_TRUE(std::regex_match(Child(c, "valid_from")->Value, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")));
  EXPECT_EQ(Child(c, "subject")->Type, "field");
  EXPECT_EQ(Child(c, "subject")->Length, 0);
}

TEST_F(OpenSSLFiles, DERScan) {
  auto der = OpenDoc(P("ec.der"));
  ParseResult r = ParseCerts(*der);
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  EXPECT_EQ(r.Root->Value, "PEM=0 DER=1");
  const Field& c = r.Root->Children[0];
  EXPECT_EQ(c.Name, "DER cert #1");
  EXPECT_EQ(c.Length, der->Size());
  EXPECT_EQ(Child(c, "pubkey_alg")->Value, "ECDSA");
  EXPECT_EQ(Child(c, "sig_alg")->Value, "ECDSA-SHA256");
  EXPECT_EQ(Child(c, "subject")->Value, "CN=leaf");
  // This certificate was made without alternative names, and the field is then left out, not shown
  // empty.
  EXPECT_EQ(Child(c, "dns_names"), nullptr);

  ParseResult e = ParseCerts(*OpenDoc(P("embedded.bin")));
  ASSERT_TRUE(e.Ok());
  ASSERT_EQ(e.Root->Children.size(), 1u);
  EXPECT_EQ(e.Root->Children[0].Offset, 333);
  EXPECT_EQ(e.Root->Children[0].Length, der->Size());

  TempDir t;
  // Every offset looks like the start of a SEQUENCE, yet none holds a certificate. The tag byte
  // alone must not count as a find.
  EXPECT_EQ(ErrText(ParseCerts(*DocOf(t, std::vector<uint8_t>(1000, 0x30)))), "no certificates found");
  // A block labelled as a certificate stays in the result when its body is not one; the reason
  // goes into its note, and the parse as a whole succeeds.
  ParseResult bad = ParseCerts(*DocOf(t, ToBytes("-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n")));
  ASSERT_TRUE(bad.Ok());
  EXPECT_TRUE(bad.Root->Children[0].Note.starts_with("x509 parse failed: ")) << bad.Root->Children[0].Note;
  ParseResult pem = ParseASN1(*DocOf(t, ToBytes("junk\n-----BEGIN THING-----\nBQA=\n-----END THING-----\n")), 0, -1);
  ASSERT_TRUE(pem.Ok());
  EXPECT_EQ(pem.Root->Name, "PEM THING");
  EXPECT_EQ(pem.Root->Children[0].Name, "NULL");
  // A block without a body is still recognised, so the failure is a note on the PEM node and not
  // an error.
  ParseResult empty = ParseASN1(*DocOf(t, ToBytes("-----BEGIN THING-----\n-----END THING-----\n")), 0, -1);
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(empty.Root->Note, "pem decoded but asn1 failed: asn1: no TLV decoded");
}

// Opening lines that never close, then one good block: the block is still
// found, and the time grows with the text, not its square (CPU time is the only
// measure, so the bound is loose: 4 for a linear reader, 16 for a search to
// the end per opening line).
TEST(PEM, OpeningLinesWithoutAnEndCostOnePass) {
  TempDir t;
  auto textOf = [](size_t bytes, const std::string& line) {
    std::string s;
    while (s.size() < bytes) s += line;
    return s + "-----BEGIN THING-----\nBQA=\n-----END THING-----\n";
  };
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"bare openings", "-----BEGIN CERTIFICATE-----\n"},
      {"openings that look like headers", "-----BEGIN A:B-----\n"},
      {"openings inside a body", "-----BEGIN THING-----\nBQA=\n"},
  };
  for (const auto& c : cases) {
    // The document is built before the clock starts, and the best of several rounds is kept, since
    // disturbances can only make a round slower.
    auto seconds = [&](size_t bytes, int rounds, auto parse) {
      auto doc = DocOf(t, ToBytes(textOf(bytes, c.line)));
      double best = 1e9;
      for (int r = 0; r < rounds; ++r) {
        const double t0 = tq::testsupport::ThreadCPUSeconds();
        ParseResult got = parse(*doc);
        const double d = tq::testsupport::ThreadCPUSeconds() - t0;
        EXPECT_TRUE(got.Ok()) << c.what << ": " << ErrText(got);
        best = std::min(best, d);
      }
      return best;
    };
    // Checks that the closed block at the end was the one found, so a reader cannot be fast by
    // giving up early.
    auto asn1 = [](const Document& d) {
      ParseResult r = ParseASN1(d, 0, -1);
      EXPECT_TRUE(r.Ok() && r.Root->Name == "PEM THING") << (r.Root ? r.Root->Name : ErrText(r));
      return r;
    };
    auto certs = [](const Document& d) {
      ParseResult r = ParseCerts(d);
      EXPECT_TRUE(r.Ok() && r.Root->Value == "PEM=1 DER=0") << (r.Root ? r.Root->Value : ErrText(r));
      return r;
    };
    // The text grows by a factor of 4. The limit of 10 lies between linear and quadratic growth,
    // and the added 0.05 s keeps very short times from failing on clock noise.
    const double a1 = seconds(256 << 10, 3, asn1), b1 = seconds(1 << 20, 2, asn1);
    EXPECT_LT(b1, 10 * a1 + 0.05) << c.what << ": asn1 256 KiB " << a1 << " s, 1 MiB " << b1 << " s";
    const double a2 = seconds(256 << 10, 3, certs), b2 = seconds(1 << 20, 2, certs);
    EXPECT_LT(b2, 10 * a2 + 0.05) << c.what << ": certs 256 KiB " << a2 << " s, 1 MiB " << b2 << " s";
  }
}

TEST(ASN1, Names) {
  // An unlisted purpose under the 1.3.6.1.5.5.7.3 arc is shown by its last number, while an OID
  // outside it gives an empty string. In the line for manualOID, 86 48 is 6 * 128 + 72 = 840.
  EXPECT_EQ(detail::extKeyUsageName("1.3.6.1.5.5.7.3.6"), "6");
  EXPECT_EQ(detail::extKeyUsageName("1.2.3"), "");
  EXPECT_EQ(detail::manualOID(std::vector<uint8_t>{0x2A, 0x86, 0x48}), "1.2.840");
}

}  // namespace
}  // namespace tq::keelmaw::parsers
