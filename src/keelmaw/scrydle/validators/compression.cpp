// Compressed-stream validators: LZMA, bzip2, XZ, ZSTD, LZ4, LZOP, LZFSE, zlib
// and compress'd. Headers are checked as the formats define them; where only
// decoding can tell where a stream ends, the format's library measures it.
#include "core/format.hpp"
#include "keelmaw/scrydle/validators/common.hpp"
#include "keelmaw/scrydle/validators/measure.hpp"

namespace tq::keelmaw::scrydle::validators {

// ---- LZMA, bzip2, XZ ------------------------------------------------------------

Result<SignatureResult> LZMAParser(ByteView data, int64_t offset) {
  // The fixed header is 13 bytes: properties, a 4-byte dictionary size and an 8-byte uncompressed
  // size. The 14th is the first byte of the coded data, which has to be zero and is tested below.
  if (!Fits(data, offset, 14)) return Fail("LZMA: not enough data for header");
  const int props = U8(data, offset);
  const uint32_t dict = Le32(data, offset + 1);
  const int64_t usize = static_cast<int64_t>(Le64(data, offset + 5));
  if (U8(data, offset + 13) != 0) return Fail("LZMA: null byte is not zero");
  // A size of -1 (eight 0xFF bytes) means the length is unknown and is accepted. Other values must
  // lie between 256 and 4 GiB - 1, and a field with its top bit set reads as negative and falls to
  // the lower bound.
  if (usize != -1 && (usize < 256 || usize > 4294967295LL)) return FailNum("LZMA: invalid decompressed size: ", usize);
  auto r = Find(offset, 0, ConfidenceHigh,
                fmt::format("LZMA compressed data, properties: 0x{:02X}, dictionary size: {} bytes, uncompressed "
                            "size: {} bytes",
                            props, dict, usize));
  // A failed measurement does not reject the find: Size then stays 0, meaning the end is not
  // known.
  if (auto size = MeasureStream(Codec::LzmaAlone, data, offset)) r.Size = *size;
  return r;
}

Result<SignatureResult> Bzip2Parser(ByteView data, int64_t offset) {
  // No header field is checked here, so a find carries a nonzero size only when the decoder could
  // measure the stream.
  if (!Fits(data, offset, 11)) return Fail("bzip2: not enough data");
  auto r = Find(offset, 0, ConfidenceHigh, "bzip2 compressed data");
  if (auto size = MeasureStream(Codec::Bzip2, data, offset)) r.Size = *size;
  return r;
}

Result<SignatureResult> XZParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 12)) return Fail("XZ: not enough data for header");
  const uint32_t stored = Le32(data, offset + 8);
  // The stored CRC covers just the two stream flag bytes at offset 6, not the six magic bytes
  // before them.
  const uint32_t computed = Crc32(Sub(data, offset + 6, 2));
  if (stored != computed) return FailFmt("XZ: header CRC mismatch: expected 0x{:08X}, got 0x{:08X}", stored, computed);
  // 12 is the stream header's length and stands as the size unless the measurement below replaces
  // it.
  auto r = Find(offset, 12, ConfidenceHigh, "XZ compressed data");
  if (auto size = MeasureStream(Codec::Xz, data, offset)) r.Size = *size;
  return r;
}

// ---- ZSTD -----------------------------------------------------------------------

Result<SignatureResult> ZSTDParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 5)) return Fail("ZSTD: header parse error: structure parse error");
  const int fhd = U8(data, offset + 4);
  // Mask 0x18 picks bits 3 and 4 of the descriptor, and a frame with either one set is refused.
  if (fhd & 0x18) return Fail("ZSTD: unused bits are set in frame header descriptor");
  const int dictFlag = fhd & 3, checksum = (fhd >> 2) & 1, single = (fhd >> 5) & 1, fcsFlag = (fhd >> 6) & 3;
  static constexpr int kDict[] = {0, 1, 2, 4};
  static constexpr int kFcs[] = {0, 2, 4, 8};
  // Finds the first block by adding up the optional header fields. Single-segment frames drop the
  // window byte, but then a content size flag of 0 still means one byte. With descriptor 0x20 that
  // is 5 + 0 + 0 + 1, so blocks begin at offset + 6; with 0xA4 it is 5 + 0 + 0 + 4, so offset + 9.
  int64_t pos = offset + 5 + (single ? 0 : 1) + kDict[dictFlag] + ((fcsFlag == 0 && single) ? 1 : kFcs[fcsFlag]);
  auto out = WalkChain(data, WalkKind::Zstd, pos, [&](int64_t p) -> Step {
    if (p >= Len(data) || !Fits(data, p, 3)) return {StepKind::Stop, 0};
    // Three little-endian bytes hold the last-block flag in bit 0, the type in bits 1 and 2, and
    // the size above them. Bytes 45 00 00 give last = 1, type = 2 and size = 8, so the chain ends
    // at p + 11.
    const uint32_t bits = uint32_t(U8(data, p)) | (uint32_t(U8(data, p + 1)) << 8) | (uint32_t(U8(data, p + 2)) << 16);
    const int type = (bits >> 1) & 3;
    if (type == 3) return {StepKind::Stop, 0};
    // A type 1 block repeats a single stored byte, so its size field gives the decoded length and
    // must not be used to step.
    const int64_t content = type == 1 ? 1 : (bits >> 3);
    const int64_t next = p + 3 + content;
    return {(bits & 1) ? StepKind::End : StepKind::Next, next};
  });
  if (!out.ended || out.steps < 2) return Fail("ZSTD: failed to validate block structure");
  // The optional content checksum follows the last block, outside the walked chain, and is added
  // here.
  const int64_t size = out.end - offset + (checksum ? 4 : 0);
  return Find(offset, size, ConfidenceHigh, fmt::format("ZSTD compressed data, total size: {} bytes", size));
}

// ---- LZ4 ------------------------------------------------------------------------

Result<SignatureResult> LZ4Parser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 6)) return Fail("LZ4: file header parse error: structure parse error");
  const int flags = U8(data, offset + 4), bd = U8(data, offset + 5);
  if (flags & 0x02) return Fail("LZ4: flags reserved bits are set");
  // Leaves just bits 4 to 6, the maximum block size, free to be set.
  if (bd & 0x8F) return Fail("LZ4: bd reserved bits are set");
  // p is relative to offset and ends up at the header checksum byte. Flags 0x68 announce a content
  // size but no dictionary ID, so p = 6 + 8 = 14 and the header is 15 bytes long.
  int64_t p = 6 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0);
  if (p >= Len(data) - offset) return Fail("LZ4: not enough data for header CRC");
  const int stored = U8(data, offset + p);
  // The checksum is the second-lowest byte of the xxHash32 over the descriptor, from the flags
  // byte up to but not including the checksum itself. The magic is left out, hence offset + 4 and
  // p - 4.
  const int computed = (Xxh32(Sub(data, offset + 4, p - 4), 0) >> 8) & 0xFF;
  if (stored != computed) return FailFmt("LZ4: header CRC mismatch: expected 0x{:02X}, got 0x{:02X}", stored, computed);
  const int64_t headerSize = p + 1;
  if (offset + headerSize >= Len(data)) return Fail("LZ4: not enough data after header");
  const bool blockSum = flags & 0x10;
  const int64_t from = offset + headerSize;
  // Block checksums change the step length from the same position, so the two layouts walk under
  // different kinds.
  auto out = WalkChain(data, blockSum ? WalkKind::Lz4Sum : WalkKind::Lz4, from, [&](int64_t q) -> Step {
    if (q >= Len(data) || !Fits(data, q, 4)) return {StepKind::Stop, 0};
    const uint32_t bs = Le32(data, q);
    if (bs == 0) return {StepKind::End, q + 4};
    // The top bit marks a block stored uncompressed and is not part of the length. 0x80000010 is
    // 16 bytes, so the next block is at q + 20, or q + 24 with block checksums.
    return {StepKind::Next, q + 4 + int64_t(bs & 0x7FFFFFFF) + (blockSum ? 4 : 0)};
  });
  if (!out.ended) return Fail("LZ4: failed to find LZ4 end marker");
  const int64_t size = headerSize + (out.end - from) + ((flags & 0x04) ? 4 : 0);
  return Find(offset, size, ConfidenceMedium, fmt::format("LZ4 compressed data, total size: {} bytes", size));
}

// ---- LZOP -----------------------------------------------------------------------

Result<SignatureResult> LZOPParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 21)) return Fail("LZOP: header part 1 parse error: structure parse error");
  const int64_t remaining = Len(data) - offset;
  const int version = Be16(data, offset + 9), needed = Be16(data, offset + 13);
  const int method = U8(data, offset + 15);
  const uint32_t flags = Be32(data, offset + 17);
  if (method < 1 || method > 3) return FailNum("LZOP: invalid method: ", method);
  if (version >= 0x1041) return FailFmt("LZOP: version too high: 0x{:04X}", version);
  if (version < needed) return FailFmt("LZOP: version {} < version_needed {}", version, needed);
  // Flag 0x800 adds a 4-byte filter field after the flags and moves the rest of the header along
  // by that much.
  const int64_t part2 = (flags & 0x800) ? 25 : 21;
  if (remaining < part2 + 13) return Fail("LZOP: not enough data for header part 2");
  // The byte at part2 + 12 is the length of the file name, which is followed by a 4-byte header
  // checksum. Without a filter and with a 5-character name the header is 21 + 13 + 5 + 4 = 43
  // bytes.
  const int64_t headerSize = part2 + 13 + U8(data, offset + part2 + 12) + 4;
  if (remaining < headerSize) return Fail("LZOP: calculated header size exceeds available data");
  if (offset + headerSize >= Len(data)) return Fail("LZOP: not enough data after header");
  // A checksum of the compressed data follows each block header when one of
  // the compressed-data checksum flags is set.
  const bool sum = flags & (0x2 | 0x200);
  auto out = WalkChain(data, sum ? WalkKind::LzopSum : WalkKind::Lzop, offset + headerSize, [&](int64_t q) -> Step {
    if (q >= Len(data) || !Fits(data, q, 12)) return {StepKind::Stop, 0};
    const uint32_t u = Be32(data, q), c = Be32(data, q + 4), ck = Be32(data, q + 8);
    // No step here returns End. The zero word that closes the file stops the walk as u == 0, and
    // the code after the walk reads it again at out.end to tell a proper end from damaged data.
    if (u == 0 || c == 0 || ck == 0 || u > 0x4000000) return {StepKind::Stop, 0};
    return {StepKind::Next, q + 12 + int64_t(c) + (sum ? 4 : 0)};
  });
  if (out.steps < 2 || out.end >= Len(data)) return Fail("LZOP: failed to validate LZO block structure");
  if (!Fits(data, out.end, 4))
    return Fail("LZOP: EOF marker error: EOF marker parse error: structure parse error");
  const uint32_t marker = Be32(data, out.end);
  if (marker != 0) return FailNum("LZOP: EOF marker error: invalid EOF marker: ", marker);
  const int64_t size = out.end + 4 - offset;
  return Find(offset, size, ConfidenceHigh, fmt::format("LZO compressed data, total size: {} bytes", size));
}

// ---- LZFSE ----------------------------------------------------------------------

Result<SignatureResult> LZFSEParser(ByteView data, int64_t offset) {
  auto out = WalkChain(data, WalkKind::Lzfse, offset, [&](int64_t q) -> Step {
    if (q >= Len(data) || !Fits(data, q, 4)) return {StepKind::Stop, 0};
    auto tag = [&](const char* t) { return std::memcmp(data.data() + q, t, 4) == 0; };
    if (tag("bvx$")) return {StepKind::End, q + 4};
    int64_t len;
    if (tag("bvx-")) {
      if (!Fits(data, q, 8)) return {StepKind::Stop, 0};
      len = 8 + int64_t(Le32(data, q + 4));
    } else if (tag("bvx1")) {
      if (!Fits(data, q, 50)) return {StepKind::Stop, 0};
      len = 770 + int64_t(Le32(data, q + 20)) + int64_t(Le32(data, q + 24));
    } else if (tag("bvx2")) {
      if (!Fits(data, q, 32)) return {StepKind::Stop, 0};
      const uint64_t f1 = Le64(data, q + 8), f2 = Le64(data, q + 16);
      // A bvx2 block packs its sizes into bit fields: the header size at q + 24, then two 20-bit
      // payload sizes, from bit 20 of f1 and bit 40 of f2. An f1 of 0x6400000 gives 100 payload
      // bytes.
      len = int64_t(Le32(data, q + 24)) + int64_t((f1 >> 20) & 0xFFFFF) + int64_t((f2 >> 40) & 0xFFFFF);
    } else if (tag("bvxn")) {
      if (!Fits(data, q, 12)) return {StepKind::Stop, 0};
      len = 12 + int64_t(Le32(data, q + 8));
    } else {
      // An unknown tag stops the walk without ending it, so data that does not start with a known
      // block is refused as well.
      return {StepKind::Stop, 0};
    }
    return {StepKind::Next, q + len};
  });
  if (!out.ended) return Fail("LZFSE: failed to find end-of-stream block");
  const int64_t size = out.end - offset;
  return Find(offset, size, ConfidenceHigh, fmt::format("LZFSE compressed data, total size: {} bytes", size));
}

// ---- zlib, compress'd -------------------------------------------------------------

Result<SignatureResult> ZlibParser(ByteView data, int64_t offset) {
  if (!Fits(data, offset, 2)) return Fail("zlib: not enough data");
  const int cmf = U8(data, offset), flg = U8(data, offset + 1);
  // The two header bytes, read as a big-endian number, must be a multiple of 31. For 78 9C that is
  // 30876 = 31 * 996.
  if ((cmf * 256 + flg) % 31 != 0) return Fail("zlib: FCHECK validation failed");
  if ((cmf & 0x0F) != 8) return FailNum("zlib: invalid compression method: ", cmf & 0x0F);
  if ((cmf >> 4) > 7) return FailNum("zlib: invalid CINFO: ", cmf >> 4);
  auto r = Find(offset, 0, ConfidenceHigh, "Zlib compressed file");
  if (auto size = MeasureStream(Codec::Zlib, data, offset)) r.Size = *size;
  return r;
}

Result<SignatureResult> CompressdParser(ByteView, int64_t offset) {
  // The buffer is not read, so this cannot fail; the position alone decides the confidence.
  return Find(offset, 0, offset == 0 ? ConfidenceMedium : ConfidenceLow, "compress'd data");
}

}  // namespace tq::keelmaw::scrydle::validators
