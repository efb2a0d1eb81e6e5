// Archive validators: gzip, ZIP (and its Dahua variant), tar, 7-Zip, RAR,
// Cabinet, Debian packages, CPIO, ARJ and ISO 9660.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/format.hpp"
#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/validators/common.hpp"
#include "keelmaw/scrydle/validators/measure.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

// Validates archive candidates: a parser gets the data and the offset where a magic was found,
// checks header fields, and answers with start, size, confidence and description, or with a
// failure. Tar and ISO 9660 report a start before the match, because their magic lies inside the
// header. Sizes come from header fields, from an end marker, or from walking the entries one after
// another. The ZIP, tar and CPIO walks keep their results in the ScanContext of the data, so
// overlapping candidates do not walk the same chain again; without a context they work the same,
// only slower.
const char* GzipOS(int id) {
  switch (id) {
    case 0: return "FAT filesystem (MS-DOS, OS/2, NT/Win32";
    case 1: return "Amiga";
    case 2: return "VMS (or OpenVMS)";
    case 3: return "Unix";
    case 4: return "VM/CMS";
    case 5: return "Atari TOS";
    case 6: return "HPFS filesystem (OS/2, NT)";
    case 7: return "Macintosh";
    case 8: return "Z-System";
    case 9: return "CP/M";
    case 10: return "TOPS-20";
    case 11: return "NTFS filesystem (NT)";
    case 12: return "QDOS";
    case 13: return "Acorn RISCOS";
    case 255: return "unknown";
    default: return nullptr;
  }
}

// Zero-terminated text from pos; runs to the end of data without a zero.
std::string_view CString(ByteView d, int64_t pos, int64_t* len = nullptr) {
  // Must come first: past the end, the length given to memchr would be negative and turn into a
  // huge unsigned count.
  if (pos >= Len(d)) {
    if (len) *len = 0;
    return {};
  }
  const auto* start = d.data() + pos;
  const void* z = std::memchr(start, 0, static_cast<size_t>(Len(d) - pos));
  // The length leaves out the zero. The returned view points into the data and lives no longer
  // than it does.
  size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - start) : static_cast<size_t>(Len(d) - pos);
  if (len) *len = static_cast<int64_t>(n);
  return {reinterpret_cast<const char*>(start), n};
}

}  // namespace
// ---- gzip ---------------------------------------------------------------------

Result<SignatureResult> gzipParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("gzip: offset out of bounds");
  if (!Fits(data, offset, 10)) return Fail("gzip: failed to parse header");
  const int64_t remaining = Len(data) - offset;
  const int flags = U8(data, offset + 3);
  const int method = U8(data, offset + 2);
  const uint32_t timestamp = Le32(data, offset + 4);
  const int osid = U8(data, offset + 9);
  if (flags & 0xE0) return Fail("gzip: reserved flags set");
  if (method != 8) return FailNum("gzip: invalid compression method ", method);
  const char* os = GzipOS(osid);
  // GzipOS knows 0 to 13 and 255. Any other value fails the candidate, which weeds out chance
  // matches of the three magic bytes.
  if (os == nullptr) return FailNum("gzip: unknown OS ID ", osid);
  int64_t w = 10;
  std::string_view name;
  if (flags & 0x04) {
    if (remaining < w + 4) return Fail("gzip: not enough data for extra header");
    w += 4 + Le16(data, offset + w + 2);
  }
  // The optional fields have no index; each starts where the one before it ends, so these blocks
  // must stay in this order. A name "a.txt" right after the fixed header moves w from 10 to 10 + 5
  // + 1 = 16.
  if (flags & 0x08) {
    if (w >= remaining) return Fail("gzip: not enough data for original name");
    int64_t n = 0;
    name = CString(data, offset + w, &n);
    w += n + 1;
  }
  if (flags & 0x10) {
    if (w >= remaining) return Fail("gzip: not enough data for comment");
    int64_t n = 0;
    CString(data, offset + w, &n);
    w += n + 1;
  }
  // The two-byte header checksum is stepped over without being compared.
  if (flags & 0x02) w += 2;
  // Also catches a name or comment with no closing zero: its length then runs to the end of the
  // data, and the added 1 puts w past `remaining`.
  if (w > remaining) return Fail("gzip: data shorter than header");
  std::string frag;
  if (!name.empty()) frag = fmt::format(" original file name: \"{}\",", Clip(name));
  auto r = Find(offset, 0, ConfidenceMedium,
                fmt::format("gzip compressed data,{} operating system: {}, timestamp: {}", frag, os,
                            EpochToString(timestamp)));
  // The size stays 0 if the stream cannot be measured; the candidate is reported all the same.
  if (auto size = MeasureStream(Codec::Gzip, data, offset)) r.Size = *size;
  return r;
}

// ---- ZIP ----------------------------------------------------------------------

namespace {

bool ZipMethodOK(int m) {
  switch (m) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 8: case 9: case 10: case 12: case 14:
    case 18: case 19: case 20: case 93: case 94: case 95: case 96: case 97: case 98: case 99:
      return true;
    default:
      return false;
  }
}

// The four-byte signature plus two zero 16-bit disk numbers, so the closing record of a multi-disk
// archive does not match.
constexpr uint8_t kEocd[8] = {'P', 'K', 5, 6, 0, 0, 0, 0};

// The fixed part of the record is 22 bytes. The entry count for this disk at 8 must equal the
// total at 10, and an empty archive's record is passed over.
bool EocdAccepted(ByteView d, int64_t q) {
  if (!Fits(d, q, 22)) return false;
  uint16_t disk = Le16(d, q + 8), total = Le16(d, q + 10);
  return disk == total && total > 0;
}

// First accepted end-of-central-directory record at or after m, or -1.
int64_t NextEocd(ByteView d, int64_t m) {
  return NextCached(d, m, 0x7A1, [&](int64_t p) -> int64_t {
    for (;;) {
      int64_t q = NextOccurrence(d, p, ByteView(kEocd, 8), 0x7A2);
      if (q < 0) return -1;
      if (EocdAccepted(d, q)) return q;
      // A rejected hit is only a stray byte run, so the search goes on one byte later and not at
      // the end of the data.
      p = q + 1;
    }
  });
}

// Needs 30 readable bytes at p, which both callers check first. A zero compressed size falls back
// to the uncompressed one. With a 5-byte name, no extra field and 100 bytes of data the result is
// 30 + 5 + 0 + 100 = 135. It is never below 30, so a walk always moves forward.
int64_t ZipEntryLength(ByteView d, int64_t p) {
  int64_t data_len = Le32(d, p + 18);
  if (data_len == 0) data_len = Le32(d, p + 22);
  return 30 + int64_t(Le16(d, p + 26)) + int64_t(Le16(d, p + 28)) + data_len;
}

// The length test comes first because the reads after it, here and in ZipEntryLength, depend on
// it. parseZipLike applies the same flag mask and method list to the candidate itself.
bool ZipHeaderOK(ByteView d, int64_t p) {
  if (!Fits(d, p, 30)) return false;
  return (Le16(d, p + 6) & 0xD780) == 0 && ZipMethodOK(Le16(d, p + 8));
}

// Walks the local headers from `next`; answers where the walk stops. Walks of
// one scan share their results, so a chain is walked once however many of its
// headers are candidates.
int64_t ZipWalk(ByteView d, int64_t next) {
  ScanContext* ctx = ScanContext::For(d);
  auto* memo = ctx ? &ctx->Walks(WalkKind::ZipLocal) : nullptr;
  std::vector<int64_t> visited;
  int64_t final_pos = next, next_count = 0;
  while (next < Len(d)) {
    if (memo) {
      // An earlier walk passed through this header, and from here on the chain is the same, so its
      // end is taken over.
      auto it = memo->find(next);
      if (it != memo->end()) {
        final_pos = it->second.end;
        break;
      }
      // One position in 16 is remembered, starting with the first. That keeps the memo small,
      // while a later walk along the same chain meets a remembered header after at most 15 more
      // steps.
      if (next_count++ % 16 == 0) visited.push_back(next);
    }
    if (!ZipHeaderOK(d, next)) {
      final_pos = next;
      break;
    }
    next += ZipEntryLength(d, next);
    final_pos = next;
  }
  // More than one remembered position means at least 17 were visited; shorter walks are cheap
  // enough to repeat. The end is filled in only now, because it was unknown during the walk.
  if (memo && visited.size() > 1)
    for (int64_t p : visited) (*memo)[p] = WalkEnd{final_pos, 0};
  return final_pos;
}

Result<SignatureResult> parseZipLike(ByteView data, int64_t offset, const std::string& text) {
  if (offset < 0 || offset >= Len(data)) return Fail("zip: offset out of bounds");
  if (!Fits(data, offset, 30)) return Fail("zip: failed to parse local file header");
  const int version = Le16(data, offset + 4);
  if (Le16(data, offset + 6) & 0xD780) return Fail("zip: unused flags set");
  const int method = Le16(data, offset + 8);
  if (!ZipMethodOK(method)) return FailNum("zip: unsupported compression method ", method);
  // The version is stored as ten times the major number plus the minor: 20 becomes 2.0 and 45
  // becomes 4.5.
  const int major = version / 10, minor = version % 10;
  // The closing record is preferred because it gives both the file count and the end of the
  // archive. The entries are walked only if there is none after the candidate.
  int64_t q = NextEocd(data, offset);
  if (q >= 0) {
    // The record's comment belongs to the archive. For a candidate at 100, a record at 1000 and a
    // 10-byte comment the size is 900 + 22 + 10 = 932.
    int64_t size = (q - offset) + 22 + Le16(data, q + 20);
    return Find(offset, size, ConfidenceHigh,
                fmt::format("{}, version: {}.{}, file count: {}, total size: {} bytes", text, major, minor,
                            Le16(data, q + 10), size));
  }
  // Starts behind the first entry, whose header has been checked above.
  int64_t end = ZipWalk(data, offset + ZipEntryLength(data, offset));
  int64_t size = end - offset;
  return Find(offset, size, ConfidenceHigh,
              fmt::format("{}, version: {}.{}, missing end-of-central-directory header, total size: {} bytes", text,
                          major, minor, size));
}

}  // namespace

Result<SignatureResult> zipParser(ByteView data, int64_t offset) { return parseZipLike(data, offset, "ZIP archive"); }

Result<SignatureResult> dahuaZipParser(ByteView data, int64_t offset) {
  auto r = parseZipLike(data, offset, "ZIP archive");
  if (!r) return Fail("dahua_zip: " + r.error().Text());
  auto pos = r->Description.find("ZIP archive");
  // 11 is the length of "ZIP archive". The text passed to parseZipLike and the one searched for
  // must stay the same, or the description keeps the plain name.
  if (pos != std::string::npos) r->Description.replace(pos, 11, "Dahua ZIP archive");
  return r;
}

// ---- tar ----------------------------------------------------------------------

namespace {

// Octal-ish number of at most `max` characters: every digit 0-9 counts, the
// first other character ends it.
int64_t TarNumber(ByteView d, int64_t p, int max) {
  int64_t v = 0;
  for (int i = 0; i < max; ++i) {
    uint8_t c = U8(d, p + i);
    if (c < '0' || c > '9') break;
    v = v * 8 + (c - '0');
  }
  return v;
}

bool TarChecksumOK(ByteView d, int64_t p) {
  // Needs a full 512-byte block at p, as the loop in tarballParser makes sure. An all-zero block,
  // which ends an archive, reads as 0 and is turned down by the range test.
  const int64_t stored = TarNumber(d, p + 148, 8);
  // The computed sum lies in 256 .. 504*255+256; anything else cannot match.
  if (stored < 256 || stored > 504 * 255 + 256) return false;
  // The checksum is defined as if its own eight bytes were spaces, 8 * 32 = 256. The two loops
  // therefore skip bytes 148 to 155.
  int64_t sum = 256;
  const uint8_t* h = d.data() + p;
  for (int i = 0; i < 148; ++i) sum += h[i];
  for (int i = 156; i < 512; ++i) sum += h[i];
  return sum == stored;
}

}  // namespace

Result<int64_t> tarballEntrySize(ByteView header) {
  if (header.size() < 512 || std::memcmp(header.data() + 257, "ustar", 5) != 0)
    return Fail("tarball: invalid entry magic");
  int64_t size = TarNumber(header, 124, 11);
  // Rounds the file data up to whole 512-byte blocks and adds one for the header. A size field of
  // 00000001750 is 1000 in decimal, so two data blocks and a header give 1536. The result is at
  // least 512, so the walk cannot stand still.
  return ((size + 511) / 512 + 1) * 512;
}

Result<SignatureResult> tarballParser(ByteView data, int64_t offset) {
  // The magic lies 257 bytes into the header. A match nearer to the beginning than that gives a
  // negative start and is refused.
  const int64_t start = offset - 257;
  if (start < 0 || start >= Len(data)) return Fail("tarball: invalid start offset");
  ScanContext* ctx = ScanContext::For(data);
  auto* memo = ctx ? &ctx->Walks(WalkKind::Tar) : nullptr;
  std::vector<std::pair<int64_t, int64_t>> visited;  // position, count before it
  int64_t count = 0, pos = start, iteration = 0;
  while (pos < Len(data) && Fits(data, pos, 512)) {
    if (memo) {
      auto it = memo->find(pos);
      if (it != memo->end()) {
        // The memo holds the number of entries from this header on, so it is added to those
        // counted so far.
        count += it->second.count;
        pos = it->second.end;
        break;
      }
      // Saves the count before this header, so that the entries from here to the end can be worked
      // out once the walk is over.
      if (iteration++ % 16 == 0) visited.emplace_back(pos, count);
    }
    if (!TarChecksumOK(data, pos)) break;
    count += 1;
    auto len = tarballEntrySize(Sub(data, pos, 512));
    if (!len) break;
    pos += *len;
  }
  // A walk that ended at its first header proved nothing worth keeping.
  if (memo && count > 1)
    for (auto& [p, before] : visited) (*memo)[p] = WalkEnd{pos, count - before};
  // Zero blocks after the last entry stop the walk and are not part of the size. If already the
  // first header fails, the total is 0 and the candidate is rejected.
  const int64_t total = pos - start;
  if (total < 512) return Fail("tarball: archive too small");
  return Find(start, total, count < 10 ? ConfidenceMedium : ConfidenceHigh,
              fmt::format("POSIX tar archive, file count: {}", count));
}

// ---- 7-Zip --------------------------------------------------------------------

Result<SignatureResult> sevenzipParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("7zip: offset out of bounds");
  if (!Fits(data, offset, 32)) return Fail("7zip: failed to parse header");
  // The checksum at 8 covers the 20 bytes at 12 to 31: offset, size and checksum of the next
  // header. Checking it first means the values used below are the ones that were written.
  if (Crc32(Sub(data, offset + 12, 20)) != Le32(data, offset + 8)) return Fail("7zip: header CRC mismatch");
  const uint64_t next_off = Le64(data, offset + 12), next_size = Le64(data, offset + 20);
  const uint64_t room = static_cast<uint64_t>(Len(data) - offset - 32);
  // Compares by subtraction because both values are 64-bit and come from the file. Their sum could
  // wrap around to a small number and pass; `room - next_off` cannot, as next_off has been tested
  // already.
  if (next_off > room || next_size > room - next_off) return Fail("7zip: not enough data for next header CRC");
  const int64_t at = offset + 32 + static_cast<int64_t>(next_off);
  if (RangeCrc32(data, at, static_cast<int64_t>(next_size)) != Le32(data, offset + 28))
    return Fail("7zip: next header CRC mismatch");
  // The next header ends the archive, so its end gives the size: with offset 1000 and size 50 that
  // is 32 + 1000 + 50 = 1082.
  const int64_t size = 32 + static_cast<int64_t>(next_off + next_size);
  return Find(offset, size, ConfidenceHigh,
              fmt::format("7-zip archive data, version {}.{}, total size: {} bytes", U8(data, offset + 6),
                          U8(data, offset + 7), size));
}

// ---- RAR ----------------------------------------------------------------------

Result<SignatureResult> rarParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("rar: offset out of bounds");
  if (!Fits(data, offset, 7)) return Fail("rar: failed to parse header");
  static constexpr uint8_t kEnd4[] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
  static constexpr uint8_t kEnd5[] = {0x1D, 0x77, 0x56, 0x51, 0x03, 0x05, 0x04, 0x00};
  // The scan's pattern covers just six bytes. This seventh one is 0 for version 4 and 1 for
  // version 5, and each version closes with its own end marker.
  const int v = U8(data, offset + 6);
  int version;
  const uint8_t* marker;
  size_t mlen;
  if (v == 0) {
    version = 4, marker = kEnd4, mlen = sizeof kEnd4;
  } else if (v == 1) {
    version = 5, marker = kEnd5, mlen = sizeof kEnd5;
  } else {
    return FailNum("rar: unknown version ", v);
  }
  // Without an end marker the archive is still reported, with size 0 and the suffix that says so.
  int64_t size = 0;
  std::string suffix = " (failed to locate RAR EOF)";
  // The last argument becomes 0x7A4 or 0x7A5, so the two markers never share it with each other or
  // with the ZIP searches above.
  const int64_t hit = NextOccurrence(data, offset, ByteView(marker, mlen), 0x7A0 + version);
  if (hit >= 0) {
    // The marker belongs to the archive: found 5000 bytes in, the seven-byte version 4 marker
    // gives 5007.
    size = hit - offset + static_cast<int64_t>(mlen);
    suffix.clear();
  }
  return Find(offset, size, ConfidenceMedium,
              fmt::format("RAR archive, version: {}, total size: {} bytes{}", version, size, suffix));
}

// ---- Cabinet ------------------------------------------------------------------

Result<SignatureResult> cabParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("cab: offset out of bounds");
  if (!Fits(data, offset, 40)) return Fail("cab: failed to parse header");
  const int64_t remaining = Len(data) - offset;
  if (Le32(data, offset + 4) || Le32(data, offset + 12) || Le32(data, offset + 20))
    return Fail("cab: reserved fields not zero");
  const int minor = U8(data, offset + 24), major = U8(data, offset + 25);
  if (major != 1 || minor != 3) return FailFmt("cab: invalid version {}.{}", major, minor);
  const uint32_t size = Le32(data, offset + 8);
  // Widened to 64 bits so that adding the 32-bit extra length below cannot overflow.
  int64_t total = size;
  const int flags = Le16(data, offset + 30);
  // With this flag set, a 20-byte block follows the 36-byte header and its 4 bytes of reserve
  // sizes, hence the 60 bytes required. The extra data it describes must start exactly where the
  // cabinet ends; its length is then added to the total.
  if (flags & 0x4) {
    if (Le16(data, offset + 36) != 20) return Fail("cab: extra data flag set but wrong extra header size");
    if (remaining < 60) return Fail("cab: not enough data for extra header");
    if (Le32(data, offset + 44) != size) return Fail("cab: extra data offset mismatch");
    total += Le32(data, offset + 48);
  }
  if (total > remaining) return Fail("cab: reported size exceeds available data");
  return Find(offset, total, ConfidenceMedium,
              fmt::format("Microsoft Cabinet archive, file count: {}, folder count: {}, header size: {}, total size: "
                          "{} bytes",
                          Le16(data, offset + 28), Le16(data, offset + 26), 40, total));
}

// ---- Debian -------------------------------------------------------------------

namespace {
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
// The whole text must be one number: an empty field, a lone "+", trailing letters, a negative
// value and an overflow all fail. Callers trim the space padding first.
bool Decimal(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 0;
}
std::string_view Text(ByteView d, int64_t p, int64_t n) {
  return {reinterpret_cast<const char*>(d.data() + p), static_cast<size_t>(n)};
}
}  // namespace

Result<SignatureResult> debParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("deb: offset out of bounds");
  const int64_t remaining = Len(data) - offset;
  // The control member's header starts at 72, after 8 bytes of file header, 60 of member header
  // and 4 of version text. Its size field is 48 bytes further on, at 120, and 10 characters long.
  if (remaining < 130) return Fail("deb: not enough data for control file size");
  auto ctext = Trim(Text(data, offset + 120, 10));
  int64_t control = 0;
  if (!Decimal(ctext, control)) return Failf("deb: invalid control file size: %s", std::string(ctext));
  // The size field of the data member ends at control + 190, so this guards the read on the next
  // line. If fewer than 190 bytes remain, the left side is negative and the test fails as well.
  if (remaining - 190 < control) return Fail("deb: not enough data for data file size");
  auto dtext = Trim(Text(data, offset + control + 180, 10));
  int64_t dsize = 0;
  if (!Decimal(dtext, dsize)) return Failf("deb: invalid data file size: %s", std::string(dtext));
  if (dsize > remaining || remaining - 192 - control < dsize) return Fail("deb: reported size exceeds available data");
  // 192 is the space taken by the headers and version text. A control member of 1000 bytes and a
  // data member of 5000 give 6192.
  const int64_t total = 192 + control + dsize;
  return Find(offset, total, ConfidenceHigh, fmt::format("Debian package file, total size: {} bytes", total));
}

// ---- CPIO ---------------------------------------------------------------------

namespace {
// Accepts upper and lower case digits and wants all eight. The largest value is 0xFFFFFFFF, so the
// sums made from it stay far inside 64 bits.
bool Hex8(ByteView d, int64_t p, int64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = U8(d, p + i);
    int x;
    if (c >= '0' && c <= '9') x = c - '0';
    else if (c >= 'a' && c <= 'f') x = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') x = c - 'A' + 10;
    else return false;
    v = v * 16 + x;
  }
  return true;
}
}  // namespace

Result<cpioEntry> parseCPIOEntryHeader(ByteView d) {
  if (d.size() <= 110) return Fail("cpio: not enough data");
  int64_t fsize = 0, nsize = 0;
  if (!Hex8(d, 54, fsize)) return Fail("cpio: invalid file data size");
  if (!Hex8(d, 94, nsize)) return Fail("cpio: invalid file name size");
  // nsize counts the closing zero, so the name itself ends at 109 + nsize. A size of 0 is refused
  // because nsize - 1 would become negative.
  if (nsize < 1 || Len(d) < 109 + nsize) return Fail("cpio: file name out of bounds");
  cpioEntry e;
  e.magic.assign(d.begin(), d.begin() + 6);
  e.fileName = std::string_view(reinterpret_cast<const char*>(d.data() + 110), static_cast<size_t>(nsize - 1));
  // Header and name together are padded to a multiple of 4, and so is the data. The 10-letter
  // trailer name has nsize 11, giving 110 + 11 = 121, padded to 124.
  e.headerSize = (110 + nsize + 3) / 4 * 4;
  e.dataSize = (fsize + 3) / 4 * 4;
  return e;
}

Result<SignatureResult> cpioParser(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= Len(data)) return Fail("cpio: offset out of bounds");
  ScanContext* ctx = ScanContext::For(data);
  auto* memo = ctx ? &ctx->Walks(WalkKind::Cpio) : nullptr;
  // Memo entries hold, for an entry position reached after the first entry,
  // where its walk ended (the trailer's end, or -1) and the entries before the trailer.
  std::vector<std::pair<int64_t, int64_t>> visited;
  int64_t total = 0, count = 0, pos = offset;
  int64_t result_end = -1, result_count = 0;
  bool first = true;
  int64_t iteration = 0;
  while (pos < Len(data)) {
    // The first entry never uses the memo. A remembered position may be the trailer, and a
    // candidate that starts there must reach the check below and fail, not be reported as an empty
    // archive.
    if (memo && !first) {
      auto it = memo->find(pos);
      if (it != memo->end()) {
        // An end of -1 records that the chain from here has no trailer, so this candidate fails
        // too, without walking it again.
        if (it->second.end >= 0) {
          result_end = it->second.end;
          result_count = count + it->second.count;
        }
        break;
      }
      if (iteration++ % 16 == 0) visited.emplace_back(pos, count);
    }
    auto e = parseCPIOEntryHeader(data.subspan(static_cast<size_t>(pos)));
    if (!e) break;
    // parseCPIOEntryHeader only copies the magic, so this is the check that ends the walk when
    // something other than an entry follows.
    if (e->magic != Bytes{'0', '7', '0', '7', '0', '1'} && e->magic != Bytes{'0', '7', '0', '7', '0', '2'}) break;
    total += e->headerSize + e->dataSize;
    if (e->fileName == "TRAILER!!!") {
      // A trailer alone is not an archive.
      if (first) break;
      result_end = offset + total;
      result_count = count;
      break;
    }
    count += 1;
    pos = offset + total;
    first = false;
  }
  // Stores failures as well as successes, but not a walk that broke after a single entry. With
  // three files before the trailer, the second entry is remembered with 3 - 1 = 2.
  if (memo && (count > 1 || result_end >= 0))
    for (auto& [p, before] : visited)
      (*memo)[p] = result_end >= 0 ? WalkEnd{result_end, result_count - before} : WalkEnd{-1, 0};
  if (result_end < 0) return Fail("cpio: no valid archive found");
  return Find(offset, result_end - offset, ConfidenceHigh,
              fmt::format("CPIO ASCII archive, file count: {}", result_count));
}

// ---- ARJ ----------------------------------------------------------------------

Result<SignatureResult> arjParser(ByteView data, int64_t offset) {
  static const char* kHosts[] = {"MS-DOS", "PRIMOS", "UNIX", "AMIGA", "MAX-OS", "OS/2", "APPLE GS", "ATARI ST", "NeXT", "VAX VMS"};
  static const char* kMethods[] = {"stored", "compressed most", "compressed", "compressed faster", "compressed fastest"};
  static const char* kTypes[] = {"binary", "7-bit text", "comment header", "directory", "volume label"};
  if (offset < 0 || offset >= Len(data)) return Fail("arj: offset out of bounds");
  // The header's fields add up to 24 bytes (the file sizes end at 23).
  if (!Fits(data, offset, 24)) return Fail("arj: failed to parse header");
  const int64_t remaining = Len(data) - offset;
  const int n = U8(data, offset + 4);
  const int av = U8(data, offset + 5), mv = U8(data, offset + 6);
  const int host = U8(data, offset + 7), iflags = U8(data, offset + 8), method = U8(data, offset + 9);
  const int ftype = U8(data, offset + 10);
  if (av < 1 || av > 16 || mv < 1 || mv > 16 || av < mv) return Fail("arj: invalid version info");
  std::string flags = (iflags & 1) ? "password" : "no password";
  if (iflags & 4) flags += "|multi-volume";
  if (iflags & 16) flags += "|slash-switched";
  if (iflags & 32) flags += "|backup";
  // These three limits also guard the table lookups below: kHosts has ten names, kMethods and
  // kTypes have five each.
  if (host > 9) return FailNum("arj: unknown host OS ", host);
  if (method > 4) return FailNum("arj: unknown compression method ", method);
  if (ftype > 4) return FailNum("arj: unknown file type ", ftype);
  // Read as signed, so a size of 2 GiB or more turns negative and is refused.
  const int32_t csize = static_cast<int32_t>(Le32(data, offset + 16));
  const int32_t osize = static_cast<int32_t>(Le32(data, offset + 20));
  if (csize < 0) return Fail("arj: negative compressed file size");
  if (osize < 0) return Fail("arj: negative uncompressed file size");
  std::string_view name;
  // The name follows the n-byte header part, which starts at 4. If that lies outside the data, the
  // name stays empty and the candidate can still pass.
  if (n + 4 < remaining) name = Clip(CString(data, offset + n + 4));
  const std::string date = EpochToString(Le32(data, offset + 12));
  if (n > remaining) return Fail("arj: header size exceeds available data");
  auto r = Find(offset, n, ConfidenceMedium,
                fmt::format("ARJ archive data, header size: {}, version {}, minimum version to extract: {}, flags: {}, "
                            "compression method: {}, file type: {}, original name: {}, original file date: {}, "
                            "compressed file size: {}, uncompressed file size: {}, os: {}",
                            n, av, mv, flags, kMethods[method], kTypes[ftype], name, date, csize, osize, kHosts[host]));
  // Type 2 marks the main header that opens an archive. The headers of single files carry the same
  // magic, so they are reported but not offered for extraction.
  r.ExtractionDeclined = ftype != 2;
  return r;
}

// ---- ISO 9660 -----------------------------------------------------------------

Result<SignatureResult> iso9660Parser(ByteView data, int64_t offset) {
  // 16 sectors of 2048 bytes precede the descriptor, so a match closer to the beginning cannot
  // belong to a whole image.
  if (offset < 32768) return Fail("iso9660: not enough data before magic offset");
  if (offset + 72 >= Len(data)) return Fail("iso9660: not enough data for header");
  // Skips the identifier and name fields; the offsets below count from byte 72 of the descriptor.
  const int64_t p = offset + 72;
  if (!Fits(data, p, 68)) return Fail("iso9660: failed to parse header");
  for (int64_t u : {p + 0, p + 16, p + 24, p + 32, p + 40})
    if (Le64(data, u) != 0) return Fail("iso9660: unused fields not zero");
  // ISO 9660 stores these numbers twice, little-endian and then big-endian. A block size of 2048
  // is 00 08 08 00. Requiring both copies to agree is a strong test against chance matches.
  auto pair16 = [&](int64_t at) { return Le16(data, at) == Be16(data, at + 2); };
  auto pair32 = [&](int64_t at) { return Le32(data, at) == Be32(data, at + 4); };
  if (!pair16(p + 48)) return Fail("iso9660: set_size mismatch");
  if (!pair16(p + 56)) return Fail("iso9660: block_size mismatch");
  if (!pair32(p + 8)) return Fail("iso9660: volume_size mismatch");
  if (!pair16(p + 52)) return Fail("iso9660: sequence_number mismatch");
  if (!pair32(p + 60)) return Fail("iso9660: path_table_size mismatch");
  // Blocks times block size, multiplied in 64 bits: 1000 blocks of 2048 bytes give 2048000. The
  // count includes the system area, which is why the result starts 32768 bytes before the match.
  const int64_t size = int64_t(Le32(data, p + 8)) * Le16(data, p + 56);
  return Find(offset - 32768, size, ConfidenceHigh, fmt::format("ISO9660 primary volume, total size: {} bytes", size));
}

}  // namespace tq::keelmaw::scrydle::validators
