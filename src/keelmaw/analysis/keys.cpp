// Key artefacts: PEM blocks, OpenSSH public-key lines and private-key magic,
// PKCS#12 markers and bare DER keys. Keys are parsed for their summaries
// only; nothing is decrypted.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "core/format.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

// Finds key material in a byte buffer and returns it as one list of KeyArtefact records. ScanKeys
// loads a document of limited size and passes its bytes to ScanKeyBytes, which runs the PEM, SSH
// line, magic and bare DER scans in a fixed order over the same data. Each scan appends to the
// shared list, so results are grouped by scan and not sorted by offset, and one stretch of bytes
// can be reported by more than one scan. The PEM and DER scans share the OpenSSL parse helpers,
// which yield only a summary or a refusal.
std::string KeyArtefact::String() const {
  std::string s = Sprintf("%s %s @0x%x %s", Kind, Format, Offset, Summary);
  // The format ends in a blank when Summary is empty, so "csr pem @0x10 " becomes "csr pem @0x10".
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void to_json(Json& j, const KeyArtefact& k) {
  j = Json{{"kind", k.Kind}, {"format", k.Format}, {"offset", k.Offset}, {"length", k.Length}, {"summary", k.Summary}};
  // The note is written only when there is one, so a reader of the JSON must treat the field as
  // optional.
  if (!k.Note.empty()) j["note"] = k.Note;
}

namespace {

const char* const kEmDash = "\xe2\x80\x94";

// Lets unique_ptr release OpenSSL keys, so the parsers can return early without a leak.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// NIST name of a curve, or empty for a curve the key parsers do not accept.
std::string CurveName(int nid) {
  switch (nid) {
    case NID_secp224r1:
      return "P-224";
    case NID_X9_62_prime256v1:
      return "P-256";
    case NID_secp384r1:
      return "P-384";
    case NID_secp521r1:
      return "P-521";
    // secp256k1, for one, ends up here. Describe and ParseSEC1Curve both take the empty name as a
    // refusal of the whole key.
    default:
      return "";
  }
}

std::string PkeyCurve(EVP_PKEY* k) {
  char name[80] = {};
  size_t len = 0;
  // OpenSSL gives the group as text, which is mapped back to a NID: "prime256v1" becomes P-256. A
  // failed lookup or an unknown name yields the empty string.
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return "";
  return CurveName(OBJ_txt2nid(name));
}

// The key description; nullopt when the key is of a curve that is refused.
std::optional<std::string> Describe(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      return Sprintf("RSA %d-bit", EVP_PKEY_get_bits(k));
    case EVP_PKEY_EC: {
      std::string c = PkeyCurve(k);
      // A refused curve is reported like a parse failure, so the caller goes on to its next parser
      // or to its plain size text.
      if (c.empty()) return std::nullopt;
      return "ECDSA " + c;
    }
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_X25519:
      return "X25519";
    case EVP_PKEY_DSA:
      return "DSA";
    default: {
      // Other key types are described by the name OpenSSL has for them, which can be null.
      const char* n = EVP_PKEY_get0_type_name(k);
      return n != nullptr ? std::string(n) : std::string("unknown key type");
    }
  }
}

// Each parser takes exactly the bytes given; trailing data is refused.
std::optional<std::string> ParsePKIX(std::span<const uint8_t> b) {
  // The d2i functions move p past what they consumed, so comparing p with the end of the span is
  // how each parser here detects trailing bytes.
  const unsigned char* p = b.data();
  Pkey k(d2i_PUBKEY(nullptr, &p, long(b.size())));
  if (!k || p != b.data() + b.size()) return std::nullopt;
  return Describe(k.get());
}

// Works in two stages: the outer PKCS#8 structure is read first, then the key inside it is built.
// A structure that reads well but holds a key OpenSSL cannot build is refused too.
std::optional<std::string> ParsePKCS8(std::span<const uint8_t> b) {
  const unsigned char* p = b.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(b.size()));
  if (info == nullptr) return std::nullopt;
  bool whole = p == b.data() + b.size();
  // The key is built only when the whole span was consumed. The info object must live until this
  // call is done and is then freed on both paths.
  Pkey k(whole ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return std::nullopt;
  return Describe(k.get());
}

std::optional<std::string> ParseSEC1Curve(std::span<const uint8_t> b) {
  const unsigned char* p = b.data();
  EC_KEY* k = d2i_ECPrivateKey(nullptr, &p, long(b.size()));
  if (k == nullptr) return std::nullopt;
  bool whole = p == b.data() + b.size();
  const EC_GROUP* g = EC_KEY_get0_group(k);
  // The group is borrowed from k, so the curve name is taken before the key is freed.
  std::string c = g != nullptr ? CurveName(EC_GROUP_get_curve_name(g)) : "";
  EC_KEY_free(k);
  if (!whole || c.empty()) return std::nullopt;
  return c;
}

// The key's size in bits when the bytes are exactly one such RSA structure.
template <RSA* (*D2I)(RSA**, const unsigned char**, long)>
std::optional<int> ParseRSAKey(std::span<const uint8_t> b) {
  const unsigned char* p = b.data();
  RSA* k = D2I(nullptr, &p, long(b.size()));
  if (k == nullptr) return std::nullopt;
  bool whole = p == b.data() + b.size();
  // The size is read before the check for trailing bytes because k is gone by then.
  int bits = RSA_bits(k);
  RSA_free(k);
  if (!whole) return std::nullopt;
  return bits;
}

std::optional<int> ParseRSAPrivate(std::span<const uint8_t> b) { return ParseRSAKey<d2i_RSAPrivateKey>(b); }
std::optional<int> ParseRSAPublic(std::span<const uint8_t> b) { return ParseRSAKey<d2i_RSAPublicKey>(b); }

// ScanLooseDER uses this to recognise certificates and step over them; the contents are not kept.
bool ParseCertificate(std::span<const uint8_t> b) {
  const unsigned char* p = b.data();
  X509* c = d2i_X509(nullptr, &p, long(b.size()));
  if (c == nullptr) return false;
  bool whole = p == b.data() + b.size();
  X509_free(c);
  return whole;
}

// Doubles as the filter for ScanPEM: a block is reported only if its whole label equals an entry
// here. A plain "CERTIFICATE" label has none, so such blocks are passed over, while both request
// labels map to the one kind "csr".
const std::pair<const char*, const char*> kPemKinds[] = {
    {"RSA PRIVATE KEY", "rsa-private"},
    {"RSA PUBLIC KEY", "rsa-public"},
    {"EC PRIVATE KEY", "ec-private"},
    {"EC PUBLIC KEY", "ec-public"},
    {"DSA PRIVATE KEY", "dsa-private"},
    {"PRIVATE KEY", "pkcs8-private"},
    {"ENCRYPTED PRIVATE KEY", "pkcs8-encrypted"},
    {"PUBLIC KEY", "pkix-public"},
    {"OPENSSH PRIVATE KEY", "openssh-private"},
    {"SSH2 PUBLIC KEY", "ssh2-public"},
    {"PGP PRIVATE KEY BLOCK", "pgp-private"},
    {"PGP PUBLIC KEY BLOCK", "pgp-public"},
    {"CERTIFICATE REQUEST", "csr"},
    {"NEW CERTIFICATE REQUEST", "csr"},
    {"DH PARAMETERS", "dh-params"},
    {"PARAMETERS", "params"},
};

// Parsing only improves the text. When the body does not parse, control falls through to the last
// line, so a PUBLIC KEY block of 88 bytes on a refused curve still gives "PUBLIC KEY (88 B)".
// Sizes are of the decoded bytes, not of the base64 text.
std::string DescribePEM(const std::string& label, std::span<const uint8_t> b) {
  std::string dash = std::string(" ") + kEmDash + " ";
  if (label == "PUBLIC KEY") {
    if (auto d = ParsePKIX(b)) return label + dash + *d;
  } else if (label == "PRIVATE KEY") {
    if (auto d = ParsePKCS8(b)) return label + dash + *d;
  } else if (label == "EC PRIVATE KEY") {
    if (auto c = ParseSEC1Curve(b)) return label + dash + "curve " + *c;
  } else if (label == "RSA PUBLIC KEY") {
    if (auto n = ParseRSAPublic(b)) return Sprintf("%s%sRSA %d-bit", label, dash, *n);
  } else if (label == "RSA PRIVATE KEY") {
    if (auto n = ParseRSAPrivate(b)) return Sprintf("%s%sRSA %d-bit", label, dash, *n);
  } else if (label == "OPENSSH PRIVATE KEY") {
    return Sprintf("%s (%d B payload)", label, b.size());
  } else if (label == "ENCRYPTED PRIVATE KEY") {
    return Sprintf("%s%sPKCS#8 encrypted (%d B)", label, dash, b.size());
  }
  return Sprintf("%s (%d B)", label, b.size());
}

// One line: its text without the line break (and a CR before it), trailing
// blanks and tabs dropped, and where the next line starts.
std::pair<std::string_view, size_t> GetLine(std::string_view d, size_t pos) {
  // For "ab \r\ncd" and pos 0 the break is at 4, the CR at 3 is cut, the blank is trimmed to leave
  // "ab", and the next line starts at 5.
  size_t i = d.find('\n', pos);
  size_t next;
  if (i == std::string_view::npos) {
    i = d.size();
    next = i;
  } else {
    // The next start is fixed before i moves back over the CR. The i > pos test keeps an empty
    // line from looking at a character before its own start.
    next = i + 1;
    if (i > pos && d[i - 1] == '\r') --i;
  }
  std::string_view line = d.substr(pos, i - pos);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, next};
}

// One decoded block. Both offsets are positions in the scanned text, so end minus begin is the
// length reported for the artefact.
struct PemBlock {
  std::string label;
  Bytes bytes;
  size_t begin = 0;  // the opening boundary
  size_t end = 0;    // just past the closing line and its break
};

// Forward searches for one needle from positions that mostly grow: the last
// answer serves every later search that starts at or before it.
class ForwardFind {
 public:
  // Only views are stored, so the text and the needle must outlive this object.
  ForwardFind(std::string_view d, std::string_view needle) : d_(d), needle_(needle) {}
  size_t From(size_t pos) {
    // If From(10) found 500, then From(200) answers 500 without a search, while From(501) searches
    // again. A miss is remembered as well, so many openings without any closing line cost one
    // search in total.
    if (valid_ && pos >= from_ && pos <= at_) return at_;
    if (valid_ && at_ == std::string_view::npos && pos >= from_) return at_;
    from_ = pos;
    at_ = d_.find(needle_, pos);
    valid_ = true;
    return at_;
  }

 private:
  std::string_view d_, needle_;
  bool valid_ = false;
  size_t from_ = 0, at_ = 0;
};

// RFC 1421 allows a few header lines; more than this is not a key block and
// would let one boundary walk the whole input.
constexpr int kMaxPemHeaders = 64;

// Line breaks pass this test and go on to Base64Decode; NextPem drops blanks and tabs before it
// asks.
bool Base64Body(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\r' || c == '\n';
}

// RFC 7468 decoding with RFC 1421 header lines; a block that does not decode
// is skipped and the search goes on after its opening line.
std::optional<PemBlock> NextPem(std::string_view d, size_t from, ForwardFind& ends) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  // The leading newline ties the closing marker to the start of a line.
  static constexpr std::string_view kEnd = "\n-----END ";
  static constexpr std::string_view kDashes = "-----";
  size_t pos = from;
  while (true) {
    size_t begin;
    // An opening right at pos has no newline left in front of it, since pos is the start of the
    // input or just past a consumed line. Later openings are found through their newline.
    if (d.substr(pos).starts_with(kBegin)) {
      begin = pos;
    } else {
      size_t f = d.find("\n-----BEGIN ", pos);
      if (f == std::string_view::npos) return std::nullopt;
      begin = f + 1;
    }
    auto [type_line, rest] = GetLine(d, begin + kBegin.size());
    // Moving pos here makes each later "continue" resume after this opening line, so the loop
    // advances even when the block is rejected.
    pos = rest;
    if (!type_line.ends_with(kDashes)) continue;
    std::string label(type_line.substr(0, type_line.size() - kDashes.size()));
    bool headers = false;
    bool eof = false;
    int nheaders = 0;
    while (true) {
      if (rest >= d.size()) {
        eof = true;
        break;
      }
      auto [line, next] = GetLine(d, rest);
      // Base64 has no colon, so the first line without one ends the headers.
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
      if (++nheaders > kMaxPemHeaders) break;
    }
    if (eof) return std::nullopt;
    if (nheaders > kMaxPemHeaders) continue;
    size_t end_index, trailer_at;
    std::string_view r = d.substr(rest);
    // In an empty block the closing line comes right after the opening one, whose newline is
    // already consumed. The marker is therefore compared without its first character, and the
    // trailer starts 9 characters in, not 10.
    if (!headers && r.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_at = kEnd.size() - 1;
    } else {
      size_t f = ends.From(rest);
      if (f == std::string_view::npos) continue;
      f -= rest;
      end_index = f;
      trailer_at = f + kEnd.size();
    }
    std::string_view trailer = r.substr(trailer_at);
    size_t tlen = label.size() + kDashes.size();
    if (trailer.size() < tlen) continue;
    // The closing label must repeat the opening one exactly and be followed by five dashes.
    if (!trailer.starts_with(label) || trailer.substr(label.size(), kDashes.size()) != kDashes) continue;
    size_t after_trailer = rest + trailer_at + tlen;
    auto [rest_line, line_end] = GetLine(d, after_trailer);
    // Only blanks and tabs may follow the closing dashes on their line.
    if (!rest_line.empty()) continue;
    std::string b64;
    bool clean = true;
    for (char c : r.substr(0, end_index)) {
      if (c == ' ' || c == '\t') continue;
      if (!Base64Body(c)) {
        clean = false;  // the decoder would refuse it: stop here, not at the end
        break;
      }
      b64 += c;
    }
    if (!clean) continue;
    auto bytes = Base64Decode(b64);
    if (!bytes) continue;
    return PemBlock{label, std::move(*bytes), begin, line_end};
  }
}

void ScanPEM(std::string_view d, std::vector<KeyArtefact>& out) {
  size_t pos = 0;
  ForwardFind ends(d, "\n-----END ");
  while (auto b = NextPem(d, pos, ends)) {
    // Continuing after the block keeps its contents from being searched again. This happens for
    // labels missing from kPemKinds too; they are consumed but not reported.
    pos = b->end;
    for (const auto& [label, kind] : kPemKinds) {
      if (b->label == label) {
        out.push_back({kind, "pem", int64_t(b->begin), int64_t(b->end - b->begin), DescribePEM(b->label, b->bytes), ""});
        break;
      }
    }
    if (pos >= d.size()) break;
  }
}

const char* const kSSHTypes[] = {
    "ssh-rsa",
    "ssh-dss",
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

bool B64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

void ScanSSHPublic(std::string_view d, std::vector<KeyArtefact>& out) {
  for (const char* t : kSSHTypes) {
    std::string pat = std::string(t) + " ";
    size_t pos = 0;
    size_t eol_from = 0, eol_at = 0;
    bool eol_valid = false;
    while (true) {
      size_t at = d.find(pat, pos);
      if (at == std::string_view::npos) break;
      // The type must start the input or follow a blank, tab or line break. That also admits lines
      // with options in front of the type.
      if (at > 0) {
        char p = d[at - 1];
        if (p != ' ' && p != '\t' && p != '\n' && p != '\r') {
          pos = at + 1;
          continue;
        }
      }
      // The line's end, shared by the occurrences on one long line.
      size_t from = at + pat.size();
      if (!(eol_valid && from >= eol_from && from <= eol_at)) {
        eol_from = from;
        eol_at = d.find_first_of("\n\r", from);
        if (eol_at == std::string_view::npos) eol_at = d.size();
        eol_valid = true;
      }
      size_t eol = eol_at;
      std::string_view line = d.substr(at, eol - at);
      // At most three parts split at single blanks: type, key text, rest.
      std::vector<std::string_view> parts;
      size_t s = 0;
      // "ssh-rsa AAAA me at home" gives the type, "AAAA" and "me at home". Two blanks after the
      // type give an empty key text, which the length test below refuses.
      while (parts.size() < 2) {
        size_t sp = line.find(' ', s);
        if (sp == std::string_view::npos) break;
        parts.push_back(line.substr(s, sp - s));
        s = sp + 1;
      }
      parts.push_back(line.substr(s));
      // The key text is checked for length and alphabet only; it is not decoded, and the size in
      // the summary counts its base64 characters.
      bool ok = parts.size() >= 2 && parts[1].size() >= 16 &&
                std::all_of(parts[1].begin(), parts[1].end(), B64Char);
      if (!ok) {
        pos = at + 1;
        continue;
      }
      KeyArtefact k{"openssh-public", "ssh", int64_t(at), int64_t(line.size()),
                    Sprintf("%s (%d-byte payload b64)", t, parts[1].size()), ""};
      if (parts.size() == 3 && !parts[2].empty()) k.Note = "comment: " + std::string(parts[2]);
      out.push_back(std::move(k));
      pos = eol;
    }
  }
}

// Copies tmpl for each match and replaces only Offset and Length. The magic must not be empty,
// because the search advances by its size and would otherwise stay in place.
void ScanMagic(std::string_view d, std::string_view magic, const KeyArtefact& tmpl, std::vector<KeyArtefact>& out) {
  size_t pos = 0;
  while (true) {
    size_t at = d.find(magic, pos);
    if (at == std::string_view::npos) break;
    KeyArtefact k = tmpl;
    k.Offset = int64_t(at);
    k.Length = int64_t(magic.size());
    out.push_back(std::move(k));
    pos = at + magic.size();
  }
}

void ScanLooseDER(std::span<const uint8_t> d, std::vector<KeyArtefact>& out) {
  size_t candidates = 0;
  size_t p = 0;
  while (p + 4 < d.size()) {
    // A cheap filter before OpenSSL is called: a SEQUENCE with a two-byte length whose first
    // element is a SEQUENCE or an INTEGER. Structures with a shorter length encoding are not
    // considered.
    if (d[p] != 0x30 || d[p + 1] != 0x82 || (d[p + 4] != 0x30 && d[p + 4] != 0x02)) {
      ++p;
      continue;
    }
    // The length is big-endian and leaves out the 4 header bytes: 30 82 04 A3 gives L = 1187 and
    // an element of 1191 bytes.
    size_t L = size_t(d[p + 2]) << 8 | d[p + 3];
    if (L < 80 || L + 4 > d.size() - p) {
      ++p;
      continue;
    }
    // Bounds the costly parse attempts on input full of lookalike headers. What was found before
    // the limit is kept.
    if (++candidates > 65536) break;
    auto el = d.subspan(p, L + 4);
    std::optional<std::pair<std::string, std::string>> found;
    // A certificate is skipped whole, so the public key inside it does not appear as a loose key.
    if (ParseCertificate(el)) {
      p += L + 4;
      continue;
    }
    if (ParseRSAPrivate(el)) {
      found = {"rsa-private", "RSA private key (PKCS#1 DER)"};
    } else if (ParseRSAPublic(el)) {
      found = {"rsa-public", "RSA public key (PKCS#1 DER)"};
    } else if (auto c = ParseSEC1Curve(el)) {
      found = {"ec-private", "EC private key (SEC1 DER) curve=" + *c};
    } else if (auto k8 = ParsePKCS8(el)) {
      found = {"pkcs8-private", std::string("PKCS#8 private key ") + kEmDash + " " + *k8};
    } else if (auto pk = ParsePKIX(el)) {
      found = {"pkix-public", std::string("PKIX public key ") + kEmDash + " " + *pk};
    }
    if (!found) {
      // A miss advances by a single byte, so a key nested in an unknown structure is still found.
      // A hit skips the element, so an RSA key wrapped in PKCS#8 is listed once.
      ++p;
      continue;
    }
    out.push_back({found->first, "der", int64_t(p), int64_t(L + 4), found->second, ""});
    p += L + 4;
  }
}

}  // namespace

std::vector<KeyArtefact> ScanKeyBytes(std::span<const uint8_t> data) {
  std::string_view d = AsText(data);
  std::vector<KeyArtefact> out;
  ScanPEM(d, out);
  ScanSSHPublic(d, out);
  // The length is given because the magic ends in a zero byte, where a view made from the bare
  // literal would stop.
  ScanMagic(d, std::string_view("openssh-key-v1\0", 15),
            {"openssh-private-magic", "ssh", 0, 0, "OpenSSH v1 private-key magic", "magic only; no envelope length inferred"},
            out);
  ScanMagic(d, std::string_view("\x06\x0a\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01", 11),
            {"pkcs12-oid", "p12", 0, 0, "pkcs-12 OID (1.2.840.113549.1.12.1)",
             "bag-type marker; may indicate a .p12 or .pfx container"},
            out);
  ScanLooseDER(data, out);
  return out;
}

Result<std::vector<KeyArtefact>> ScanKeys(const Document& doc) {
  int64_t size = doc.Size();
  // Checked before the read, so an oversized document is never loaded into memory.
  if (size > kKeysMaxBytes) return Fail("keys.scan: file > 64 MiB; use selection");
  auto data = doc.Range(0, size);
  if (!data) return Fail(data.error());
  return ScanKeyBytes(*data);
}

}  // namespace tq::keelmaw::analysis
