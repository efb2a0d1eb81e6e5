// X.509 certificates anywhere in the document: every PEM block (a
// CERTIFICATE block decoded and its fields shown), then bare DER
// certificates found by their SEQUENCE header. OpenSSL parses the
// certificate; the texts are ours.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// ParseCerts reads the whole document at once and scans it byte by byte, so larger documents are
// refused before anything is read.
constexpr int64_t kMaxCertScan = int64_t(32) << 20;
// A candidate that fails to parse moves the scan on by just one byte, so input full of matching
// headers could start a parse at nearly each position. This caps that work.
constexpr int kMaxDERCandidates = 65536;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A certificate when the bytes are exactly one.
Result<X509Ptr> ParseX509(std::span<const uint8_t> der) {
  // d2i_X509 moves the pointer it is given past what it consumed, so it gets a copy and der.data()
  // stays usable for the comparison below.
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return Fail("malformed certificate");
  // Bytes left over mean der holds more than the certificate. Refusing them keeps the fingerprint,
  // taken over all of der, equal to that of the certificate.
  if (p != der.data() + der.size()) return Fail("trailing data");
  return x;
}

std::string OIDText(const ASN1_OBJECT* o) {
  char buf[256];
  // The last argument asks for dotted numbers rather than a name, which the table lookups depend
  // on. The result is the full length needed and can exceed the buffer, hence the clamp to 255
  // below.
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  if (n < 0) return {};
  return std::string(buf, size_t(std::min(n, int(sizeof buf) - 1)));
}

// The attribute's value as text, as the string types decode.
std::optional<std::string> AttrText(const ASN1_STRING* s) {
  const auto* d = ASN1_STRING_get0_data(s);
  const std::span<const uint8_t> b(d, size_t(ASN1_STRING_length(s)));
  // The single-byte types and UTF-8 pass through as they are, while BMPString is decoded from
  // two-byte units. For other types the empty result makes OtherAttr encode the original value and
  // makes DNText leave the attribute out.
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING: return std::string(AsText(b));
    case V_ASN1_BMPSTRING: return decodeUTF16BE(b);
    default: return std::nullopt;
  }
}

std::string EscapeDN(std::string_view v) {
  std::string out;
  for (size_t k = 0; k < v.size(); ++k) {
    const char c = v[k];
    bool esc = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';': esc = true; break;
      case ' ': esc = k == 0 || k == v.size() - 1; break;
      case '#': esc = k == 0; break;
      default: break;
    }
    if (esc) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Decides the tag OtherAttr writes. Empty text passes, and '*' is accepted alongside the standard
// PrintableString characters.
bool PrintableStringChars(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("'()+,-./:=? *").find(char(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// One attribute of a type outside the nine short names: its OID, "=#" and
// the hex of its value encoded again in DER.
std::string OtherAttr(const std::string& oid, const ASN1_STRING* s) {
  Bytes der;
  if (auto text = AttrText(s)) {
    // The tag is chosen from the characters, not from the type in the certificate: PrintableString
    // if they all fit, UTF8String otherwise. An IA5String holding '@' is therefore written as
    // UTF8String.
    const uint8_t tag = PrintableStringChars(*text) ? 0x13 : 0x0C;
    der.push_back(tag);
    const size_t n = text->size();
    if (n < 0x80) {
      der.push_back(uint8_t(n));
    } else {
      // Long DER form: the length in as few big-endian bytes as it needs, preceded by 0x80 plus
      // their count. A text of 300 bytes gets 82 01 2C.
      Bytes len;
      for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
      der.push_back(uint8_t(0x80 | len.size()));
      der.insert(der.end(), len.begin(), len.end());
    }
    der.insert(der.end(), text->begin(), text->end());
  } else {
    // Not a text: the value as it was encoded.
    unsigned char* out = nullptr;
    ASN1_TYPE* t = ASN1_TYPE_new();
    // The set1 call copies the value, so s still belongs to the certificate and freeing t below
    // does not touch it.
    ASN1_TYPE_set1(t, ASN1_STRING_type(s), s);
    // With out null, OpenSSL allocates the output buffer. It is copied into der before being
    // released.
    int len = i2d_ASN1_TYPE(t, &out);
    if (len > 0) der.assign(out, out + len);
    OPENSSL_free(out);
    ASN1_TYPE_free(t);
  }
  return oid + "=#" + HexEncode(der);
}

// Regroups a name's attributes by type instead of keeping their order in the certificate. Values
// of one type are joined with "+" and the groups printed last to first: C=US, O=A, O=B, CN=x gives
// "CN=x,O=A+O=B,C=US".
std::string DNText(const X509_NAME* name) {
  // A row's index here is also its slot in byType, so the row order sets the printed order. The
  // nine slots, the search bound of 9 and the test for 7 and above all depend on this layout.
  static const std::pair<const char*, const char*> kShort[] = {
      {"2.5.4.6", "C"},  {"2.5.4.8", "ST"},  {"2.5.4.7", "L"}, {"2.5.4.9", "STREET"}, {"2.5.4.17", "POSTALCODE"},
      {"2.5.4.10", "O"}, {"2.5.4.11", "OU"}, {"2.5.4.3", "CN"}, {"2.5.4.5", "SERIALNUMBER"}};
  std::vector<std::vector<std::string>> rdns;
  std::vector<std::vector<std::string>> byType(9);
  const int n = X509_NAME_entry_count(name);
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const std::string oid = OIDText(X509_NAME_ENTRY_get_object(e));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    int k = -1;
    for (int j = 0; j < 9; ++j)
      if (oid == kShort[j].first) k = j;
    if (k < 0) {
      // Attributes outside the table enter rdns while the loop runs, ahead of the grouped ones, so
      // the reversed printing puts them at the end of the text.
      rdns.push_back({OtherAttr(oid, v)});
      continue;
    }
    auto text = AttrText(v);
    // A value of a listed type that is not a text leaves no trace in the result.
    if (!text) continue;
    if (k >= 7) byType[k].clear();  // CN and SERIALNUMBER keep the last value only
    byType[k].push_back(std::string(kShort[k].second) + "=" + EscapeDN(*text));
  }
  for (auto& values : byType)
    if (!values.empty()) rdns.push_back(values);
  // Printed from the last RDN to the first.
  std::string out;
  // The decrement happens inside the test, so i runs from the last index down to 0 and an empty
  // list is skipped without wrapping. The comma goes before each group except the first one
  // printed.
  for (size_t i = rdns.size(); i-- > 0;) {
    if (i + 1 != rdns.size()) out += ",";
    out += Join(rdns[i], "+");
  }
  return out;
}

// Gives lower-case hex without leading zeros, where OpenSSL pads to whole bytes: "0A" becomes "a".
// A serial that cannot be converted shows as "0".
std::string SerialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return "0";
  char* hex = BN_bn2hex(bn);
  std::string s = hex ? ToLower(hex) : "0";
  OPENSSL_free(hex);
  BN_free(bn);
  // The sign is taken off first because it would hide the leading zeros from the search, then put
  // back unless the value is zero: "-0A" becomes "-a".
  bool neg = s.starts_with("-");
  if (neg) s.erase(0, 1);
  size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  return neg && s != "0" ? "-" + s : s;
}

// A time OpenSSL cannot read gives empty text. The struct counts years from 1900 and months from
// 0, hence the two additions.
std::string TimeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (!ASN1_TIME_to_tm(t, &tm)) return {};
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

std::string PubKeyAlg(X509* x) {
  // A get0 call lends the key, which stays owned by the certificate and must not be freed here. It
  // is null when the key cannot be decoded, and that shows as "0" like an unlisted algorithm.
  EVP_PKEY* k = X509_get0_pubkey(x);
  if (!k) return "0";
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return "0";
  }
}

std::string SigAlg(X509* x) {
  const int nid = X509_get_signature_nid(x);
  switch (nid) {
    case NID_md5WithRSAEncryption: return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA: return "SHA1-RSA";
    case NID_sha256WithRSAEncryption: return "SHA256-RSA";
    case NID_sha384WithRSAEncryption: return "SHA384-RSA";
    case NID_sha512WithRSAEncryption: return "SHA512-RSA";
    case NID_dsaWithSHA1: return "DSA-SHA1";
    case NID_dsa_with_SHA256: return "DSA-SHA256";
    case NID_ecdsa_with_SHA1: return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256: return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384: return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512: return "ECDSA-SHA512";
    case NID_ED25519: return "Ed25519";
    case NID_rsassaPss: {
      int md = 0;
      // RSA-PSS has one identifier for every digest and keeps the digest in its parameters, so it
      // takes a second query to name it.
      if (!X509_get_signature_info(x, &md, nullptr, nullptr, nullptr)) return "0";
      if (md == NID_sha256) return "SHA256-RSAPSS";
      if (md == NID_sha384) return "SHA384-RSAPSS";
      if (md == NID_sha512) return "SHA512-RSAPSS";
      return "0";
    }
    default: return "0";
  }
}

// The length alone selects the address family. Any length other than 4 or 16 is shown as "?" and
// the raw bytes in hex, so a malformed entry is still visible.
std::string IPText(const ASN1_OCTET_STRING* ip) {
  const auto* d = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN];
  if (n == 4) return inet_ntop(AF_INET, d, buf, sizeof buf) ? buf : "";
  if (n == 16) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // The 12-byte prefix marks an IPv4 address mapped into IPv6. Its last four bytes are printed
    // in dotted form.
    if (std::equal(kMapped, kMapped + 12, d)) return inet_ntop(AF_INET, d + 12, buf, sizeof buf) ? buf : "";
    return inet_ntop(AF_INET6, d, buf, sizeof buf) ? buf : "";
  }
  return "?" + HexEncode(std::span<const uint8_t>(d, size_t(n)));
}

// Adds the certificate's details to a node made by ParseCerts. The caller must pass the same bytes
// x was parsed from, since the fingerprint is computed over der and not over x.
void populateCert(Ctx& ctx, Field& node, X509* x, std::span<const uint8_t> der) {
  const std::string subject = DNText(X509_get_subject_name(x));
  const std::string issuer = DNText(X509_get_issuer_name(x));
  const std::string serial = SerialHex(X509_get0_serialNumber(x));
  node.Value = Sprintf("subject=%q issuer=%q serial=%s", subject, issuer, serial);
  // The fields carry the node's own offset and a length of 0, because the place of each value
  // inside the certificate is not tracked.
  auto add = [&](const char* name, std::string value) { ctx.Add(node, name, "field", node.Offset, 0, std::move(value)); };
  add("subject", subject);
  add("issuer", issuer);
  add("serial", serial);
  add("valid_from", TimeText(X509_get0_notBefore(x)));
  add("valid_until", TimeText(X509_get0_notAfter(x)));
  add("pubkey_alg", PubKeyAlg(x));
  add("sig_alg", SigAlg(x));

  std::vector<std::string> dns, ips, emails;
  // X509_get_ext_d2i returns a new object the caller must free, or null if the extension is absent
  // or cannot be decoded. Null just means no fields, here and for the three extensions below.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) dns.push_back(std::string(AsText({ASN1_STRING_get0_data(g->d.dNSName), size_t(ASN1_STRING_length(g->d.dNSName))})));
      if (g->type == GEN_EMAIL) emails.push_back(std::string(AsText({ASN1_STRING_get0_data(g->d.rfc822Name), size_t(ASN1_STRING_length(g->d.rfc822Name))})));
      if (g->type == GEN_IPADD) ips.push_back(IPText(g->d.iPAddress));
    }
    GENERAL_NAMES_free(names);
  }
  if (!dns.empty()) add("dns_names", Join(dns, ", "));
  if (!ips.empty()) add("ip_addresses", Join(ips, ", "));
  if (!emails.empty()) add("emails", Join(emails, ", "));
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr))) {
    // The field appears only for a CA certificate; there is no "false" entry.
    if (bc->ca) add("ca", "true");
    BASIC_CONSTRAINTS_free(bc);
  }
  if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr))) {
    unsigned bits = 0;
    // Key usage defines nine named bits. Bit i of the string becomes 1 << i, so bits 0 and 5 give
    // 0x21.
    for (int i = 0; i < 9; ++i)
      if (ASN1_BIT_STRING_get_bit(ku, i)) bits |= 1u << i;
    if (bits) add("key_usage", Sprintf("0x%x", bits));
    ASN1_BIT_STRING_free(ku);
  }
  if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr))) {
    std::vector<std::string> names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      std::string n = extKeyUsageName(OIDText(sk_ASN1_OBJECT_value(eku, i)));
      // Usages extKeyUsageName does not know come back empty and are left out, so the list can be
      // shorter than the extension.
      if (!n.empty()) names.push_back(n);
    }
    if (!names.empty()) add("ext_key_usage", Join(names, ", "));
    EXTENDED_KEY_USAGE_free(eku);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // The digest covers the complete encoding, signature included, which is the usual certificate
  // fingerprint.
  EVP_Digest(der.data(), der.size(), md, &mdLen, EVP_sha256(), nullptr);
  add("sha256_fingerprint", HexEncode(std::span<const uint8_t>(md, mdLen)));
}

}  // namespace

namespace detail {

// Unlike oidName, this returns names without a leading space, because populateCert joins them with
// commas.
std::string extKeyUsageName(std::string_view oid) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"2.5.29.37.0", "any"},
      {"1.3.6.1.5.5.7.3.1", "serverAuth"},
      {"1.3.6.1.5.5.7.3.2", "clientAuth"},
      {"1.3.6.1.5.5.7.3.3", "codeSigning"},
      {"1.3.6.1.5.5.7.3.4", "emailProtection"},
      {"1.3.6.1.5.5.7.3.5", "5"},
      {"1.3.6.1.5.5.7.3.6", "6"},
      {"1.3.6.1.5.5.7.3.7", "7"},
      {"1.3.6.1.5.5.7.3.8", "timeStamping"},
      {"1.3.6.1.5.5.7.3.9", "OCSPSigning"},
      {"1.3.6.1.4.1.311.10.3.3", "10"},
      {"2.16.840.1.113730.4.1", "11"},
      {"1.3.6.1.4.1.311.2.1.22", "12"},
      {"1.3.6.1.4.1.311.61.1.1", "13"},
  };
  for (auto [o, n] : kNames)
    if (o == oid) return std::string(n);
  return {};
}

}  // namespace detail

// Makes two independent passes over the same bytes, PEM blocks first and then raw DER, each with
// its own numbering. If neither adds a node the result is an error.
ParseResult ParseCerts(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  if (size > kMaxCertScan) return NoTree(Error("certs scan skipped: file > 32 MiB"));
  auto bv = ctx.r.Range(0, size);
  if (!bv) return NoTree(std::move(bv.error()));
  const Bytes& b = *bv;
  Field root = ctx.Node("Certificates", "container", 0, size, "");
  int pemCount = 0, derCount = 0;
  size_t from = 0;
  // One reader serves the whole loop so that its remembered searches carry over from block to
  // block.
  PEMReader pem(b);
  while (!ctx.Full()) {
    auto blk = pem.Next(from);
    if (!blk) break;
    ++pemCount;
    Field node = ctx.Node(Sprintf("PEM %s #%d", blk->label, pemCount), "pem", int64_t(blk->start),
                          int64_t(blk->end - blk->start), "");
    if (blk->label == "CERTIFICATE") {
      auto x = ParseX509(blk->der);
      if (x) {
        populateCert(ctx, node, x->get(), blk->der);
      } else {
        // A CERTIFICATE block that does not parse is still listed and counted, with the reason as
        // its note.
        node.Note = "x509 parse failed: " + x.error().Text();
      }
    }
    root.Children.push_back(std::move(node));
    // Continuing from the end of the block keeps it from being returned again and gives Next the
    // line start it expects.
    from = blk->end;
  }
  int candidates = 0;
  // The bound keeps b[t + 4], the furthest byte the test below reads, inside the document.
  for (int64_t t = 0; t + 4 < size && !ctx.Full();) {
    const uint32_t len = uint32_t(b[t + 2]) << 8 | b[t + 3];
    // A certificate is a SEQUENCE whose first member is another SEQUENCE, hence 0x30 at both ends
    // of the header. Only the 82 form with its two length bytes is matched, so content runs from
    // 100 to 65535 bytes, and it must end within the document.
    if (b[t] != 0x30 || b[t + 1] != 0x82 || len < 100 || b[t + 4] != 0x30 || t + 4 + int64_t(len) > size) {
      ++t;
      continue;
    }
    // Counting before the test lets exactly kMaxDERCandidates parses run. Certificates found up to
    // then are kept.
    if (++candidates > kMaxDERCandidates) break;
    // The four extra bytes are the header: 30 82 03 00 announces 768 bytes, so der spans 772.
    const std::span<const uint8_t> der(b.data() + t, len + 4);
    auto x = ParseX509(der);
    if (!x) {
      // After a failure a genuine header may still start inside the range just tried, so the scan
      // moves on by one byte. After a success it jumps past the certificate, so nothing nested in
      // it is tried.
      ++t;
      continue;
    }
    ++derCount;
    Field node = ctx.Node(Sprintf("DER cert #%d", derCount), "der", t, int64_t(len) + 4, "");
    populateCert(ctx, node, x->get(), der);
    root.Children.push_back(std::move(node));
    t += int64_t(len) + 4;
  }
  if (root.Children.empty()) return NoTree(Error("no certificates found"));
  root.Value = Sprintf("PEM=%d DER=%d", pemCount, derCount);
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
