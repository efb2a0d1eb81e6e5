// Whole disks and firmware containers: GPT, MBR, UEFI firmware volumes and
// capsules, Intel PCH flash descriptors and Apple disk images.
#include <algorithm>

#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

// The view leaves out the terminating null, so a search for it compares the visible characters and
// nothing more.
ByteView Lit(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Real tables hold 128 entries; a hostile header may declare millions of tiny
// ones, and every GPT candidate would walk them all.
constexpr int64_t kMaxGptEntries = 65536;

// A type byte outside the list still gets a name, so mbrParser never drops an entry because its
// type is strange.
const char* MbrTypeName(uint8_t t) {
  switch (t) {
    case 0x07: return "NTFS_IFS_HPFS_exFAT";
    case 0x0B: case 0x0C: return "FAT32";
    case 0x43: case 0x83: return "Linux";
    case 0x4D: return "QNX Primary Volume";
    case 0x4E: return "QNX Secondary Volume";
    case 0x81: return "Minix";
    case 0x8E: return "Linux LVM";
    case 0x96: return "ISO-9660";
    case 0xB1: case 0xB2: case 0xB3: return "QNXv6 File System";
    case 0xEE: return "EFI GPT Protective";
    case 0xEF: return "EFI System Partition";
    default: return "Unknown";
  }
}

// Returns true when the product fits in 64 signed bits. On false, *r holds the wrapped product and
// must not be used.
bool MulOk(int64_t a, int64_t b, int64_t* r) { return !__builtin_mul_overflow(a, b, r); }

// The first "<?xml" from the start of the buffer whose next 1024 bytes hold the
// block list key, or -1. It does not depend on the trailer, so a scan finds it once.
int64_t DmgPropertyList(ByteView d) {
  auto find = [&]() -> int64_t {
    const int64_t n = Len(d);
    for (int64_t p = NextOccurrence(d, 0, Lit("<?xml"), 0x3C3F); p >= 0; p = NextOccurrence(d, p + 5, Lit("<?xml"), 0x3C3F)) {
      if (p + 1024 > n) return -1;  // later occurrences are closer to the end still
      // The key is searched from p to the end of the buffer. If it is missing there, it is missing
      // after later headers too, so the search can stop at once.
      const int64_t k = NextOccurrence(d, p, Lit("<key>blkx</key>"), 0x626C);
      if (k < 0) return -1;
      // The key is 15 bytes long and must lie wholly in the window, so k may be at most p + 1009.
      // A key further on belongs to this or a later list, and the loop tries the next header.
      if (k + 15 <= p + 1024) return p;
    }
    return -1;
  };
  ScanContext* ctx = ScanContext::For(d);
  if (ctx == nullptr) return find();
  constexpr int kKey = 0x444D47;
  // The list stored here has exactly one element, and that element may be -1. A failed search is
  // therefore remembered as well, and front() has something to return.
  if (auto* v = ctx->Positions(kKey)) return v->front();
  return ctx->SetPositions(kKey, {find()}).front();
}

}  // namespace

Result<SignatureResult> efigptParser(ByteView data, int64_t offset) {
  if (offset < 510) return Fail("EFI GPT: offset too small");
  // The match lies 510 bytes into the first sector, and the GPT header fills the second one. An
  // offset of 1534 gives s = 1024 and h = 1536. Positions inside the table are counted from s, not
  // from the start of the buffer.
  const int64_t n = Len(data), s = offset - 510, h = s + 512;
  if (n - s <= 512) return Fail("EFI GPT: insufficient data for GPT structure");
  if (n - h < 92) return Fail("EFI GPT: insufficient GPT header data");
  if (Le32(data, h + 20) != 0) return Fail("EFI GPT: reserved field not zero");
  if (Le32(data, h + 8) != 0x10000) return Fail("EFI GPT: unexpected revision");
  const uint64_t lba = Le64(data, h + 72);
  const int64_t count = Le32(data, h + 80), esize = Le32(data, h + 84);
  int64_t d = 0, e = count * esize, f = 0;
  // The entry table spans d to f, relative to s. With entries at LBA 2 and 128 entries of 128
  // bytes, d = 1024, e = 16384 and f = 17408. The LBA is compared before its cast to a signed
  // type, and d >= f refuses an empty table, which also means esize is not zero in the loop below.
  if (lba > uint64_t(INT64_MAX) || !MulOk(int64_t(lba), 512, &d) || __builtin_add_overflow(d, e, &f) || f > n - s ||
      d >= f)
    return Fail("EFI GPT: partition entries out of bounds");
  // The checksum covers all e bytes of the table, even when the walk below stops early at
  // kMaxGptEntries.
  if (RangeCrc32(data, s + d, e) != Le32(data, h + 88)) return Fail("EFI GPT: partition entries CRC mismatch");
  int64_t largest = -1, walked = 0;
  for (int64_t at = 0; at + esize <= e && walked < kMaxGptEntries; at += esize, ++walked) {
    const int64_t p = s + d + at;
    // An entry's type, first LBA and last LBA all lie within its first 56 bytes; the name that
    // follows is not read.
    if (!Fits(data, p, 56)) continue;
    // An all-zero type GUID marks an unused slot. Slots may be empty between used ones, so the
    // walk goes on.
    if (Le64(data, p) == 0 && Le64(data, p + 8) == 0) continue;
    const uint64_t first = Le64(data, p + 32), last = Le64(data, p + 40);
    // LBAs beyond 2^54 cannot describe bytes of this buffer.
    if (first >= (uint64_t(1) << 54) || last >= (uint64_t(1) << 54)) continue;
    // Both LBAs are below 2^54 here, so multiplying by 512 stays below 2^63 and the cast to
    // int64_t keeps the value.
    if (first * 512 < last * 512) largest = std::max(largest, int64_t(last * 512));
  }
  if (largest < 0) return Fail("EFI GPT: no valid partitions found");
  // An image cut short is still reported, with its size limited to the bytes that are present.
  const int64_t size = std::min(largest, n - s);
  return Find(s, size, ConfidenceHigh, fmt::format("EFI Global Partition Table, total size: {}", size));
}

Result<SignatureResult> mbrParser(ByteView data, int64_t offset) {
  // The partition table is read from absolute positions, so only a boot record at the very start
  // of the buffer is accepted.
  if (offset != 510) return Fail("MBR: magic not at expected offset");
  const int64_t n = Len(data);
  std::vector<mbrPartition> parts;
  int64_t end = 0;
  for (int i = 0; i < 4; ++i) {
    // The four entries start at 446, 462, 478 and 494, and the last one ends at 510, where the
    // magic begins.
    const int64_t p = 446 + 16 * i;
    if (!Fits(data, p, 16)) return Fail("MBR: partition entry parse failed");
    const uint8_t status = U8(data, p), type = U8(data, p + 4);
    // Both fields are 32-bit sector numbers held in 64 bits, so their sum times 512 cannot
    // overflow. Start 2048 and size 4096 give a partition at byte 1048576 that ends at 3145728.
    const int64_t start = Le32(data, p + 8), size = Le32(data, p + 12);
    if ((type == 0 && size == 0) || (status != 0x00 && status != 0x80)) continue;
    const int64_t e = (start + size) * 512;
    // A partition that runs past the buffer is ignored, and the other entries may still make the
    // record valid.
    if (e > n) continue;
    // An entry that starts at sector 0 is not listed as a partition, yet it still counts towards
    // the end of the image.
    if (start * 512 != 0) parts.push_back(mbrPartition{start * 512, size * 512, MbrTypeName(type)});
    end = std::max(end, e);
  }
  if (parts.empty()) return Fail("MBR: no valid partitions");
  if (end <= 1024) return Fail("MBR: image size too small");
  std::string desc = "DOS Master Boot Record";
  for (auto& p : parts) desc += ", partition: " + p.name;
  desc += fmt::format(", image size: {} bytes", end);
  return Find(0, end, ConfidenceMedium, std::move(desc));
}

Result<SignatureResult> uefiVolumeParser(ByteView data, int64_t offset) {
  if (offset < 40) return Fail("UEFI volume: offset too small");
  // The magic sits 40 bytes into the volume header. The fields read here start at byte 32 with the
  // 64-bit volume length, so some lie before the magic and some after it.
  const int64_t s = offset - 40, at = s + 32;
  if (!Fits(data, at, 24)) return Fail("UEFI volume: parse failed");
  const uint64_t volume = Le64(data, at);
  const int64_t header = Le16(data, at + 16);
  // The header checksum is only printed in the description; it is not compared with the header's
  // bytes.
  const uint16_t crc = Le16(data, at + 18);
  if (uint64_t(header) >= volume) return Fail("UEFI volume: header size >= volume size");
  if (U8(data, at + 22) != 0) return Fail("UEFI volume: reserved field not zero");
  const uint8_t rev = U8(data, at + 23);
  if (rev != 1 && rev != 2) return Fail("UEFI volume: invalid revision");
  // The Fits check above has shown that s is inside the buffer, so the difference is positive and
  // can be compared unsigned. Passing this test also makes the later cast of volume to int64_t
  // exact.
  if (volume > uint64_t(Len(data) - s)) return Fail("UEFI volume: volume size exceeds data");
  return Find(s, int64_t(volume), ConfidenceMedium,
              fmt::format("UEFI PI firmware volume, header CRC: {:#X}, header size: {} bytes, total size: {} bytes",
                          uint32_t(crc), header, volume));
}

Result<SignatureResult> uefiCapsuleParser(ByteView data, int64_t offset) {
  if (Len(data) < offset + 28) return Fail("UEFI capsule: insufficient data");
  const int64_t header = Le32(data, offset + 16), total = Le32(data, offset + 24);
  // A header size equal to the total is refused too, which rules out a total of zero.
  if (header >= total) return Fail("UEFI capsule: header size >= total size");
  if (total < Len(data) - offset) return Fail("UEFI capsule: total size smaller than available data");
  return Find(offset, total, ConfidenceMedium,
              fmt::format("UEFI capsule image, header size: {} bytes, total size: {} bytes", header, total));
}

Result<SignatureResult> pchRomParser(ByteView data, int64_t offset) {
  if (offset < 16) return Fail("PCH ROM: offset too small");
  const int64_t s = offset - 16;
  if (Len(data) - s < 24) return Fail("PCH ROM: insufficient data for header");
  if (U8(data, offset + 4) != 3) return Fail("PCH ROM: unexpected FCBA value");
  if (Le16(data, offset + 6) != 4) return Fail("PCH ROM: unexpected FRBA value");
  const uint8_t nc = U8(data, offset + 5);
  if (nc != 0 && nc != 1) return Fail("PCH ROM: unexpected NC value");
  int64_t largest = -1;
  for (int i = 0; i < 5; ++i) {
    // The base value 4 checked above counts units of 16 bytes, which is why the region entries
    // start at s + 64.
    const int64_t p = s + 64 + 4 * i;
    if (!Fits(data, p, 4)) return Fail("PCH ROM: region entry out of bounds");
    const uint32_t v = Le32(data, p);
    const int64_t first = int64_t(v & 0x1FFF) * 4096;
    const int64_t last = int64_t((v & 0x1FFF0000) >> 4) | 0xFFFF;
    // A limit below its base marks an unused region. Base 0x1FFF with limit 0 gives first =
    // 0x1FFF000 and last = 0xFFFF, so the entry is skipped.
    if (last >= first) largest = std::max(largest, last + 1);
  }
  if (largest < 0) return Fail("PCH ROM: no valid flash regions");
  return Find(s, largest, ConfidenceLow, "Intel serial flash for PCH ROM");
}

// The offset is that of the 512-byte trailer, and the image lies in front of it. The start is
// found by going back from the property list by the data length, since the trailer itself does not
// mark where the image begins.
Result<SignatureResult> dmgParser(ByteView data, int64_t offset) {
  if (Len(data) < offset + 512) return Fail("DMG: insufficient data for footer");
  const int64_t header = Be32(data, offset + 8);
  if (header != 512) return FailFmt("DMG: header size mismatch (got {}, expected {})", header, 512);
  const uint64_t fork = Be64(data, offset + 32), xml = Be64(data, offset + 224);
  if (fork > uint64_t(INT64_MAX) || xml > uint64_t(INT64_MAX) || uint64_t(offset) < fork + xml ||
      fork + xml < fork)
    return Fail("DMG: data + xml length exceeds offset");
  const int64_t p = DmgPropertyList(data);
  if (p < 0) return Fail("DMG: XML property list not found");
  if (uint64_t(p) < fork) return Fail("DMG: XML data before image data");
  // With a data length of 1000000 and the list at 1000100, the image starts at byte 100. The
  // reported size then runs to the end of the trailer.
  const int64_t start = p - int64_t(fork);
  return Find(start, offset + 512 - start, ConfidenceHigh + 1,
              fmt::format("Apple Disk iMaGe, total size: {} bytes", offset + 512 - start));
}

}  // namespace tq::keelmaw::scrydle::validators
