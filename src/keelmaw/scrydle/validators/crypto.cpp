// Key-material and crypto-table validators: AES tables, OpenPGP session keys
// and compressed packets, OpenSSL salted data, PEM blocks, DigestInfo
// prefixes, LUKS headers and the CRC-32/SHA-256/MD5 constant tables.
#include <cstring>
#include <string_view>

#include "core/format.hpp"
#include "keelmaw/scrydle/validators/common.hpp"
#include "keelmaw/scrydle/validators/measure.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

// Multiplies in the AES field by shift and add: p collects a copy of a for each set bit of b,
// while a doubles every round. GfMul(3, 0x63) is 0x63 ^ 0xC6 = 0xA5.
uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    // When the top bit is shifted out, 0x1B folds it back in, which is the reduction by the AES
    // polynomial. The cast drops bit 8, so 0x80 becomes 0x1B.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}

constexpr uint8_t kSbox16[16] = {0x63, 0x7C, 0x77, 0x7B, 0xF2, 0x6B, 0x6F, 0xC5,
                                 0x30, 0x01, 0x67, 0x2B, 0xFE, 0xD7, 0xAB, 0x76};

// Size 0 and low confidence, because a table hit has no length field or checksum to back it up.
SignatureResult Table(int64_t offset, const char* text) { return Find(offset, 0, ConfidenceLow, text); }

}  // namespace

std::vector<Bytes> aesAccelerationTableMagic() {
  std::vector<Bytes> out;
  // Builds two 16-byte patterns: the start of the S-box multiplied by 3 and by 2, the factors used
  // in the forward round.
  for (uint8_t k : {3, 2}) {
    Bytes b;
    for (uint8_t s : kSbox16) b.push_back(GfMul(k, s));
    out.push_back(std::move(b));
  }
  // Adds six 24-byte patterns, the products of one factor with 0, 1, 2 and so on. 2 and 3 belong
  // to MixColumns, the other four to its inverse. Factor 9 starts 00 09 12 1B.
  for (uint8_t k : {2, 3, 9, 11, 13, 14}) {
    Bytes b;
    for (int i = 0; i < 24; ++i) b.push_back(GfMul(k, static_cast<uint8_t>(i)));
    out.push_back(std::move(b));
  }
  return out;
}

// None of these five parsers reads the buffer or can fail, so they rely wholly on the caller
// having matched the pattern at this offset.
Result<SignatureResult> aesSBoxParser(ByteView, int64_t o) { return Table(o, "AES S-Box"); }
Result<SignatureResult> aesForwardTableParser(ByteView, int64_t o) { return Table(o, "AES Forward Table"); }
Result<SignatureResult> aesReverseTableParser(ByteView, int64_t o) { return Table(o, "AES Reverse Table"); }
Result<SignatureResult> aesRconParser(ByteView, int64_t o) { return Table(o, "AES RCON"); }
Result<SignatureResult> aesAccelerationTableParser(ByteView, int64_t o) { return Table(o, "AES Acceleration Table"); }

// ---- OpenPGP session keys -------------------------------------------------------

std::vector<rsaKeyDefinition> rsaKeyDefinitions() {
  struct Row {
    Bytes magic;
    int64_t bits, usage, keyid, check, term;
  };
  // Positions count from the packet's tag byte. The term column is the first byte after the
  // packet: the 1024-bit row has a 2-byte header and a length of 0x8C = 140, so term is 142; the
  // 2048-bit row has 3 + 0x010C = 271. A new row must keep that relation.
  const Row rows[] = {
      {{0x84, 0x8C, 0x03}, 1024, 11, 3, 12, 142},        {{0x85, 0x01, 0x0C, 0x03}, 2048, 12, 4, 13, 271},
      {{0x85, 0x01, 0x8C, 0x03}, 3072, 12, 4, 13, 399},  {{0x85, 0x02, 0x0C, 0x03}, 4096, 12, 4, 13, 527},
      {{0x85, 0x04, 0x0C, 0x03}, 8192, 12, 4, 13, 1039},
  };
  std::vector<rsaKeyDefinition> out;
  for (auto& r : rows) {
    rsaKeyDefinition d;
    d.magic = r.magic;
    d.keySize = r.bits;
    d.usageOffset = r.usage;
    d.keyIDOffset = r.keyid;
    d.terminatorOffset = r.term;
    auto& list = d.validChecks[r.check];
    // The encrypted number's bit length may fall a little short of the key size when its leading
    // bits are zero. The eight values from bits down to bits - 7 are those that still fill the
    // same number of bytes: for 1024 that is 0x0400 down to 0x03F9.
    for (int64_t v = r.bits; v > r.bits - 8; --v)
      list.push_back(Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Bytes> rsaMagic() {
  std::vector<Bytes> out;
  for (auto& d : rsaKeyDefinitions()) out.push_back(d.magic);
  return out;
}

namespace {
struct rsaKeyInfo {
  int64_t bits = 0;
  bool canSign = false, canEncrypt = false;
  uint64_t keyID = 0;
  int64_t dataSize = 0;
};

Result<rsaKeyInfo> rsaKeyParse(ByteView d, const rsaKeyDefinition& def) {
  // The terminator is the furthest byte read in any row, so this one length test covers every read
  // below.
  const int64_t b = def.terminatorOffset + 1;
  if (Len(d) < b) return Fail("insufficient RSA key data");
  // 0xD2 is the tag of the encrypted data packet that must follow directly. It confirms that the
  // length assumed from the magic is right.
  if (U8(d, def.terminatorOffset) != 0xD2) return Fail("invalid RSA terminator byte");
  rsaKeyInfo info;
  info.keyID = Be64(d, def.keyIDOffset);
  // This is the public-key algorithm number: 1 is RSA for both uses, 2 is RSA for encryption.
  // Anything else is refused, including sign-only RSA, which cannot carry a session key.
  switch (U8(d, def.usageOffset)) {
    case 1: info.canSign = info.canEncrypt = true; break;
    case 2: info.canEncrypt = true; break;
    default: return Fail("RSA key cannot sign or encrypt");
  }
  // Each listed position has to hold one of its permitted byte pairs; a single position without a
  // match rejects the key.
  for (auto& [at, values] : def.validChecks) {
    bool ok = false;
    for (auto& v : values)
      if (U8(d, at) == v[0] && U8(d, at + 1) == v[1]) ok = true;
    if (!ok) return Fail("RSA key validation bytes mismatch");
  }
  info.bits = def.keySize;
  info.dataSize = b;
  return info;
}
}  // namespace

Result<SignatureResult> rsaParser(ByteView data, int64_t offset) {
  // An offset equal to the length is let through: rest is then empty and the loop skips every
  // definition as too short.
  if (offset < 0 || offset > Len(data)) return Fail("invalid RSA signature");
  ByteView rest = data.subspan(static_cast<size_t>(offset));
  for (auto& def : rsaKeyDefinitions()) {
    if (Len(rest) < Len(def.magic)) continue;
    if (!std::equal(def.magic.begin(), def.magic.end(), rest.begin())) continue;
    auto info = rsaKeyParse(rest, def);
    // No magic is a prefix of another, so once one has matched and its checks fail, the remaining
    // definitions cannot match and the search can stop.
    if (!info) break;
    return Find(offset, info->dataSize, ConfidenceMedium,
                fmt::format("RSA encrypted session key, {} bits, can sign: {}, can encrypt: {}, key ID: 0X{:018X}",
                            info->bits, info->canSign, info->canEncrypt, info->keyID));
  }
  return Fail("invalid RSA signature");
}

// ---- OpenSSL, GPG compressed data ------------------------------------------------

Result<SignatureResult> opensslParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 16)) return Fail("insufficient OpenSSL data");
  const uint64_t salt = Be64(data, offset + 8);
  // Zero is tested apart from the text check, which gives zeroed data its own message.
  if (salt == 0) return Fail("OpenSSL salt is zero");
  bool text = true;
  for (int i = 0; i < 8; ++i) {
    const uint8_t c = U8(data, offset + 8 + i);
    // Refuses a salt made up wholly of zero bytes and values from 0x0A to 0x7E, which points to
    // text or padding. These are 118 of 256 values, so a random salt is lost about once in 490,
    // and one byte outside the set is enough to pass.
    if (!(c == 0 || (c >= 0x0A && c <= 0x7E))) text = false;
  }
  if (text) return Fail("OpenSSL salt is invalid");
  return Find(offset, 0, offset == 0 ? ConfidenceMedium : ConfidenceLow,
              fmt::format("OpenSSL encryption, salt: 0X{:X}", salt));
}

Result<SignatureResult> gpgSignedParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 4)) return Fail("insufficient GPG data");
  // Algorithm 1 is raw DEFLATE, which has no zlib header to check: a packet
  // whose body does not start like one is still taken when it inflates.
  if ((U8(data, offset + 2) & 0x0F) != 8 && !RawDeflateDecodes(data, offset + 2))
    return Fail("GPG: invalid deflate method in underlying zlib stream");
  return Find(offset, 0, ConfidenceHigh, fmt::format("GPG signed file, compressed data at offset {}", offset));
}

// ---- PEM ------------------------------------------------------------------------

namespace {
const char* const kPublic[] = {"PUBLIC KEY", "RSA PUBLIC KEY", "DSA PUBLIC KEY", "ECDSA PUBLIC KEY"};
const char* const kPrivate[] = {"PRIVATE KEY",         "EC PRIVATE KEY",  "RSA PRIVATE KEY",       "DSA PRIVATE KEY",
                                "OPENSSH PRIVATE KEY", "ANY PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "TSS2 PRIVATE KEY"};

// Answers the 6-bit value of a symbol or -1. '=' gives -1 too, so the decoder has to test for
// padding before it calls this.
int B64(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding; answers the decoded length or the position of
// the first byte that cannot stand where it does.
Result<int64_t> DecodeBase64Len(std::string_view s) {
  int64_t out = 0;
  size_t i = 0;
  while (i < s.size()) {
    int have = 0;
    // Each round reads one group of up to four symbols; q ends after the fourth, at a '=' or at
    // the end of the text. "TWFu" gives 3 bytes, "TWE=" gives 2 and "TQ==" gives 1.
    size_t q = i;
    for (; have < 4 && q < s.size(); ++q, ++have) {
      const uint8_t c = static_cast<uint8_t>(s[q]);
      if (c == '=') break;
      if (B64(c) < 0) return FailNum("illegal base64 data at input byte ", static_cast<int64_t>(q));
    }
    if (have == 4) {
      out += 3;
      i = q;
      continue;
    }
    // The text ran out inside a group: unpadded Base64 is refused.
    if (q >= s.size()) return FailNum("illegal base64 data at input byte ", static_cast<int64_t>(q));
    // Padding: '=' after two or three symbols, then nothing more.
    if (have < 2) return FailNum("illegal base64 data at input byte ", static_cast<int64_t>(q));
    size_t end = q + (have == 2 ? 2 : 1);
    if (end > s.size() || (have == 2 && s[q + 1] != '='))
      return FailNum("illegal base64 data at input byte ", static_cast<int64_t>(std::min(end, s.size())));
    // Padding must close the text, so data after a padded group is an error even if it is valid
    // Base64 by itself.
    if (end != s.size()) return FailNum("illegal base64 data at input byte ", static_cast<int64_t>(end));
    return out + (have == 2 ? 1 : 2);
  }
  return out;
}
}  // namespace

std::pair<int64_t, bool> pemFindEnd(ByteView data, int64_t start) {
  static constexpr char kEnd[] = "-----END ";
  static constexpr uint8_t kNl[] = {'\n'};
  // The length 9 leaves out the literal's terminating NUL, which must not be part of the search.
  const int64_t at = NextOccurrence(data, start, ByteView(reinterpret_cast<const uint8_t*>(kEnd), 9), 0x50454D);
  if (at < 0) return {0, false};
  const int64_t nl = NextOccurrence(data, at, ByteView(kNl, 1), 0x0A);
  // The length is relative to start and takes in the newline of the END line; without a newline
  // the block runs to the end of the data. With start at 100 and the newline at 1799 it is 1700.
  return {(nl < 0 ? Len(data) : nl + 1) - start, true};
}

Result<int64_t> decodePEMData(ByteView block) {
  std::string text;
  int boundaries = 0;
  size_t pos = 0;
  const auto* b = reinterpret_cast<const char*>(block.data());
  // The test admits pos == size, so a block ending in a newline gets one last empty line; memchr
  // then finds nothing and the loop leaves.
  while (pos <= block.size()) {
    const void* nl = std::memchr(b + pos, '\n', block.size() - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) : block.size();
    std::string_view line(b + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line starting with two dashes counts as a boundary: the first is the BEGIN line, the
    // second ends the body. Neither reaches the decoder.
    if (line.size() >= 2 && line[0] == '-' && line[1] == '-') {
      if (++boundaries == 2) break;
    } else {
      // Lines are joined without a separator, so a group of four symbols may span a line break.
      text.append(line);
    }
    if (!nl) break;
    pos = end + 1;
  }
  if (text.empty()) return Fail("no PEM base64 data found");
  auto n = DecodeBase64Len(text);
  if (!n) return Fail("PEM base64 decode failed: " + n.error().Text());
  return *n;
}

Result<SignatureResult> pemParser(ByteView data, int64_t offset) {
  // 26 is the length of the shortest line tested, "-----BEGIN PUBLIC KEY-----". Longer labels are
  // compared on their first 26 bytes, so comparing them needs no more data than this. Adding a
  // shorter label would make the memcmp read past the end of its string.
  if (!Fits(data, offset, 26)) return Fail("insufficient PEM data");
  auto begins = [&](const char* label) {
    const std::string line = std::string("-----BEGIN ") + label + "-----";
    return std::memcmp(data.data() + offset, line.data(), 26) == 0;
  };
  const char* desc = nullptr;
  for (const char* l : kPublic)
    if (!desc && begins(l)) desc = "PEM public key";
  for (const char* l : kPrivate)
    if (!desc && begins(l)) desc = "PEM private key";
  if (!desc && begins("CERTIFICATE")) desc = "PEM certificate";
  if (!desc) return Fail("PEM magic not recognised");
  auto [n, found] = pemFindEnd(data, offset);
  if (!found) return Fail("PEM end delimiter not found");
  // Decoding serves as a check of the body; the decoded length is not used, and the find covers
  // the text as it stands, n bytes.
  auto decoded = decodePEMData(Sub(data, offset, n));
  if (!decoded) return Fail("PEM validation failed: " + decoded.error().Text());
  auto r = Find(offset, n, ConfidenceHigh, desc);
  // When the PEM block is the whole input, extracting it would just yield the same data again.
  r.ExtractionDeclined = offset == 0 && n == Len(data);
  return r;
}

// ---- DigestInfo, LUKS -------------------------------------------------------------

std::map<std::string, Bytes> derHashLookups() {
  return {
      {"MD5", {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
      {"SHA1", {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {"SHA256",
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
      {"SHA384",
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
      {"SHA512",
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
  };
}

std::vector<Bytes> derHashMagic() {
  std::vector<Bytes> out;
  // The map is ordered by name, so the patterns come out in name order, not by length.
  for (auto& [name, prefix] : derHashLookups()) out.push_back(prefix);
  return out;
}

Result<SignatureResult> derHashParser(ByteView data, int64_t offset) {
  for (auto& [name, prefix] : derHashLookups()) {
    // A prefix too long for the remaining data is passed over, while shorter ones are still tried.
    // The find covers the matched prefix and not the digest after it.
    if (!Fits(data, offset, Len(prefix))) continue;
    if (std::equal(prefix.begin(), prefix.end(), data.begin() + offset))
      return Find(offset, Len(prefix), ConfidenceMedium, fmt::format("PKCS DER hash, {}", name));
  }
  return Fail("DER hash validation failed");
}

namespace {
// The caller must have made sure that 32 bytes are readable at p. A field without a NUL is taken
// at its full 32 characters.
std::string Field32(ByteView d, int64_t p) {
  const auto* b = reinterpret_cast<const char*>(d.data() + p);
  const void* z = std::memchr(b, 0, 32);
  return std::string(b, z ? static_cast<size_t>(static_cast<const char*>(z) - b) : 32);
}
}  // namespace

Result<SignatureResult> luksParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 16)) return Fail("insufficient LUKS data");
  const int64_t remaining = Len(data) - offset;
  const int version = Be16(data, offset + 6);
  // This is meaningful in version 2 alone; in version 1 the same bytes hold the start of the
  // cipher name.
  const int64_t header_size = static_cast<int64_t>(Be64(data, offset + 8));
  // 104 is 72 + 32, the end of the hash name. That also covers the cipher fields at 8 and 40, so
  // the Field32 calls need no tests of their own.
  if (remaining < 104) return Fail("LUKS hash function data out of bounds");
  const std::string hash = Field32(data, offset + 72);
  if (hash.empty()) return Fail("LUKS hash function string empty");
  std::string desc;
  if (version == 1) {
    const std::string cipher = Field32(data, offset + 8), mode = Field32(data, offset + 40);
    if (cipher.empty() || mode.empty()) return Fail("LUKS v1 cipher strings empty");
    desc = fmt::format("LUKS header, version: {}, cipher algorithm: {}, cipher mode: {}, hash fn: {}", 1, cipher, mode,
                       hash);
  } else if (version == 2) {
    // A size with its top bit set turns negative in the cast and fails the lower bound.
    if (!(header_size > 4032 && header_size < remaining)) return Fail("LUKS v2 header size invalid");
    desc = fmt::format("LUKS header, version: {}, header size: {} bytes, hash fn: {}", 2, header_size, hash);
  } else {
    return FailNum("unsupported LUKS version: ", version);
  }
  return Find(offset, 0, ConfidenceMedium, std::move(desc));
}

// ---- constant tables ---------------------------------------------------------------

namespace {
SignatureResult ConstTable(ByteView data, int64_t offset, const char* text, const uint8_t (&big)[16]) {
  // The bytes are compared with the big-endian form alone; anything else is called little-endian
  // without a check, so the caller must have matched one of the two forms.
  const bool isBig = Fits(data, offset, 16) && std::memcmp(data.data() + offset, big, 16) == 0;
  return Find(offset, 16, ConfidenceLow, fmt::format("{}, {} endian", text, isBig ? "big" : "little"));
}
constexpr uint8_t kCrcBig[16] = {0, 0, 0, 0, 0x77, 0x07, 0x30, 0x96, 0xEE, 0x0E, 0x61, 0x2C, 0x99, 0x09, 0x51, 0xBA};
// The words are laid out most significant byte first: the first constant, 0x428A2F98, is 42 8A 2F
// 98 here and would be 98 2F 8A 42 in a little-endian table.
constexpr uint8_t kShaBig[16] = {0x42, 0x8A, 0x2F, 0x98, 0x71, 0x37, 0x44, 0x91,
                                 0xB5, 0xC0, 0xFB, 0xCF, 0xE9, 0xB5, 0xDB, 0xA5};
constexpr uint8_t kMd5Big[16] = {0xD7, 0x6A, 0xA4, 0x78, 0xE8, 0xC7, 0xB7, 0x56,
                                 0x24, 0x20, 0x70, 0xDB, 0xC1, 0xBD, 0xCE, 0xEE};
}  // namespace

Result<SignatureResult> crc32Parser(ByteView d, int64_t o) { return ConstTable(d, o, "CRC32 polynomial table", kCrcBig); }
Result<SignatureResult> sha256Parser(ByteView d, int64_t o) { return ConstTable(d, o, "SHA256 hash constants", kShaBig); }
Result<SignatureResult> md5Parser(ByteView d, int64_t o) { return ConstTable(d, o, "MD5 hash constants", kMd5Big); }

}  // namespace tq::keelmaw::scrydle::validators
