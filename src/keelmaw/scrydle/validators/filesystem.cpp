// File-system validators: SquashFS, CramFS, JFFS2, YAFFS, RomFS, ext, FAT,
// NTFS, APFS, Btrfs, LogFS, UBI and UBIFS.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "core/format.hpp"
#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {
const char* Endian(bool big) { return big ? "big" : "little"; }
}  // namespace

// ---- SquashFS -------------------------------------------------------------------

Result<SignatureResult> squashfs_parser(ByteView data, int64_t m) {
  const int64_t n = Len(data);
  if (m < 0 || n - m <= 120) return Fail("not enough data for squashfs header");
  bool big = false;
  // There is no separate byte-order mark to go by, so the version field settles it. Bytes 00 04
  // read as 1024 in little-endian, which is out of range, and as 4 in big-endian, so every later
  // field is read as big-endian.
  int version = Le16(data, m + 28);
  if (version < 1 || version > 4) {
    version = Be16(data, m + 28);
    big = true;
    if (version < 1 || version > 4) return Fail("invalid squashfs version");
  }
  // Also serves below as the lowest position that the ID table and its first pointer must exceed.
  const int64_t layout = version == 4 ? 56 : 119;
  if (!Fits(data, m, layout)) return Fail("squashfs header parse failed");
  int64_t inodes = Rd32(data, m + 4, big), block_size, block_log, image_size, uid_start, mtime, major, minor;
  int compression_id = 0;
  if (version == 4) {
    mtime = Rd32(data, m + 8, big);
    block_size = Rd32(data, m + 12, big);
    compression_id = Rd16(data, m + 20, big);
    block_log = Rd16(data, m + 22, big);
    major = Rd16(data, m + 28, big);
    minor = Rd16(data, m + 30, big);
    image_size = static_cast<int64_t>(Rd64(data, m + 40, big));
    uid_start = static_cast<int64_t>(Rd64(data, m + 48, big));
  } else {
    major = Rd16(data, m + 28, big);
    minor = Rd16(data, m + 30, big);
    block_log = Rd16(data, m + 34, big);
    mtime = Rd32(data, m + 39, big);
    block_size = Rd32(data, m + 51, big);
    image_size = static_cast<int64_t>(Rd64(data, m + 63, big));
    uid_start = static_cast<int64_t>(Rd64(data, m + 71, big));
    // Versions 1 and 2 keep both values in 32-bit fields near the front, so these reads replace
    // the 64-bit ones just taken.
    if (version <= 2) {
      uid_start = Rd32(data, m + 12, big);
      image_size = Rd32(data, m + 8, big);
    }
  }
  if (image_size <= 120) return Fail("squashfs image size too small");
  if (image_size > n - m) return Fail("squashfs image size exceeds available data");
  // Block size is stored twice, as a number and as its logarithm, and the two must agree: 131072
  // goes with 17. The test for zero comes first because log2 of 0 has no finite value.
  if (block_size <= 0 || block_log != static_cast<int64_t>(std::floor(std::log2(static_cast<double>(block_size)))))
    return Fail("squashfs block_size/block_log mismatch");
  if (uid_start <= layout) return Fail("squashfs uid table offset invalid");
  if (uid_start >= n - m) return Fail("squashfs uid table out of bounds");
  // uid_start is relative to the image, so the image's own position is added before reading. The
  // table holds 8-byte pointers in version 4 and 4-byte ones before that.
  const int64_t at = m + uid_start;
  const int64_t ptrSize = version == 4 ? 8 : 4;
  if (!Fits(data, at, ptrSize)) return Fail("squashfs uid entry parse failed");
  const int64_t ptr = version == 4 ? static_cast<int64_t>(Rd64(data, at, big)) : int64_t(Rd32(data, at, big));
  // A pointer of 0 is accepted; any other must point behind the header and within the image.
  if (!(ptr == 0 || (ptr > layout && ptr <= image_size))) return Fail("squashfs uid table pointer invalid");
  const char* comp = "unknown";
  if (version == 4) {
    static const char* kNames[] = {"unknown", "gzip", "lzma", "lzo", "xz", "lz4", "zstd"};
    // This bound also guards the index into kNames; extend both together.
    if (compression_id > 6) return Fail("squashfs unknown compression type");
    comp = kNames[compression_id];
  }
  return Find(m, image_size, ConfidenceHigh,
              fmt::format("SquashFS file system, {} endian, version: {}.{}, compression: {}, inode count: {}, block "
                          "size: {}, image size: {} bytes, created: {}",
                          Endian(big), major, minor, comp, inodes, block_size, image_size,
                          EpochToString(static_cast<uint32_t>(mtime))));
}

// ---- CramFS ---------------------------------------------------------------------

Result<SignatureResult> cramfs_parser(ByteView data, int64_t m) {
  // The match lies on the signature text 16 bytes into the superblock, so the image starts before
  // m and the find is reported at s.
  const int64_t s = m - 16, n = Len(data);
  if (s < 0 || s >= n) return Fail("cramfs offset out of bounds");
  if (!Fits(data, s, 48)) return Fail("cramfs parse failed");
  bool big = false;
  // Reading the magic as little-endian gives 0x28CD3D45 for a little-endian image and the
  // byte-swapped value for a big-endian one, which settles the order for all other fields.
  const uint32_t magic = Le32(data, s);
  if (magic == 0x453DCD28) {
    big = true;
  } else if (magic != 0x28CD3D45) {
    return Fail("cramfs invalid magic");
  }
  const int64_t size = Rd32(data, s + 4, big);
  // Also keeps size - 36, the length of the last checksum part, positive.
  if (size <= 48) return Fail("cramfs reported size too small");
  if (s + size > n) return Fail("cramfs image exceeds available data");
  // CRC of the image with its checksum field taken as zero, without copying it.
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  uint32_t crc = Crc32(Sub(data, s, 32));
  crc = Crc32(ByteView(kZero, 4), crc);
  // Joins three parts: bytes 0 to 31, four zeros for the checksum field, and the rest from byte
  // 36. Combining needs the length of the second part, so both uses of size - 36 must stay equal.
  // An image of 4096 bytes has a tail of 4060.
  crc = Crc32Combine(crc, RangeCrc32(data, s + 36, size - 36), size - 36);
  // A wrong checksum lowers the confidence and is noted in the text, but the image is still
  // reported.
  const bool ok = crc == Rd32(data, s + 32, big);
  return Find(s, size, ok ? ConfidenceHigh : ConfidenceMedium,
              fmt::format("CramFS filesystem, {} endian, {} files, total size: {} bytes{}", Endian(big),
                          Rd32(data, s + 44, big), size, ok ? "" : " (checksum error)"));
}

// ---- JFFS2 ----------------------------------------------------------------------

namespace {
// size is the length as stored in the node, before rounding up to the 4-byte boundary where the
// next node starts.
struct Jffs2Node {
  uint32_t size = 0;
  bool big = false;
};

Result<Jffs2Node> parseJFFS2NodeHeader(ByteView d, int64_t p, int64_t len) {
  if (len < 12 || !Fits(d, p, 12)) return Fail("jffs2 node parse failed");
  Jffs2Node node;
  // Either byte order is tried; the one that yields 0x1985 is used for the size and CRC.
  if (Le16(d, p) != 0x1985) {
    if (Be16(d, p) != 0x1985) return Fail("jffs2 node invalid magic");
    node.big = true;
  }
  // JFFS2 writes its header CRC without the pre- and post-inversion of the
  // zlib form; real images carry that one, so either form is taken.
  static const uint32_t kZeros8 = Crc32(ByteView(std::array<uint8_t, 8>{}.data(), 8));
  const uint32_t stored = Rd32(d, p + 8, node.big), crc = Crc32(Sub(d, p, 8));
  // For input of one fixed length the two CRC forms differ by a constant. The plain form gives 0
  // for eight zero bytes, so that constant is the zlib CRC of eight zeros, and one XOR converts
  // between the forms.
  if (stored != crc && stored != (crc ^ kZeros8)) return Fail("jffs2 node header crc mismatch");
  node.size = Rd32(d, p + 4, node.big);
  return node;
}

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
int64_t Round4(int64_t v) { return (v + 3) / 4 * 4; }

// The first position >= from whose 12 bytes pass the node check, searching no
// further than `limit`; -1 when there is none.
int64_t NextJffs2Node(ByteView d, int64_t from, int64_t limit, bool big) {
  // The pattern is fixed to the first node's byte order, so nodes written in the other order are
  // not found and do not extend the chain.
  static constexpr uint8_t kBig[2] = {0x19, 0x85}, kLittle[2] = {0x85, 0x19};
  const int key = big ? 0x4A42 : 0x4A4C;
  int64_t p = from;
  for (;;) {
    p = NextOccurrence(d, p, ByteView(big ? kBig : kLittle, 2), key);
    if (p < 0 || p > limit || p + 12 > Len(d)) return -1;
    if (parseJFFS2NodeHeader(d, p, 12)) return p;
    // Moves on by one byte, since a chance magic that fails the CRC may stand just before a real
    // node.
    ++p;
  }
}
}  // namespace

Result<SignatureResult> jffs2_parser(ByteView data, int64_t m) {
  const int64_t n = Len(data);
  if (m < 0 || m >= n) return Fail("jffs2 node parse failed");
  auto first = parseJFFS2NodeHeader(data, m, n - m);
  if (!first) return Fail(first.error());
  // End of the first node, where the walk begins; that node is counted separately below.
  const int64_t c = m + Round4(first->size);
  if (c >= n) return Fail("jffs2 first node exceeds data");
  const bool big = first->big;
  // The walk's state is where the next search starts (S) and the end of the
  // last accepted node (E): S = max(last node + 1, E), so E is S or, after a
  // node of size 0, S - 1. Both travel in one key: 2*S + (E == S - 1).
  // Each step jumps to the next valid node, so magic bytes inside an accepted
  // node are never looked at, and a gap of more than 128 KiB ends the chain.
  auto decodeEnd = [](int64_t key) { return (key >> 1) - (key & 1); };
  // The starting key 2 * c stands for S = E = c: the low bit is clear because the search starts
  // exactly at the first node's end.
  auto out = WalkChain(data, big ? WalkKind::Jffs2Big : WalkKind::Jffs2Little, 2 * c, [&](int64_t key) -> Step {
    const int64_t S = key >> 1, E = decodeEnd(key);
    const int64_t p = NextJffs2Node(data, S, E + 0x20000, big);
    if (p < 0) return {StepKind::Stop, 0};
    const int64_t e2 = p + Round4(parseJFFS2NodeHeader(data, p, 12)->size);
    // p + 1 makes sure the search advances past a node of size 0. A node at 1000 with size 50
    // gives e2 = s2 = 1052 and key 2104. With size 0, e2 is 1000 and s2 is 1001, so the key is
    // 2003, which decodes back to an end of 1000.
    const int64_t s2 = std::max(p + 1, e2);
    return {StepKind::Next, 2 * s2 + (e2 == s2 - 1 ? 1 : 0)};
  });
  // Until this line out.end is a key and not a position, so it must be decoded before the size is
  // taken from it.
  out.end = decodeEnd(out.end);
  const int64_t count = 1 + out.steps;
  // The first node plus at least two from the walk are required.
  if (count <= 2) return FailNum("jffs2 too few valid nodes: ", count);
  const int64_t size = out.end - m;
  return Find(m, size, ConfidenceHigh,
              fmt::format("JFFS2 filesystem, {} endian, nodes: {}, total size: {} bytes", Endian(big), count, size));
}

// ---- YAFFS ----------------------------------------------------------------------

namespace {
bool YaffsHeaderOK(ByteView d, int64_t p, bool big) {
  if (!Fits(d, p, 10)) return false;
  const uint32_t type = Rd32(d, p, big), parent = Rd32(d, p + 4, big);
  // The header test for a chunk: a type of at most 5, a nonzero parent and 0xFFFF in the next
  // field. Because it depends on byte order, a wrong guess of big makes it fail.
  return type <= 5 && parent > 0 && Rd16(d, p + 8, big) == 0xFFFF;
}
}  // namespace

Result<SignatureResult> yaffs_parser(ByteView data, int64_t m) {
  const int64_t n = Len(data);
  // 0x8400 is 2 * (16384 + 512), the position of the third chunk under the largest page and spare
  // sizes tried below.
  if (m < 0 || m + 0x8400 >= n) return Fail("yaffs not enough data");
  // The first field is a small 32-bit type, so its first byte is 0 in big-endian and holds the
  // type itself in little-endian.
  const bool big = U8(data, m) == 0;
  // The value 0x1000 in both byte orders, either bare or behind two 0xFF bytes. It is looked for
  // where the spare area would start, right after a page of the size being tried.
  static const Bytes kPatterns[] = {{0, 0, 0x10, 0}, {0, 0x10, 0, 0}, {0xFF, 0xFF, 0, 0, 0x10, 0}, {0xFF, 0xFF, 0, 0x10, 0, 0}};
  int64_t page = 0;
  for (int64_t ps : {512, 1024, 2048, 4096, 8192, 16384}) {
    for (auto& pat : kPatterns)
      if (Fits(data, m + ps, Len(pat)) && std::equal(pat.begin(), pat.end(), data.begin() + m + ps)) {
        page = ps;
        break;
      }
    // The break above leaves just the pattern loop; this one ends the search, so the smallest
    // fitting page size wins.
    if (page) break;
  }
  if (!page) return Fail("yaffs page size not detected");
  int64_t spare = 0;
  for (int64_t ss : {16, 32, 64, 128, 256, 512}) {
    // A spare size is accepted when a valid header stands two chunks on. For page 2048 and spare
    // 64 that is 2 * 2112 = 4224.
    const int64_t q = 2 * (page + ss);
    if (m + q < n && YaffsHeaderOK(data, m + q, big)) {
      spare = ss;
      break;
    }
  }
  if (!spare) return Fail("yaffs spare size not detected");
  const int64_t chunk = page + spare;
  int64_t pos = 0, previous = -1;
  // Follows the object headers and stops at the first position that does not hold one, or at the
  // end of the data. The comparison with previous ends the loop if a step fails to move forward.
  while ((previous < 0 || pos > previous) && m + pos < n) {
    if (!YaffsHeaderOK(data, m + pos, big)) break;
    double chunks = 1;
    if (Rd32(data, m + pos, big) == 1) {
      if (n - (m + pos) < 269) return Fail("yaffs not enough data for file header");
      if (!Fits(data, m + pos + 268, 28)) return Fail("yaffs file header parse failed");
      const uint32_t fsize = Rd32(data, m + pos + 268 + 24, big);
      // A file takes one chunk for its header plus its data in whole pages. With 2048-byte pages,
      // 5000 bytes need 3 + 1 = 4 chunks, so pos moves on by 4 * 2112 = 8448.
      chunks = std::ceil(static_cast<double>(fsize) / static_cast<double>(page)) + 1;
    }
    previous = pos;
    pos = pos + chunk * static_cast<int64_t>(chunks);
  }
  // Asks for more than two chunks and for an end within the data, so an image whose last file is
  // cut off is refused.
  if (pos <= 2 * chunk || m + pos > n) return Fail("yaffs image size invalid");
  return Find(m, pos, ConfidenceMedium,
              fmt::format("YAFFSv2 filesystem, {} endian, page size: {}, spare size: {}, image size: {} bytes",
                          Endian(big), page, spare, pos));
}

// ---- RomFS ----------------------------------------------------------------------

Result<SignatureResult> romfs_parser(ByteView data, int64_t m) {
  if (!Fits(data, m, 16)) return Fail("romfs header parse failed");
  const int64_t size = Be32(data, m + 8);
  if (size <= 16) return Fail("romfs image size too small");
  std::string_view name;
  if (m + 16 < Len(data)) {
    const auto* b = reinterpret_cast<const char*>(data.data() + m + 16);
    const size_t avail = static_cast<size_t>(Len(data) - m - 16);
    // The name ends at the first NUL, at the end of the data or at the quoting limit, whichever
    // comes first. It is a view into the buffer, so the buffer must outlive the formatting below.
    const void* z = std::memchr(b, 0, std::min(avail, kMaxQuotedName));
    name = std::string_view(b, z ? static_cast<size_t>(static_cast<const char*>(z) - b) : std::min(avail, kMaxQuotedName));
  }
  // The checksum covers the first 512 bytes, or the whole image if that is smaller.
  const int64_t k = std::min<int64_t>(size, 512);
  if (Len(data) - m < k) return Fail("romfs not enough data for crc");
  uint32_t sum = 0;
  if (k % 4 == 0)
    for (int64_t i = 0; i < k; i += 4) sum += Be32(data, m + i);
  if (k % 4 != 0 || sum != 0) return Fail("romfs crc invalid");
  return Find(m, size, ConfidenceHigh,
              fmt::format("RomFS filesystem, volume name: \"{}\", total size: {} bytes", name, size));
}

// ---- ext ------------------------------------------------------------------------

Result<SignatureResult> ext_parser(ByteView data, int64_t m) {
  // The magic lies 56 bytes into the superblock, which starts 1024 bytes into the file system:
  // 1024 + 56 = 1080.
  const int64_t s = m - 1080;
  if (s < 0) return Fail("ext offset out of bounds");
  if (Len(data) - s < 2048) return Fail("ext not enough data for superblock");
  const int64_t b = s + 1024;
  static const char* kOS[] = {"Linux", "GNU HURD", "MASIX", "FreeBSD", "Lites"};
  const uint32_t os = Le32(data, b + 72);
  // Keeps the index into kOS in range, so the limit and the table must change together.
  if (os > 4) return Fail("ext unknown OS");
  if (Le32(data, b + 76) > 1) return Fail("ext invalid rev level");
  if (Le32(data, b + 20) > 1) return Fail("ext invalid first_data_block");
  const uint32_t logbs = Le32(data, b + 24);
  // Limits the block size to 1024, 2048 or 4096 bytes.
  if (logbs > 2) return Fail("ext invalid log_block_size");
  const int64_t bs = int64_t(1024) << logbs;
  const int64_t count = Le32(data, b + 4);
  // The size is the one the superblock declares and is not compared with the data at hand. Blocks
  // of 4096 bytes and a count of 262144 give 1 GiB.
  const int64_t total = bs * count;
  return Find(s, total, ConfidenceMedium,
              fmt::format("EXT filesystem for {}, inodes: {}, block size: {}, block count: {}, free blocks: {}, "
                          "reserved blocks: {}, total size: {} bytes",
                          kOS[os], Le32(data, b), bs, count, Le32(data, b + 12), Le32(data, b + 8), total));
}

// ---- FAT ------------------------------------------------------------------------

Result<SignatureResult> fat_parser(ByteView data, int64_t m) {
  if (m < 510) return Fail("fat offset too small");
  // The match is the boot signature in the last two bytes of a 512-byte sector, so the sector
  // starts 510 bytes earlier. The signature is only two bytes long, which is why so many fields
  // are tested below.
  const int64_t s = m - 510;
  if (!Fits(data, s, 36)) return Fail("fat header parse failed");
  const int op = U8(data, s);
  // A boot sector starts with an x86 jump over its parameter block, either short (0xEB) or near
  // (0xE9).
  if (op != 0xEB && op != 0xE9) return Fail("fat invalid opcode1");
  const int bps = Le16(data, s + 11);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return Fail("fat invalid sector size");
  const int spc = U8(data, s + 13);
  // spc & (spc - 1) clears the lowest set bit, so it is 0 just for powers of two: 8 & 7 is 0,
  // while 6 & 5 is 4.
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return Fail("fat invalid sectors per cluster");
  if (Le16(data, s + 14) == 0) return Fail("fat invalid reserved sectors");
  if (U8(data, s + 16) != 2) return Fail("fat invalid fat count");
  const int media = U8(data, s + 21);
  if (media != 0xF0 && (media < 0xF8 || media > 0xFE)) return Fail("fat invalid media type");
  const int64_t t16 = Le16(data, s + 19);
  // The 16-bit sector count is 0 when the volume needs the 32-bit field instead. A count of 2880
  // with 512-byte sectors gives 1474560 bytes.
  const int64_t sectors = t16 != 0 ? t16 : int64_t(Le32(data, s + 32));
  const int64_t total = sectors * bps;
  if (total < 1) return Fail("fat total size is zero");
  // A zero in the 16-bit sectors-per-table field marks FAT32, which keeps that number elsewhere.
  // FAT12 and FAT16 are not told apart.
  return Find(s, total, ConfidenceMedium,
              fmt::format("FAT file system, type: {}, total size: {} bytes", Le16(data, s + 22) ? "FAT12/16" : "FAT32",
                          total));
}

// ---- NTFS -----------------------------------------------------------------------

Result<SignatureResult> ntfs_parser(ByteView data, int64_t m) {
  if (!Fits(data, m, 48)) return Fail("ntfs header parse failed");
  // These places hold FAT parameters in a FAT boot sector and are zero on NTFS. The mask limits
  // the read at 16 to three bytes, because the field at 19 is tested by itself.
  if (Le16(data, m + 14) || (Le32(data, m + 16) & 0xFFFFFF) || Le16(data, m + 19) || Le16(data, m + 22) ||
      Le32(data, m + 32))
    return Fail("ntfs unused fields are not zero");
  const int64_t bps = Le16(data, m + 11);
  const uint64_t sectors = Le64(data, m + 40);
  // The stored count leaves out the last sector, which holds the backup boot sector, hence + 1:
  // 2047 sectors of 512 bytes make 1048576. The 128-bit product cannot overflow, even for absurd
  // counts.
  __int128 total128 = static_cast<__int128>(bps) * (static_cast<__int128>(static_cast<int64_t>(sectors)) + 1);
  // Catches a sector size of 0 as well as sector counts that are 0 or negative after the cast.
  if (total128 <= bps) return Fail("ntfs total size too small");
  const int64_t total = total128 > INT64_MAX ? INT64_MAX : static_cast<int64_t>(total128);
  return Find(m, total, ConfidenceMedium,
              fmt::format("NTFS partition, number of sectors: {}, bytes per sector: {}, total size: {} bytes",
                          static_cast<int64_t>(sectors), bps, total));
}

// ---- APFS -----------------------------------------------------------------------

Result<SignatureResult> apfs_parser(ByteView data, int64_t m) {
  if (m < 32) return Fail("apfs offset too small");
  // The magic follows a 32-byte object header, with which the container starts.
  const int64_t s = m - 32;
  // 184 is 32 + 152, the end of the last field read here, at m + 148.
  if (Len(data) - s < 184) return Fail("apfs not enough data for header");
  const int64_t bs = Le32(data, m + 4);
  const uint64_t bc = Le64(data, m + 8);
  if (bs == 0 || bc == 0) return Fail("apfs zero block size or count");
  const uint64_t f = Le64(data, m + 16), ro = Le64(data, m + 24), inc = Le64(data, m + 32);
  // Of the incompatible feature flags just bits 0, 1 and 8 may be set, which gives the ranges 0 to
  // 3 and 256 to 259.
  if (f > 3 || ro != 0 || !(inc <= 3 || (inc >= 256 && inc <= 259))) return Fail("apfs invalid feature flags");
  if (Le32(data, m + 144) != 0) return Fail("apfs test_type must be null");
  const uint32_t maxfs = Le32(data, m + 148);
  // Rounds up to one file system per 512 blocks: 512 gives 1, 513 gives 2. A maximum of 0 gives 0
  // and is refused.
  const int64_t groups = (int64_t(maxfs) + 511) / 512;
  if (groups < 1 || groups > 100) return Fail("apfs invalid filesystem count");
  __int128 t = static_cast<__int128>(bc) * bs;
  // The product is computed in 128 bits and capped, so a huge block count cannot wrap to a small
  // or negative size.
  int64_t total = t > INT64_MAX ? INT64_MAX : static_cast<int64_t>(t);
  std::string suffix;
  // An image exactly 512 bytes short is reported at the length present, with a note. Any other
  // shortfall leaves the declared size as it is.
  if (total - (Len(data) - s) == 512) {
    suffix = fmt::format(" (truncated by {} bytes)", 512);
    total -= 512;
  }
  return Find(s, total, ConfidenceMedium,
              fmt::format("APple File System, block size: {} bytes, block count: {}, total size: {} bytes{}", bs,
                          static_cast<int64_t>(bc), total, suffix));
}

// ---- Btrfs ----------------------------------------------------------------------

Result<SignatureResult> btrfs_parser(ByteView data, int64_t m) {
  if (m < 65600) return Fail("btrfs offset too small");
  // The superblock lies at 64 KiB and its magic 64 bytes further in: 65536 + 64 = 65600. The 69632
  // below adds the superblock's full 4096 bytes to 65536.
  const int64_t s = m - 65600;
  if (Len(data) - s < 69632) return Fail("btrfs not enough data");
  const int64_t sb = s + 65536;
  // CRC-32C over the superblock behind its 32-byte checksum field, 4096 - 32 = 4064 bytes. The
  // result fills the first four bytes of that field.
  if (Crc32c(Sub(data, sb + 32, 4064)) != Le32(data, sb)) return Fail("btrfs crc mismatch");
  const int64_t total = static_cast<int64_t>(Le64(data, sb + 112));
  return Find(s, total, ConfidenceMedium,
              fmt::format("BTRFS file system, node size: {}, sector size: {}, leaf size: {}, stripe size: {}, bytes "
                          "used: {}, total size: {} bytes",
                          Le32(data, sb + 148), Le32(data, sb + 144), Le32(data, sb + 152), Le32(data, sb + 156),
                          static_cast<int64_t>(Le64(data, sb + 120)), total));
}

// ---- LogFS ----------------------------------------------------------------------

Result<SignatureResult> logfs_parser(ByteView data, int64_t m) {
  if (m < 24) return Fail("logfs offset too small");
  // The superblock's magic comes 24 bytes after the start of the image, so the find is moved back
  // by that much.
  const int64_t s = m - 24;
  if (Len(data) - s <= 24) return Fail("logfs not enough data");
  if (!Fits(data, m, 88)) return Fail("logfs superblock parse failed");
  // Two adjoining reads cover the six padding bytes from m + 18 to m + 23.
  if (Be32(data, m + 18) || Be16(data, m + 22)) return Fail("logfs padding fields not zero");
  const int64_t size = static_cast<int64_t>(Be64(data, m + 24));
  return Find(s, size, ConfidenceMedium, fmt::format("LogFS file system, total size: {} bytes", size));
}

// ---- UBI ------------------------------------------------------------------------

namespace {
bool UbiVidOK(ByteView d, int64_t p) {
  if (!Fits(d, p, 64)) return false;
  // The reserved fields of a volume header must be zero; testing them first spares most chance
  // matches the CRC.
  if (Be32(d, p + 16) || Be32(d, p + 36) || Be64(d, p + 48) || Be32(d, p + 56)) return false;
  // UBI stores its CRC without the final inversion, so the zlib form is inverted back. The 60
  // bytes are everything in front of the CRC field.
  return ~Crc32(Sub(d, p, 60)) == Be32(d, p + 60);
}

struct UbiSuffix {
  // pos is relative to the buffer searched, mode is the commonest distance from this header
  // onwards, and count includes this header.
  int64_t pos, mode, count;
};

// For every valid volume header, the most frequent distance between the valid
// headers from it to the end and their number, computed once per buffer.
std::vector<UbiSuffix> UbiSuffixes(ByteView d) {
  static constexpr uint8_t kVid[5] = {0x55, 0x42, 0x49, 0x21, 0x01};
  std::vector<int64_t> valid;
  for (int64_t p = 0; p + 5 <= Len(d);) {
    const int64_t q = Search(d, p, ByteView(kVid, 5));
    if (q < 0) break;
    // Hits come in rising order, so any later one would be nearer still to the end and could not
    // hold a full header either.
    if (Len(d) - q < 64) break;
    if (UbiVidOK(d, q)) valid.push_back(q);
    p = q + 1;
  }
  std::vector<UbiSuffix> out(valid.size());
  std::map<int64_t, int64_t> counts;
  int64_t best = 0, bestCount = 0;
  // Goes from the last header to the first, so each step adds one distance and the running best
  // holds for the suffix starting at i. For headers at 2048, 133120 and 264192 the entries, first
  // to last, are mode 131072 count 3, mode 131072 count 2, and mode 0 count 1.
  for (size_t i = valid.size(); i-- > 0;) {
    if (i + 1 < valid.size()) {
      const int64_t dist = valid[i + 1] - valid[i];
      const int64_t c = ++counts[dist];
      // On a tie the smaller distance wins, which makes the result independent of the order in
      // which distances were met.
      if (c > bestCount || (c == bestCount && dist < best)) best = dist, bestCount = c;
    }
    out[i] = UbiSuffix{valid[i], bestCount ? best : 0, static_cast<int64_t>(valid.size() - i)};
  }
  return out;
}
}  // namespace

Result<SignatureResult> ubi_parser(ByteView data, int64_t m) {
  if (!Fits(data, m, 64)) return Fail("ubi ec header parse failed");
  const int64_t vid = Be32(data, m + 16), doff = Be32(data, m + 20);
  // Both offsets point past the 64-byte erase counter header, so smaller values would overlap it.
  if (doff < 64 || vid < 64) return Fail("ubi invalid offsets");
  if (~Crc32(Sub(data, m, 60)) != Be32(data, m + 60)) return Fail("ubi ec header crc mismatch");
  if (m + doff >= Len(data) || m + vid >= Len(data)) return Fail("ubi offsets out of bounds");
  // The suffix table is one pass over the buffer; inside a scan every
  // candidate shares it, without one only the bytes from m are looked at.
  int64_t mode = 0, count = 0;
  if (ScanContext* ctx = ScanContext::For(data)) {
    constexpr int kKey = 0x554249;
    auto* flat = ctx->Positions(kKey);
    if (flat == nullptr) {
      std::vector<int64_t> v;
      // Each entry is flattened to three consecutive numbers, position, mode and count, which is
      // why the search below works with multiples of 3.
      for (auto& u : UbiSuffixes(data)) v.insert(v.end(), {u.pos, u.mode, u.count});
      flat = &ctx->SetPositions(kKey, std::move(v));
    }
    size_t lo = 0, hi = flat->size() / 3;
    // Binary search for the first volume header at or after m. It relies on the table being in
    // rising order of position, as UbiSuffixes builds it.
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if ((*flat)[mid * 3] < m) lo = mid + 1;
      else hi = mid;
    }
    // If no volume header follows m, mode and count stay 0 and the image is refused below.
    if (lo < flat->size() / 3) mode = (*flat)[lo * 3 + 1], count = (*flat)[lo * 3 + 2];
  } else {
    // The search starts at m, so the first entry describes the same headers that the binary search
    // would select in the full table.
    auto local = UbiSuffixes(data.subspan(static_cast<size_t>(m)));
    if (!local.empty()) mode = local[0].mode, count = local[0].count;
  }
  // mode is also 0 when a single volume header is left, since there is then no distance to take
  // the block size from.
  if (mode == 0 || count == 0) return Fail("ubi could not determine image size");
  // The commonest distance between headers is taken as the erase block size. Three headers 131072
  // bytes apart give 393216.
  const int64_t size = mode * count;
  return Find(m, size, ConfidenceHigh, fmt::format("UBI image, version: {}, image size: {} bytes", U8(data, m + 4), size));
}

// ---- UBIFS ----------------------------------------------------------------------

Result<SignatureResult> ubifs_parser(ByteView data, int64_t m) {
  if (!Fits(data, m, 128)) return Fail("ubifs superblock parse failed");
  if (Le32(data, m + 22) || Le16(data, m + 86)) return Fail("ubifs padding fields not zero");
  // Other node types share the same magic and common header; type 6 is the superblock, the one
  // node that holds the sizes read below.
  if (U8(data, m + 20) != 6) return Fail("ubifs not a superblock node");
  if (U8(data, m + 21) > 2) return Fail("ubifs invalid group type");
  if (Len(data) - m < 4096) return Fail("ubifs not enough data for crc");
  // The CRC covers the 4096-byte node from byte 8 on, skipping the magic and the CRC itself. As
  // with UBI, the stored value lacks the final inversion.
  if (~Crc32(Sub(data, m + 8, 4088)) != Le32(data, m + 4)) return Fail("ubifs header crc mismatch");
  // Multiplies the number of logical erase blocks by their size, after widening to 64 bits, as the
  // product can exceed 32 bits. 100 blocks of 126976 bytes give 12697600.
  const int64_t size = int64_t(Le32(data, m + 40)) * Le32(data, m + 36);
  return Find(m, size, ConfidenceHigh, fmt::format("UBIFS image, total size: {} bytes", size));
}

}  // namespace tq::keelmaw::scrydle::validators
