// ASN.1: a generic tree of BER/DER tag-length-value elements, with one PEM
// block unwrapped first when the range holds one. Nesting is bounded so no
// input can exhaust the stack.
#include <algorithm>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Top-level elements are depth 0, so a constructed element at depth 127 still has its children
// read, while one at depth 128 is listed with a note and no children.
constexpr int kMaxASN1Depth = 128;

const std::pair<std::string_view, std::string_view> kOIDNames[] = {
    {"1.2.840.113549.1.1.1", " rsaEncryption"},
    {"1.2.840.113549.1.1.11", " sha256WithRSAEncryption"},
    {"1.2.840.113549.1.1.5", " sha1WithRSAEncryption"},
    {"1.2.840.113549.1.1.13", " sha512WithRSAEncryption"},
    {"1.2.840.10045.2.1", " ecPublicKey"},
    {"1.2.840.10045.4.3.2", " ecdsaWithSHA256"},
    {"1.3.101.112", " Ed25519"},
    {"2.5.4.3", " commonName"},
    {"2.5.4.6", " countryName"},
    {"2.5.4.7", " localityName"},
    {"2.5.4.8", " stateOrProvinceName"},
    {"2.5.4.10", " organizationName"},
    {"2.5.4.11", " organizationalUnitName"},
    {"2.5.4.5", " serialNumber"},
    {"1.2.840.113549.1.9.1", " emailAddress"},
    {"2.5.29.14", " subjectKeyIdentifier"},
    {"2.5.29.15", " keyUsage"},
    {"2.5.29.17", " subjectAltName"},
    {"2.5.29.19", " basicConstraints"},
    {"2.5.29.31", " cRLDistributionPoints"},
    {"2.5.29.32", " certificatePolicies"},
    {"2.5.29.35", " authorityKeyIdentifier"},
    {"2.5.29.37", " extKeyUsage"},
    {"1.3.6.1.5.5.7.3.1", " serverAuth"},
    {"1.3.6.1.5.5.7.3.2", " clientAuth"},
    {"1.3.6.1.5.5.7.1.1", " authorityInfoAccess"},
};

// An empty span counts as printable, so renderPrimitive tests for emptiness itself. Bytes from
// 0x7F up fail, which sends non-ASCII text to the hex form wherever this check decides.
bool Printable(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); });
}

std::string Quoted(std::span<const uint8_t> b) { return Quote(AsText(b)); }

}  // namespace

namespace detail {

// The match is on the exact dotted text, so the caller must pass the form parseOID returns. An
// unknown identifier gives an empty string, not an error.
std::string oidName(std::string_view dotted) {
  for (auto [o, n] : kOIDNames)
    if (o == dotted) return std::string(n);
  return {};
}

// Reads one element from the front of b and ignores what follows it. The content is a view into b,
// so b must outlive the result. On success total is at least 2, which is what lets the callers'
// loops advance by it. For 30 03 02 01 05 the result is a constructed tag 16, header 2, three
// content bytes and total 5.
Result<TLV> readTLV(std::span<const uint8_t> b) {
  if (b.size() < 2) return Fail("short TLV");
  TLV t;
  t.cls = b[0] >> 6;
  t.constructed = (b[0] & 0x20) != 0;
  t.tag = b[0] & 0x1F;
  size_t i = 1;
  // Low five bits all set mean the tag number follows in groups of seven bits, the high bit
  // marking that more follow: 1F 81 01 gives (1 << 7) | 1 = 129. If the bytes run out here, the
  // length check below reports it.
  if (t.tag == 31) {
    t.tag = 0;
    while (i < b.size()) {
      const uint8_t c = b[i++];
      t.tag = (t.tag << 7) | (c & 0x7F);  // wraps on absurd tags; the number is only shown
      if (!(c & 0x80)) break;
    }
  }
  if (i >= b.size()) return Fail("truncated length");
  const uint8_t l0 = b[i++];
  uint64_t len = 0;
  if (l0 < 0x80) {
    len = l0;
  } else {
    const size_t n = l0 & 0x7F;
    // A count of zero is BER's indefinite length, which is refused here, and more than eight bytes
    // would not fit in len. The subtraction cannot wrap because i is at most b.size() by now.
    if (n == 0 || n > 8 || b.size() - i < n) return Fail("bad length");
    // The length is big-endian: 82 01 2C gives n = 2 and len = 300.
    for (size_t k = 0; k < n; ++k) len = (len << 8) | b[i + k];
    i += n;
  }
  t.header = i;
  // The length is compared with the bytes left, not added to i first, so a huge value cannot
  // overflow the test.
  if (len > uint64_t(INT64_MAX) || len > b.size() - i) return Fail("length exceeds buffer");
  t.content = b.subspan(i, size_t(len));
  t.total = i + size_t(len);
  return t;
}

// Class 0 falls through to the universal names. asn1Node relies on the "tag " prefix of the
// default case to tell an unnamed universal type from a named one, so the two must change
// together.
std::string asn1TagName(int cls, uint64_t tag) {
  if (cls == 1) return Sprintf("APP %d", tag);
  if (cls == 2) return Sprintf("[%d]", tag);
  if (cls == 3) return Sprintf("PRIV %d", tag);
  switch (tag) {
    case 1: return "BOOLEAN";
    case 2: return "INTEGER";
    case 3: return "BIT STRING";
    case 4: return "OCTET STRING";
    case 5: return "NULL";
    case 6: return "OBJECT IDENTIFIER";
    case 10: return "ENUMERATED";
    case 12: return "UTF8String";
    case 16: return "SEQUENCE";
    case 17: return "SET";
    case 19: return "PrintableString";
    case 20: return "T61String";
    case 22: return "IA5String";
    case 23: return "UTCTime";
    case 24: return "GeneralizedTime";
    default: return Sprintf("tag %d", tag);
  }
}

// Up to eight bytes are read as a signed big-endian number; longer content is shown as its raw
// bytes in hex with no sign applied. FF 7F gives -129.
std::string bigIntString(std::span<const uint8_t> b) {
  if (b.empty()) return "0";
  if (b.size() > 8) return "0x" + HexEncode(b);
  // Going through int8_t extends the sign of the first byte. The later shifts are done unsigned so
  // that no negative value is shifted.
  int64_t v = int8_t(b[0]);
  for (size_t i = 1; i < b.size(); ++i) v = int64_t(uint64_t(v) << 8 | b[i]);
  return Sprintf("%d", v);
}

// The lenient reading parseOID falls back on. It has no limit on an arc, accepts padded arcs, and
// leaves out a last arc whose final byte still has its high bit set. For 2A 80 01, which parseOID
// refuses for its padding, it gives "1.2.1".
std::string manualOID(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  std::string out = Sprintf("%d.%d", b[0] / 40, b[0] % 40);
  uint64_t v = 0;
  for (size_t i = 1; i < b.size(); ++i) {
    v = (v << 7) | (b[i] & 0x7F);
    if (!(b[i] & 0x80)) {
      out += Sprintf(".%d", v);
      v = 0;
    }
  }
  return out;
}

std::string parseOID(std::span<const uint8_t> content) {
  // A DER object identifier of the content behind a one-byte length (its
  // low eight bits): content of 128 bytes or more therefore never decodes.
  const size_t n = content.size() & 0xFF;
  std::span<const uint8_t> b = content.first(std::min(n, content.size()));
  // This test settles long content: with ok false the loop below is skipped and the whole content
  // goes to manualOID.
  bool ok = !content.empty() && content.size() < 128;
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (ok && i < b.size()) {
    if (b[i] == 0x80) {
      ok = false;  // not minimally encoded
      break;
    }
    uint64_t v = 0;
    bool done = false;
    while (i < b.size()) {
      v = (v << 7) | (b[i] & 0x7F);
      // An arc above 2^31 - 1 leaves the inner loop with done still false, the same state as
      // running out of bytes within an arc. Both send the whole identifier to the fallback.
      if (v > 2147483647) break;
      if (!(b[i++] & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) {
      ok = false;
      break;
    }
    // The first number packs two arcs as 40 * first + second. Under roots 0 and 1 the second arc
    // is below 40, so 80 and above belongs to root 2: 42 becomes 1.2 and 85 becomes 2.5.
    if (arcs.empty()) {
      if (v < 80) {
        arcs.push_back(v / 40);
        arcs.push_back(v % 40);
      } else {
        arcs.push_back(2);
        arcs.push_back(v - 80);
      }
    } else {
      arcs.push_back(v);
    }
  }
  // The fallback starts again from the full content, so arcs collected before the failure are
  // discarded.
  if (!ok) return manualOID(content);
  std::string out;
  for (size_t k = 0; k < arcs.size(); ++k) out += (k ? "." : "") + Sprintf("%d", arcs[k]);
  return out;
}

// Turns the content of a non-constructed element into display text. Cases that break out, and tags
// with no case, share the generic ending: quoted text if printable, otherwise hex.
std::string renderPrimitive(uint64_t tag, std::span<const uint8_t> c) {
  switch (tag) {
    case 1:
      // A BOOLEAN that is not exactly one byte long takes the generic ending instead of being read
      // as true or false.
      if (c.size() == 1) return c[0] ? "true" : "false";
      break;
    case 2: return Sprintf("%s (%d bytes)", bigIntString(c), c.size());
    case 3:
      if (c.empty()) return "empty";
      // The first content byte counts the unused bits at the end of the last byte and is not part
      // of the string: 06 40 shows as unused=6 bits=40.
      return Sprintf("unused=%d bits=%s", c[0], HexEncode(c.subspan(1)));
    case 4:
      if (!c.empty() && Printable(c)) return Sprintf("%s (%d bytes)", Quoted(c), c.size());
      return Sprintf("%s (%d bytes)", HexEncode(c), c.size());
    case 5: return "null";
    case 6: {
      std::string dotted = parseOID(c);
      return dotted + oidName(dotted);
    }
    case 12:
    case 19:
    case 20:
    case 22: return Quoted(c);
    case 23:
    case 24: return Quoted(c) + " (time)";
    default: break;
  }
  // This must come before the Printable test, which accepts an empty span and would give a pair of
  // quotes.
  if (c.empty()) return {};
  if (Printable(c)) return Quoted(c);
  if (c.size() <= 32) return HexEncode(c);
  // The escaped bytes are a UTF-8 ellipsis. Content of 40 bytes shows its first 32 in hex and then
  // "(40 bytes)", so the display stays bounded.
  return Sprintf("%s\xE2\x80\xA6 (%d bytes)", HexEncode(c.first(32)), c.size());
}

// Builds the node for one element already read by readTLV and recurses into constructed ones. The
// offset is that of the element's first header byte, and the node's length covers header and
// content.
Field asn1Node(Ctx& ctx, const TLV& t, int64_t offset, int depth) {
  std::string name = asn1TagName(t.cls, t.tag);
  std::string type = "tag";
  // The type has to be worked out before name is moved into the node below. Other classes and
  // unnamed universal tags keep the plain type "tag".
  if (t.cls == 0 && !name.starts_with("tag ")) type = ToLower(name);
  Field node = ctx.Node(std::move(name), std::move(type), offset, int64_t(t.total), "");
  if (!t.constructed) {
    node.Value = renderPrimitive(t.tag, t.content);
    return node;
  }
  if (depth >= kMaxASN1Depth) {
    node.Note = Sprintf("nesting deeper than %d levels not shown", kMaxASN1Depth);
    return node;
  }
  size_t pos = 0;
  while (pos < t.content.size() && !ctx.Full()) {
    auto e = readTLV(t.content.subspan(pos));
    // A malformed child ends the walk without an error, and the children read before it stay in
    // the tree.
    if (!e) break;
    // A child's position counts from the parent's first byte: with the parent at 100, a two-byte
    // header and pos 3, the child starts at 105.
    node.Children.push_back(asn1Node(ctx, *e, offset + int64_t(t.header + pos), depth + 1));
    pos += e->total;
  }
  return node;
}

// Reads elements one after another until the bytes end, one fails, or the context is full. A
// single element is returned as the root itself; two or more are returned under the wrapping
// container.
ParseResult decodeASN1(Ctx& ctx, std::span<const uint8_t> b, int64_t base) {
  Field wrap = ctx.Node("ASN.1", "container", base, int64_t(b.size()), "");
  size_t pos = 0;
  while (pos < b.size() && !ctx.Full()) {
    auto e = readTLV(b.subspan(pos));
    if (!e) {
      // Only a failure on the very first element is reported. Later on, the bytes are taken as
      // trailing data and the elements found so far are kept.
      if (pos == 0) return NoTree(std::move(e.error()));
      break;
    }
    wrap.Children.push_back(asn1Node(ctx, *e, base + int64_t(pos), 0));
    pos += e->total;
  }
  if (wrap.Children.empty()) return NoTree(Error("asn1: no TLV decoded"));
  if (wrap.Children.size() == 1) return Tree(std::move(wrap.Children[0]));
  return Tree(std::move(wrap));
}

// Finds needle at or after x, reusing the last answer when it still holds. With a search from 10
// that found 50, a query at 30 returns 50 without scanning and one at 60 searches again. A query
// before the remembered start must search again too, since an earlier match could lie there. Each
// needle needs its own Mark.
size_t PEMReader::After(Mark& m, std::string_view needle, size_t x) const {
  if (m.valid && x >= m.query && (m.at == std::string_view::npos || m.at >= x)) return m.at;
  m = Mark{true, x, all_.find(needle, x)};
  return m.at;
}

// Returns the first block at or after from that decodes, passing over those that fail. The
// position from is taken as the start of a line, so it should be 0 or the end of an earlier block.
// The marks keep their state between calls, which makes walking a document forwards cheap.
std::optional<PEMBlock> PEMReader::Next(size_t from) {
  const std::string_view all = all_;
  auto getLine = [&](size_t at, size_t& next) {
    size_t e = all.find('\n', at);
    size_t end = e == std::string_view::npos ? all.size() : e;
    next = e == std::string_view::npos ? all.size() : e + 1;
    std::string_view line = all.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
  };
  size_t search = from;
  while (search < all.size()) {
    size_t begin;
    // An opening line right at search has no newline within the searched part, so it is tested
    // apart from the general search, which looks for a newline and then skips it.
    if (all.substr(search).starts_with("-----BEGIN ")) {
      begin = search;
    } else {
      size_t f = After(begin_, "\n-----BEGIN ", search);
      if (f == std::string_view::npos) return std::nullopt;
      begin = f + 1;
    }
    size_t rest;
    std::string_view typeLine = getLine(begin, rest);
    search = rest;  // a block that fails is skipped from after its opening line
    // The prefix is 11 characters and the closing dashes 5, so 16 is the shortest line with room
    // for both, and the label length below cannot wrap. The 27-character CERTIFICATE line leaves a
    // label of 11.
    if (!typeLine.ends_with("-----") || typeLine.size() < 16) continue;
    const std::string label(typeLine.substr(11, typeLine.size() - 16));
    bool headers = false;
    for (;;) {
      if (rest >= all.size()) break;
      size_t next;
      std::string_view line = getLine(rest, next);
      // The next block's opening line is never a header: stopping there keeps
      // every line in at most one block's header walk.
      if (line.find(':') == std::string_view::npos || line.starts_with("-----BEGIN ")) break;
      headers = true;
      rest = next;
    }
    if (rest >= all.size()) continue;
    size_t endIndex, trailer;
    // An empty body puts the closing line right at rest, past the newline the general search
    // needs. The trailer skips 9 characters here and 10 below, where the newline is counted too.
    if (!headers && all.substr(rest).starts_with("-----END ")) {
      endIndex = rest;
      trailer = rest + 9;
    } else {
      size_t f = After(end_, "\n-----END ", rest);
      if (f == std::string_view::npos) continue;
      endIndex = f;
      trailer = f + 10;
    }
    const std::string want = label + "-----";
    // The closing label must equal the opening one. On a mismatch the search resumes after the
    // opening line, so a block nested in the failed one can still be found.
    if (all.substr(trailer, want.size()) != want) continue;
    size_t after;
    // Only spaces, tabs or carriage returns may follow the closing dashes on their line. The call
    // also sets after, which becomes the block's end.
    if (!getLine(trailer + want.size(), after).empty()) continue;
    // Base64 has no '-': a body holding one (another block's lines) cannot
    // decode, and is refused without being copied.
    if (After(dash_, "-", rest) < endIndex) continue;
    std::string body;
    for (char c : all.substr(rest, endIndex - rest))
      if (c != ' ' && c != '\t') body.push_back(c);
    auto der = Base64Decode(body);
    if (!der) continue;
    return PEMBlock{label, std::move(*der), begin, after};
  }
  return std::nullopt;
}

// Suits a single lookup, since the reader and its remembered searches are dropped on return. To
// walk many blocks, keep one PEMReader as ParseCerts does.
std::optional<PEMBlock> DecodePEM(std::span<const uint8_t> data, size_t from) { return PEMReader(data).Next(from); }

}  // namespace detail

ParseResult ParseASN1(const Document& doc, int64_t start, int64_t length) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  // A negative length, or one that runs past the end, means the rest of the document. A start at
  // or beyond the end then gives zero or less and is refused below.
  if (length < 0 || SatAdd(start, length) > size) length = size - start;
  if (length <= 0) return NoTree(Error("asn1: empty range"));
  auto bv = ctx.r.Range(start, length);
  if (!bv) return NoTree(std::move(bv.error()));
  const Bytes& b = *bv;
  // The first block that decodes is used wherever it lies in the range, and everything around it
  // is left out of the tree. With none, the range is read as raw elements.
  if (auto pem = DecodePEM(b, 0)) {
    Field root = ctx.Node("PEM " + pem->label, "container", start, length, "");
    ParseResult inner = decodeASN1(ctx, pem->der, start);
    // Once a block has been unwrapped, a failure inside it becomes a note on the PEM node, so the
    // label is still shown.
    if (inner.Root && !inner.Err) {
      root.Children.push_back(std::move(*inner.Root));
    } else {
      root.Note = "pem decoded but asn1 failed: " + (inner.Err ? inner.Err->Text() : std::string());
    }
    return Finish(ctx, Tree(std::move(root)));
  }
  return Finish(ctx, decodeASN1(ctx, b, start));
}

}  // namespace tq::keelmaw::parsers
