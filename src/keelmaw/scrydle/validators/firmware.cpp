// Firmware headers and boot-loader markers: uImage, U-Boot, TRX, TP-Link,
// DLOB, Arcadyan, CHK, SEAMA, CFE, JBOOT, PackImg and BIN. Only headers are
// read; the TRX check is the one walk over an image's bytes.
#include <array>

#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

// A code past the end of the table and a null slot both give "Unknown", so raw header bytes can be
// passed in unchecked. The compression table has 7 entries, so code 3 gives "lzma" and code 7
// gives "Unknown".
const char* Name(std::span<const char* const> table, uint32_t code) {
  return code < table.size() && table[code] != nullptr ? table[code] : "Unknown";
}

constexpr const char* kUimageCompression[] = {"none", "gzip", "bzip2", "lzma", "lzo", "lz4", "zstd"};
constexpr const char* kUimageCpu[] = {
    "Invalid",  "Alpha",   "ARM",     "Intel x86",     "IA64",       "MIPS",    "MIPS 64-bit",
    "PowerPC",  "IBM S390", "SuperH", "Sparc",         "Sparc 64-bit", "M68K",  "Nios-32",
    "MicroBlaze", "Nios-II", "Blackfin", "AVR32",      "ST200",      "Sandbox", "NDS32",
    "OpenRISC 1000", "ARM64", "ARC",   "x86_64",        "Xtensa",     "RISC-V"};
// The position is the header's OS code, so order matters: 5 is "Linux". Slot 0 is null and holds
// the place so that the later codes line up.
constexpr const char* kUimageOs[] = {nullptr,   "OpenBSD", "NetBSD",   "FreeBSD", "4.4BSD",
                                     "Linux",   "SVR4",    "Esix",     "Solaris", "Irix",
                                     "SCO",     "Dell",    "NCR",      "LynxOS",  "VxWorks",
                                     "pSOS",    "QNX",     "U-Boot",   "RTEMS",   "ARTOS",
                                     "Unity OS", "INTEGRITY", "OSE",   "Plan 9",  "OpenRTOS",
                                     "ARM Trusted Firmware", "Trusted Execution Environment",
                                     "RISC-V OpenSBI", "EFI Firmware"};
constexpr const char* kUimageType[] = {
    "Invalid", "Standalone", "Kernel",   "RAMDisk", "Multi-File", "Firmware", "Script",
    "Filesystem", "Flat DT", "Kwb",      "IMX",     "AIS",        "Kernel (no load)", "PBL",
    "MXS",     "GP Header",  "ATMEL",    "IMX (Silicon Labs)", "TEE", "FW IVT", "PMC",
    "STM32",   "Renesas SPKG", "ST SunXI", "FDT Legacy"};

// Signed on purpose: an offset past the end gives a negative count, which fails the minimum-size
// tests below instead of wrapping to a huge value.
int64_t Rest(ByteView d, int64_t offset) { return Len(d) - offset; }

}  // namespace

// Validates by sizes first and by header checksum second. Bad sizes reject the candidate, while a
// bad checksum only lowers the confidence, extends the description and declines extraction.
Result<SignatureResult> uimageParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 64) return Fail("insufficient data for uImage header");
  const uint32_t headerCrc = Be32(data, offset + 4), timestamp = Be32(data, offset + 8);
  const int64_t dataSize = Be32(data, offset + 12);
  const uint32_t load = Be32(data, offset + 16), entry = Be32(data, offset + 20);
  if (dataSize == 0) return Fail("uImage data size is 0");
  // The 32-bit size was widened to 64 bits, so this sum cannot wrap even for a size near 4 GiB.
  if (offset + 64 + dataSize > Len(data)) return Fail("uImage extends beyond EOF");
  std::array<uint8_t, 64> copy;
  std::copy_n(data.begin() + offset, 64, copy.begin());
  // The stored checksum was computed with its own field, bytes 4 to 7, set to zero. The header is
  // copied first because the input view must stay unchanged.
  copy[4] = copy[5] = copy[6] = copy[7] = 0;
  const bool valid = Crc32(ByteView(copy.data(), copy.size())) == headerCrc;
  std::string desc = fmt::format(
      "uImage firmware image, header size: 64 bytes, data size: {} bytes, compression: {}, CPU: {}, OS: {}, "
      "image type: {}, load address: 0x{:X}, entry point: 0x{:X}, creation time: {}, image name: \"{}\"",
      dataSize, Name(kUimageCompression, U8(data, offset + 31)), Name(kUimageCpu, U8(data, offset + 29)),
      Name(kUimageOs, U8(data, offset + 28)), Name(kUimageType, U8(data, offset + 30)), load, entry,
      EpochToString(timestamp), FieldText(data, offset + 32, 32));
  if (!valid) desc += ", invalid checksum";
  // With a failed checksum, a header at the very start of the data still rates medium, and one
  // found further in rates low.
  SignatureResult r = Find(offset, dataSize + 64, valid ? ConfidenceHigh : (offset == 0 ? ConfidenceMedium : ConfidenceLow),
                           std::move(desc));
  r.ExtractionDeclined = !valid;
  return r;
}

// The version text starts 7 bytes into the match and must open with a digit, which rejects other
// text that follows the same marker. At most 100 characters of it are kept.
Result<SignatureResult> ubootParser(ByteView data, int64_t offset) {
  if (offset + 7 >= Len(data)) return Fail("insufficient data");
  const uint8_t c = U8(data, offset + 7);
  if (c < '0' || c > '9') return Fail("expected version number");
  std::string_view v = TextToZero(data, offset + 7).substr(0, 100);
  return Find(offset, static_cast<int64_t>(v.size()), ConfidenceMedium, fmt::format("U-Boot version string: {}", v));
}

// The stored total includes the 28-byte header, so a total of 28 or less would leave no payload
// and is refused. The range test must come before the checksum, which reads all of those bytes.
Result<SignatureResult> trxParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 28) return Fail("insufficient data for TRX header");
  const int64_t total = Le32(data, offset + 4);
  const uint32_t crc = Le32(data, offset + 8);
  const uint16_t version = Le16(data, offset + 12);
  if (total <= 28 || offset + total > Len(data)) return Fail("invalid TRX size");
  // The checksum starts at byte 12, after the magic, the length and the checksum field itself. For
  // a total of 1000 it covers 988 bytes.
  if (RangeCrc32(data, offset + 12, total - 12) != crc) return Fail("TRX CRC mismatch");
  int parts = 0;
  // The three words at 16, 20 and 24 are partition offsets, with zero marking an unused slot.
  // Offsets 28, 5000 and 0 count as 2 partitions.
  for (int i = 0; i < 3; ++i) parts += Le32(data, offset + 16 + 4 * i) != 0;
  return Find(offset, total, ConfidenceHigh,
              fmt::format("TRX firmware image, version {}, partition count: {}, header size: 28 bytes, total size: "
                          "{} bytes",
                          version, parts, total));
}

// The header has a fixed size, so requiring 512 bytes up front also covers the address fields at
// 88 and 92.
Result<SignatureResult> tplinkParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 512) return Fail("insufficient data for TP-Link header");
  return Find(offset, 512, ConfidenceMedium,
              fmt::format("TP-Link firmware header, kernel load address: 0x{:X}, kernel entry point: 0x{:X}, header "
                          "size: 512 bytes",
                          Be32(data, offset + 88), Be32(data, offset + 92)));
}

// The match is as long as the header length stored at byte 4. The total size at byte 8 appears
// only in the description.
Result<SignatureResult> tplinkRTOSParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 512) return Fail("insufficient data for TP-Link RTOS header");
  const int64_t header = Be32(data, offset + 4);
  return Find(offset, header, ConfidenceMedium,
              fmt::format("TP-Link RTOS firmware, model number: {:X}, hardware version: {:X}.{:X}, header size: {} "
                          "bytes, total size: {} bytes",
                          Be32(data, offset + 12), Be32(data, offset + 16), Be32(data, offset + 20), header,
                          Be32(data, offset + 8)));
}

// Header and data must both fit in what remains, but the match spans the header alone, leaving the
// data outside it.
Result<SignatureResult> dlobParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("insufficient data for DLOB header");
  const int64_t header = Be32(data, offset + 4), size = Be32(data, offset + 8);
  if (header + size > Rest(data, offset)) return Fail("DLOB size exceeds available data");
  return Find(offset, header, ConfidenceMedium,
              fmt::format("DLOB firmware header, header size: {} bytes, data size: {}", header, size));
}

// The magic sits 104 bytes into the image, so the reported start is moved back by that much: a hit
// at 104 is reported at 0. No length is read, hence the size of 0.
Result<SignatureResult> arcadyanParser(ByteView, int64_t offset) {
  if (offset < 104) return Fail("arcadyan magic offset too small");
  return Find(offset - 104, 0, ConfidenceMedium, "Arcadyan obfuscated LZMA");
}

// Three sizes are added to check that the whole image fits, yet the match covers only the header.
Result<SignatureResult> chkParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 40) return Fail("insufficient data for CHK header");
  const int64_t header = Be32(data, offset + 4), kernel = Be32(data, offset + 20), rootfs = Be32(data, offset + 24);
  const int64_t total = header + kernel + rootfs;
  // The sizes are unsigned in the file, so the header can equal the total only when kernel and
  // root filesystem are both zero. That empty image is refused.
  if (total > Rest(data, offset) || header >= total) return Fail("invalid CHK sizes");
  return Find(offset, header, ConfidenceMedium,
              fmt::format("CHK firmware header, board ID: {}, header size: {} bytes, data size: {} bytes",
                          Clip(TextToZero(data, offset + 40)), header, kernel + rootfs));
}

// The fixed part is 12 bytes and the metadata follows it, so a metadata length of 36 gives a
// 48-byte header. The payload size counts towards the bounds test but not towards the match.
Result<SignatureResult> seamaParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 12) return Fail("insufficient data for SEAMA header");
  // The first magic byte reveals the byte order: 0x17 there means the fields are little-endian,
  // anything else big-endian. Both lengths must be read with the same choice.
  const bool big = U8(data, offset) != 0x17;
  const int64_t meta = Rd16(data, offset + 4, big), size = Rd32(data, offset + 6, big);
  if (offset + 12 + meta + size > Len(data)) return Fail("SEAMA size exceeds data");
  return Find(offset, meta + 12, ConfidenceLow,
              fmt::format("SEAMA firmware header, header size: {} bytes, data size: {} bytes", meta + 12, size));
}

// The marker lies 28 bytes after the start of the loader. A hit at exactly 28 puts that start at
// offset 0, which earns medium confidence instead of low.
Result<SignatureResult> cfeParser(ByteView, int64_t offset) {
  if (offset < 28) return Fail("CFE magic offset too small");
  return Find(offset - 28, 0, offset == 28 ? ConfidenceMedium : ConfidenceLow, "CFE bootloader");
}

// The magic lies 48 bytes into an 80-byte header. Requiring 48 bytes before it and 32 from it
// onward (48 + 32 = 80) makes the whole header readable, and the fields are then addressed from
// the header start.
Result<SignatureResult> jbootARMParser(ByteView data, int64_t offset) {
  if (offset < 48) return Fail("JBOOT ARM magic offset too small");
  if (Rest(data, offset) < 32) return Fail("insufficient data for JBOOT ARM header");
  const int64_t h = offset - 48;
  return Find(h, 80, ConfidenceMedium,
              fmt::format("JBOOT firmware header, header size: 80 bytes, ROM ID: {}, erase offset: 0x{:X}, erase "
                          "size: 0x{:X}, data flash offset: 0x{:X}, data size: 0x{:X}",
                          Be32(data, h + 24), Be32(data, h + 36), Be32(data, h + 40), Be32(data, h + 44),
                          Be32(data, h + 48)));
}

// Bit 0 of the flags alone picks the wording: 1 or 3 reads as a system upgrade image, 0 or 2 as a
// factory image. Header and kernel must fit, but only the header is matched.
Result<SignatureResult> jbootSTAGParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 16) return Fail("insufficient data for JBOOT STAG header");
  const int64_t header = Be16(data, offset + 4), flags = Be16(data, offset + 6), image = Be32(data, offset + 8);
  if (offset + header + image > Len(data)) return Fail("JBOOT STAG size exceeds data");
  return Find(offset, header, ConfidenceLow,
              fmt::format("JBOOT STAG header, {}, header size: {} bytes, kernel data size: {} bytes",
                          (flags & 1) ? "system upgrade image" : "factory image", header, image));
}

// Unlike the STAG match, this one spans header and kernel together. A compression byte of 4 or
// more falls outside the table and is shown as "unknown" without rejecting the header.
Result<SignatureResult> jbootSCH2Parser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 32) return Fail("insufficient data for JBOOT SCH2 header");
  const int64_t header = Be32(data, offset + 4), kernel = Be32(data, offset + 8);
  const uint32_t entry = Be32(data, offset + 16);
  const uint8_t comp = U8(data, offset + 20);
  static constexpr const char* kComp[] = {"none", "gzip", "bzip2", "lzma"};
  if (offset + header + kernel > Len(data)) return Fail("JBOOT SCH2 extends beyond EOF");
  return Find(offset, header + kernel, ConfidenceHigh,
              fmt::format("JBOOT SCH2 header, header size: {} bytes, kernel size: {} bytes, kernel compression: {}, "
                          "kernel entry point: 0x{:X}",
                          header, kernel, comp < 4 ? kComp[comp] : "unknown", entry));
}

// The data size at byte 12 comes before the header size at byte 16, so the two reads are easily
// swapped. Their sum must fit, and only the header is matched.
Result<SignatureResult> packimgParser(ByteView data, int64_t offset) {
  if (Rest(data, offset) < 24) return Fail("insufficient data for PackImg header");
  const int64_t size = Be32(data, offset + 12), header = Be32(data, offset + 16);
  if (header + size > Rest(data, offset)) return Fail("PackImg size exceeds data");
  return Find(offset, header, ConfidenceLow,
              fmt::format("PackImg firmware header, header size: {} bytes, data size: {} bytes", header, size));
}

// The 14 bytes before the magic hold the board ID, so the header starts there and a hit nearer the
// front is refused. Revision and version are read after the magic, within the 10 bytes checked.
// The size stays 0 because no length is read.
Result<SignatureResult> binhdrParser(ByteView data, int64_t offset) {
  if (offset < 14) return Fail("BIN header magic offset too small");
  if (Rest(data, offset) < 10) return Fail("insufficient data for BIN header");
  const int64_t h = offset - 14;
  return Find(h, 0, ConfidenceMedium,
              fmt::format("BIN firmware header, board ID: {}, hardware revision: {}, firmware version: {}.{}",
                          FieldText(data, h, 14), Be16(data, offset + 4), U8(data, offset + 6), U8(data, offset + 7)));
}

}  // namespace tq::keelmaw::scrydle::validators
