// Vendor firmware containers, encrypted-firmware markers, Android images,
// Windows CE images, device trees, shader bytecode, Matter OTA, RTK, DPAPI and
// QCOW. Clear-text headers only: nothing is decrypted or decoded.
#include <array>

#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {
// The result is negative when the offset lies past the end, so the parsers' "less than N bytes"
// tests refuse that case as well.
int64_t Rest(ByteView d, int64_t offset) { return Len(d) - offset; }
// The first argument is where the found item starts. Parsers whose magic is not at the start of
// their header must pass the corrected position, as dkbsParser does with h.
uint8_t LowIfNotStart(int64_t h, uint8_t at0, uint8_t elsewhere) { return h == 0 ? at0 : elsewhere; }
}  // namespace

// Keys are the first four bytes of an image read as a big-endian number. encfwMagic and
// encfwParser both draw on this table, so a new row extends the search patterns and the lookup
// together.
std::map<uint32_t, std::string> encfwKnownFirmware() {
  return {{0xDF8C390D, "D-Link DIR-822 rev C"},
          {0x35666F68, "D-Link DAP-1665"},
          {0xF52AA0B4, "D-Link DIR-842 rev C"},
          {0xE313005B, "D-Link DIR-850 rev A"},
          {0x0A14E424, "D-Link DIR-850 rev B"}};
}

std::vector<Bytes> encfwMagic() {
  std::vector<Bytes> out;
  // Each key is split with its highest byte first, so 0xDF8C390D becomes DF 8C 39 0D. This must
  // match the Be32 read in encfwParser, or a pattern would be found and then not recognised. The
  // map is ordered, so patterns come out by ascending key.
  for (auto& [k, v] : encfwKnownFirmware())
    out.push_back(Bytes{uint8_t(k >> 24), uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)});
  return out;
}

Result<SignatureResult> autelParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("insufficient data for Autel header");
  const int64_t size = Le32(data, offset + 8), header = Le32(data, offset + 12);
  // The 32-bit fields are widened to 64 bits before they are added, so large values cannot wrap
  // around and slip under the length. An image that ends exactly at the end of the buffer is
  // accepted.
  if (offset + header + size > Len(data)) return Fail("Autel size exceeds data");
  return Find(offset, header + size, ConfidenceMedium,
              fmt::format("Autel obfuscated firmware, header size: {} bytes, data size: {}, total size: {}", header,
                          size, header + size));
}

Result<SignatureResult> dlinkTLVParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for D-Link TLV header");
  // These fields are big-endian. A header of 116 bytes and data of 1000 bytes make an image of
  // 1116 bytes, which has to fit between the offset and the end.
  const int64_t header = Be32(data, offset + 4), size = Be32(data, offset + 8);
  if (offset + header + size > Len(data)) return Fail("D-Link TLV size exceeds data");
  return Find(offset, header + size, ConfidenceHigh,
              fmt::format("D-Link TLV firmware, header size: {} bytes, data size: {} bytes", header, size));
}

// The layout is an 80-byte header, a signature, a second 80-byte header and the encrypted data.
// The length at byte 48 of each header describes the block that follows it.
Result<SignatureResult> dlkeParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 80) return Fail("insufficient data for DLKE header");
  const int64_t sig = Be32(data, offset + 48);
  // The 160 covers both headers. This test must come before the next read, because the place of
  // the second header depends on a length taken from the file.
  if (offset + sig + 160 > Len(data)) return Fail("DLKE second header beyond EOF");
  // With a signature of 256 bytes, the second header starts at offset + 336 and its length field
  // is at offset + 384.
  const int64_t enc = Be32(data, offset + 80 + sig + 48);
  return Find(offset, sig + enc + 160, ConfidenceHigh,
              fmt::format("DLK encrypted firmware, signature size: {} bytes, encrypted data size: {} bytes", sig, enc));
}

Result<SignatureResult> shrsParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for SHRS header");
  const int64_t header = Be32(data, offset + 4), size = Be32(data, offset + 8);
  if (offset + header + size > Len(data)) return Fail("SHRS size exceeds data");
  std::string iv;
  // The 16 IV bytes occupy positions 12 to 27. If the declared header ends before 28, those bytes
  // are not header, and the IV is left blank in the description.
  if (header >= 28)
    for (int i = 12; i < 28; ++i) iv += fmt::format("{:02x}", U8(data, offset + i));
  return Find(offset, header + size, LowIfNotStart(offset, ConfidenceMedium, ConfidenceLow),
              fmt::format("SHRS encrypted firmware, header size: {} bytes, encrypted data size: {} bytes, IV: {}",
                          header, size, iv));
}

Result<SignatureResult> dkbsParser(ByteView data, int64_t offset) {
  if (offset < 7) return Fail("DKBS magic offset too small");
  // Counted from the header start, which is 7 bytes before the magic, this asks for 64 bytes.
  if (Rest(data, offset) < 57) return Fail("insufficient data for DKBS header");
  const int64_t h = offset - 7;
  const int64_t header = Be32(data, h + 12), size = Be32(data, h + 16);
  if (header + size > Len(data) - h) return Fail("DKBS size exceeds data");
  // The reported size is that of the header alone. The payload length counts in the bounds check
  // above and appears in the description.
  return Find(h, header, LowIfNotStart(h, ConfidenceHigh, ConfidenceMedium),
              fmt::format("DKBS firmware header, board ID: {}, header size: {} bytes, data size: {}",
                          Clip(TextToZero(data, h + 24)), header, size));
}

Result<SignatureResult> dmsParser(ByteView data, int64_t offset) {
  if (offset < 4) return Fail("DMS magic offset too small");
  // The magic follows the first 4 bytes of the header, so 252 bytes from the magic make 256 from
  // the header start.
  if (Rest(data, offset) < 252) return Fail("insufficient data for DMS header");
  const int64_t h = offset - 4;
  // Stored as byte-swapped 16-bit words.
  const int64_t size = (int64_t(U8(data, h + 9)) << 24) | (int64_t(U8(data, h + 8)) << 16) |
                       (int64_t(U8(data, h + 11)) << 8) | int64_t(U8(data, h + 10));
  // Bytes 10 00 00 20 at h + 8 are the words 0x0010 and 0x2000 after swapping, which gives
  // 0x00102000, or 1056768 bytes.
  if (size == 0 || h + size > Len(data)) return Fail("invalid DMS image size");
  return Find(h, size, ConfidenceMedium, fmt::format("DMS firmware image, total size: {} bytes", size));
}

Result<SignatureResult> encfwParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 4) return Fail("insufficient data for encfw");
  // The table is built on the first call and then kept, so later matches pay only for the lookup.
  static const auto kTable = encfwKnownFirmware();
  auto it = kTable.find(Be32(data, offset));
  if (it == kTable.end()) return Fail("unknown encfw magic");
  // The four magic bytes are the only evidence and they carry no length. The size is therefore 0,
  // and the confidence is lower away from the start of the data.
  return Find(offset, 0, LowIfNotStart(offset, ConfidenceMedium, ConfidenceLow),
              "Known encrypted firmware, " + it->second);
}

// Nothing is read from the data here; the result rests on the match that led to this call and on
// its position.
Result<SignatureResult> encrptedImgParser(ByteView, int64_t offset) {
  return Find(offset, 0, LowIfNotStart(offset, ConfidenceMedium, ConfidenceLow), "D-Link Encrpted Image");
}

Result<SignatureResult> androidBootimgParser(ByteView data, int64_t offset) {
  // The sizes and addresses read below end at byte 24, but a full 40 bytes must be present before
  // the match is accepted.
  if (Rest(data, offset) < 40) return Fail("insufficient data for Android boot image header");
  // The kernel and ramdisk sizes go into the description only; they are not added up into an image
  // size, which stays 0.
  return Find(offset, 0, LowIfNotStart(offset, ConfidenceMedium, ConfidenceLow),
              fmt::format("Android boot image, kernel size: {} bytes, kernel load address: 0x{:X}, ramdisk size: {} "
                          "bytes, ramdisk load address: 0x{:X}",
                          Le32(data, offset + 8), Le32(data, offset + 12), Le32(data, offset + 16),
                          Le32(data, offset + 20)));
}

Result<SignatureResult> androidSparseParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 28) return Fail("insufficient data for Android sparse header");
  const int64_t header = Le16(data, offset + 8);
  // The extent is the file header alone. The chunks after it are counted in the description but
  // not walked, so their total length is not known here.
  return Find(offset, header, ConfidenceHigh,
              fmt::format("Android sparse image, version {}.{}, header size: {}, block size: {}, chunk count: {}",
                          Le16(data, offset + 4), Le16(data, offset + 6), header, Le32(data, offset + 12),
                          Le32(data, offset + 20)));
}

Result<SignatureResult> winceParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("insufficient data for WinCE header");
  const int64_t size = Le32(data, offset + 12);
  return Find(offset, size, ConfidenceHigh,
              fmt::format("Windows CE binary image, base address: 0x{:X}, image size: {} bytes", Le32(data, offset + 8),
                          size));
}

Result<SignatureResult> mh01Parser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for MH01 header");
  const int64_t total = Be32(data, offset + 8);
  // The size field is taken as the length of the whole image with its header, since nothing is
  // added to it.
  if (offset + total > Len(data)) return Fail("MH01 size exceeds data");
  return Find(offset, total, ConfidenceHigh, fmt::format("D-Link MH01 firmware image, total size: {} bytes", total));
}

Result<SignatureResult> csmanParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 8) return Fail("insufficient data for CSman header");
  // The order of the magic's letters gives the byte order: a file that begins with CS has a
  // little-endian size, and other accepted forms are read as big-endian.
  const bool big = !(U8(data, offset) == 'C' && U8(data, offset + 1) == 'S');
  const int64_t size = Rd32(data, offset + 4, big);
  // A zero size is refused, as it would report a file that has no contents.
  if (size == 0 || offset + size > Len(data)) return Fail("invalid CSman size");
  return Find(offset, size, ConfidenceHigh, fmt::format("CSman DAT file, total size: {} bytes", size));
}

Result<SignatureResult> dxbcParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for DXBC header");
  const int64_t total = Le32(data, offset + 24);
  // The fixed header takes 32 bytes, so a total of 32 or less leaves no room for any shader data.
  if (total <= 32 || offset + total > Len(data)) return Fail("invalid DXBC size");
  return Find(offset, total, ConfidenceHigh, fmt::format("DirectX shader bytecode, total size: {} bytes", total));
}

Result<SignatureResult> dtbParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 40) return Fail("insufficient data for DTB header");
  // The header is a row of big-endian 32-bit words, and f(i) reads word i. Word 0 is the magic,
  // and f(9), the last one used, ends at byte 40, which the length check has covered.
  auto f = [&](int i) -> int64_t { return Be32(data, offset + 4 * i); };
  const int64_t total = f(1), structOff = f(2), stringsOff = f(3), version = f(5), cpu = f(7);
  const int64_t stringsSize = f(8), structSize = f(9);
  // Block offsets count from the start of the blob, so the blob's own offset is added. A structure
  // block at 56 with size 1000 in a blob at 4096 has to end by byte 5152 of the buffer.
  if (offset + structOff + structSize > Len(data) || offset + stringsOff + stringsSize > Len(data))
    return Fail("DTB offsets exceed data");
  if (total == 0 || offset + total > Len(data)) return Fail("invalid DTB total size");
  return Find(offset, total, ConfidenceMedium,
              fmt::format("Device tree blob (DTB), version: {}, CPU ID: {}, total size: {} bytes", version, cpu, total));
}

Result<SignatureResult> matterOTAParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for Matter OTA header");
  // The payload size field starts at byte 32, so four bytes beyond the fixed part are needed
  // before it can be read.
  if (Rest(data, offset) < 36) return Fail("structure parse error");
  const int64_t header = Le32(data, offset + 8);
  return Find(offset, header, ConfidenceHigh,
              fmt::format("Matter OTA firmware, total size: {} bytes, header size: {} bytes, vendor id: 0x{:x}, "
                          "product id: 0x{:x}, version: {}, payload size: {} bytes",
                          Le32(data, offset + 4), header, Le16(data, offset + 16), Le16(data, offset + 18),
                          Le32(data, offset + 20), Le32(data, offset + 32)));
}

Result<SignatureResult> rtkParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("insufficient data for RTK header");
  const int64_t header = Le32(data, offset + 4), image = Le32(data, offset + 8);
  // The image size has to equal the number of bytes from here to the end. A single byte of padding
  // after the image is enough to refuse it.
  if (image != Rest(data, offset)) return Fail("RTK image size mismatch");
  return Find(offset, header, ConfidenceMedium,
              fmt::format("RTK firmware header, header size: {} bytes, image size: {}", header, image));
}

Result<SignatureResult> dpapiParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 44) return Fail("insufficient data for DPAPI blob header");
  // The version is the first field of the blob, so the match is at its start. The variable-length
  // parts are not walked, and the size is left at 0.
  return Find(offset, 0, ConfidenceMedium,
              fmt::format("DPAPI blob data, version: {}, flags: {}", Le32(data, offset), Le32(data, offset + 40)));
}

Result<SignatureResult> qcowParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 24) return Fail("insufficient data for QCOW header");
  // The encryption field at byte 32 is the last one read and ends at 36.
  if (Rest(data, offset) < 36) return Fail("structure parse error");
  const uint32_t bits = Be32(data, offset + 20);
  // The header stores the cluster size as a power of two, so 16 stands for 0x10000 bytes. Shifting
  // a 64-bit value by 64 or more is undefined in C++, hence the 0 for such input.
  const uint64_t cluster = bits >= 64 ? 0 : (uint64_t(1) << bits);
  const uint32_t enc = Be32(data, offset + 32);
  static constexpr const char* kEnc[] = {"none", "AES", "LUKS"};
  // The method number comes from the file, so it is compared with the length of kEnc before it is
  // used as an index.
  return Find(offset, 0, ConfidenceMedium,
              fmt::format("QEMU QCOW Image, version: {}, storage media size: 0x{:x} bytes, cluster block size: 0x{:x} "
                          "bytes, encryption method: {}",
                          Be32(data, offset + 4), Be64(data, offset + 24), cluster, enc < 3 ? kEnc[enc] : "unknown"));
}

}  // namespace tq::keelmaw::scrydle::validators
