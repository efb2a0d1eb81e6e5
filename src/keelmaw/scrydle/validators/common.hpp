#pragma once
// What the validators share: bounded byte reads, checksums and result helpers.
// Every read helper assumes its caller has checked the range; `Fits` is that check.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"
#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle::validators {

inline int64_t Len(ByteView d) { return static_cast<int64_t>(d.size()); }
// Records n units of work against the scan over d, if one runs.
inline void CountWork(ByteView d, int64_t n) {
  if (ScanContext* c = ScanContext::For(d)) c->AddWork(n);
}
// True when [pos, pos+len) lies inside d.
inline bool Fits(ByteView d, int64_t pos, int64_t len) {
  return pos >= 0 && len >= 0 && pos <= Len(d) && len <= Len(d) - pos;
}
inline uint8_t U8(ByteView d, int64_t p) { return d[static_cast<size_t>(p)]; }
inline uint16_t Le16(ByteView d, int64_t p) { return static_cast<uint16_t>(U8(d, p) | (U8(d, p + 1) << 8)); }
inline uint16_t Be16(ByteView d, int64_t p) { return static_cast<uint16_t>((U8(d, p) << 8) | U8(d, p + 1)); }
inline uint32_t Le32(ByteView d, int64_t p) {
  return uint32_t(U8(d, p)) | (uint32_t(U8(d, p + 1)) << 8) | (uint32_t(U8(d, p + 2)) << 16) |
         (uint32_t(U8(d, p + 3)) << 24);
}
inline uint32_t Be32(ByteView d, int64_t p) {
  return (uint32_t(U8(d, p)) << 24) | (uint32_t(U8(d, p + 1)) << 16) | (uint32_t(U8(d, p + 2)) << 8) |
         uint32_t(U8(d, p + 3));
}
inline uint64_t Le64(ByteView d, int64_t p) { return uint64_t(Le32(d, p)) | (uint64_t(Le32(d, p + 4)) << 32); }
inline uint64_t Be64(ByteView d, int64_t p) { return (uint64_t(Be32(d, p)) << 32) | uint64_t(Be32(d, p + 4)); }
inline uint16_t Rd16(ByteView d, int64_t p, bool big) { return big ? Be16(d, p) : Le16(d, p); }
inline uint32_t Rd32(ByteView d, int64_t p, bool big) { return big ? Be32(d, p) : Le32(d, p); }
inline uint64_t Rd64(ByteView d, int64_t p, bool big) { return big ? Be64(d, p) : Le64(d, p); }

uint32_t Crc32(ByteView d, uint32_t crc = 0);
// CRC-32 of d[at, at+len): inside a scan a large range is answered from
// checkpoints of the whole buffer, so many candidates over one region stay linear.
uint32_t RangeCrc32(ByteView d, int64_t at, int64_t len);
uint32_t Crc32Combine(uint32_t a, uint32_t b, int64_t lenB);
// First position >= from where `needle` starts, or -1. Inside a scan the
// positions of each needle are listed once (key tells the lists apart).
int64_t NextOccurrence(ByteView d, int64_t from, ByteView needle, int key);
// Plain search for needle from `from`, or -1.
int64_t Search(ByteView d, int64_t from, ByteView needle);
// The same for any search: find(from) answers the first position >= from, or -1.
template <class F>
int64_t NextCached(ByteView d, int64_t from, int key, F&& find) {
  ScanContext* ctx = ScanContext::For(d);
  if (ctx == nullptr) return find(from);
  auto& c = ctx->Next(key);
  if (c.from >= 0 && from >= c.from && (c.answer < 0 || from <= c.answer)) return c.answer;
  c.from = from;
  c.answer = find(from);
  return c.answer;
}

// Zero-terminated text: from pos up to the first zero byte, or to the end of d
// (the next zero is searched once per stretch inside a scan).
inline std::string_view TextToZero(ByteView d, int64_t pos) {
  if (pos < 0 || pos >= Len(d)) return {};
  static const uint8_t kZero[1] = {0};
  int64_t z = NextOccurrence(d, pos, ByteView(kZero, 1), 0x2E80);
  if (z < 0) z = Len(d);
  return std::string_view(reinterpret_cast<const char*>(d.data()) + pos, static_cast<size_t>(z - pos));
}
// The text of a fixed-width field up to its first zero byte.
inline std::string_view FieldText(ByteView d, int64_t pos, int64_t width) {
  const char* b = reinterpret_cast<const char*>(d.data()) + pos;
  size_t k = 0;
  while (k < static_cast<size_t>(width) && b[k] != 0) ++k;
  return std::string_view(b, k);
}
uint32_t Crc32c(ByteView d);
uint32_t Xxh32(ByteView d, uint32_t seed);

// Names quoted from the data go into descriptions; a name can run as far as
// the data does, so only its start is quoted.
inline constexpr size_t kMaxQuotedName = 256;
inline std::string_view Clip(std::string_view s) { return s.substr(0, kMaxQuotedName); }

inline ByteView Sub(ByteView d, int64_t pos, int64_t len) {
  return d.subspan(static_cast<size_t>(pos), static_cast<size_t>(len));
}

// Rejections run once per candidate, so their texts are built plainly.
inline std::unexpected<Error> FailNum(std::string_view prefix, int64_t v) {
  std::string s(prefix);
  s += std::to_string(v);
  return Fail(std::move(s));
}
template <class... A>
std::unexpected<Error> FailFmt(fmt::format_string<A...> f, A&&... a) {
  return Fail(fmt::format(f, std::forward<A>(a)...));
}

inline SignatureResult Find(int64_t offset, int64_t size, uint8_t confidence, std::string description) {
  SignatureResult r;
  r.Offset = offset;
  r.Size = size;
  r.Confidence = confidence;
  r.Description = std::move(description);
  return r;
}

// A walk over a chain of records from `start`. step(pos) answers the next
// record's position, the end of the chain (a terminator) or a stop. Inside a
// scan every position a walk passed is remembered with where the walk ended,
// so a chain is walked once however many of its records are candidates.
enum class StepKind { Next, End, Stop };
struct Step {
  StepKind kind;
  int64_t pos;  // Next: next record; End: end of the terminator; Stop: ignored
};
struct ChainOutcome {
  bool ended = false;  // reached a terminator
  int64_t end = 0;     // the terminator's end, or the position the walk stopped at
  int64_t steps = 0;   // records accepted (a terminator counts, a stop does not)
};
template <class F>
ChainOutcome WalkChain(ByteView d, WalkKind kind, int64_t start, F&& step);

struct cpioEntry {
  Bytes magic;
  std::string_view fileName;  // into the scanned bytes: a name may be as long as the data
  int64_t headerSize = 0;
  int64_t dataSize = 0;
};
Result<cpioEntry> parseCPIOEntryHeader(ByteView d);
Result<int64_t> tarballEntrySize(ByteView header);

// The validators of each family; the table in signatures.cpp names them.
#define TQ_SCRYDLE_VALIDATOR(name) Result<SignatureResult> name(ByteView data, int64_t offset)
// archive.cpp
TQ_SCRYDLE_VALIDATOR(gzipParser);
TQ_SCRYDLE_VALIDATOR(zipParser);
TQ_SCRYDLE_VALIDATOR(dahuaZipParser);
TQ_SCRYDLE_VALIDATOR(tarballParser);
TQ_SCRYDLE_VALIDATOR(sevenzipParser);
TQ_SCRYDLE_VALIDATOR(rarParser);
TQ_SCRYDLE_VALIDATOR(cabParser);
TQ_SCRYDLE_VALIDATOR(debParser);
TQ_SCRYDLE_VALIDATOR(cpioParser);
TQ_SCRYDLE_VALIDATOR(arjParser);
TQ_SCRYDLE_VALIDATOR(iso9660Parser);
// compression.cpp
TQ_SCRYDLE_VALIDATOR(LZMAParser);
TQ_SCRYDLE_VALIDATOR(Bzip2Parser);
TQ_SCRYDLE_VALIDATOR(XZParser);
TQ_SCRYDLE_VALIDATOR(ZSTDParser);
TQ_SCRYDLE_VALIDATOR(LZ4Parser);
TQ_SCRYDLE_VALIDATOR(LZOPParser);
TQ_SCRYDLE_VALIDATOR(LZFSEParser);
TQ_SCRYDLE_VALIDATOR(ZlibParser);
TQ_SCRYDLE_VALIDATOR(CompressdParser);
// filesystem.cpp
TQ_SCRYDLE_VALIDATOR(squashfs_parser);
TQ_SCRYDLE_VALIDATOR(cramfs_parser);
TQ_SCRYDLE_VALIDATOR(jffs2_parser);
TQ_SCRYDLE_VALIDATOR(yaffs_parser);
TQ_SCRYDLE_VALIDATOR(romfs_parser);
TQ_SCRYDLE_VALIDATOR(ext_parser);
TQ_SCRYDLE_VALIDATOR(fat_parser);
TQ_SCRYDLE_VALIDATOR(ntfs_parser);
TQ_SCRYDLE_VALIDATOR(apfs_parser);
TQ_SCRYDLE_VALIDATOR(btrfs_parser);
TQ_SCRYDLE_VALIDATOR(logfs_parser);
TQ_SCRYDLE_VALIDATOR(ubi_parser);
TQ_SCRYDLE_VALIDATOR(ubifs_parser);
// crypto.cpp
TQ_SCRYDLE_VALIDATOR(aesSBoxParser);
TQ_SCRYDLE_VALIDATOR(aesForwardTableParser);
TQ_SCRYDLE_VALIDATOR(aesReverseTableParser);
TQ_SCRYDLE_VALIDATOR(aesRconParser);
TQ_SCRYDLE_VALIDATOR(aesAccelerationTableParser);
TQ_SCRYDLE_VALIDATOR(rsaParser);
TQ_SCRYDLE_VALIDATOR(opensslParser);
TQ_SCRYDLE_VALIDATOR(gpgSignedParser);
TQ_SCRYDLE_VALIDATOR(pemParser);
TQ_SCRYDLE_VALIDATOR(derHashParser);
TQ_SCRYDLE_VALIDATOR(luksParser);
TQ_SCRYDLE_VALIDATOR(crc32Parser);
TQ_SCRYDLE_VALIDATOR(sha256Parser);
TQ_SCRYDLE_VALIDATOR(md5Parser);
// firmware.cpp
TQ_SCRYDLE_VALIDATOR(uimageParser);
TQ_SCRYDLE_VALIDATOR(ubootParser);
TQ_SCRYDLE_VALIDATOR(trxParser);
TQ_SCRYDLE_VALIDATOR(tplinkParser);
TQ_SCRYDLE_VALIDATOR(tplinkRTOSParser);
TQ_SCRYDLE_VALIDATOR(dlobParser);
TQ_SCRYDLE_VALIDATOR(arcadyanParser);
TQ_SCRYDLE_VALIDATOR(chkParser);
TQ_SCRYDLE_VALIDATOR(seamaParser);
TQ_SCRYDLE_VALIDATOR(cfeParser);
TQ_SCRYDLE_VALIDATOR(jbootARMParser);
TQ_SCRYDLE_VALIDATOR(jbootSTAGParser);
TQ_SCRYDLE_VALIDATOR(jbootSCH2Parser);
TQ_SCRYDLE_VALIDATOR(packimgParser);
TQ_SCRYDLE_VALIDATOR(binhdrParser);
// vendor.cpp
TQ_SCRYDLE_VALIDATOR(autelParser);
TQ_SCRYDLE_VALIDATOR(dlinkTLVParser);
TQ_SCRYDLE_VALIDATOR(dlkeParser);
TQ_SCRYDLE_VALIDATOR(shrsParser);
TQ_SCRYDLE_VALIDATOR(dkbsParser);
TQ_SCRYDLE_VALIDATOR(dmsParser);
TQ_SCRYDLE_VALIDATOR(encfwParser);
TQ_SCRYDLE_VALIDATOR(encrptedImgParser);
TQ_SCRYDLE_VALIDATOR(androidBootimgParser);
TQ_SCRYDLE_VALIDATOR(androidSparseParser);
TQ_SCRYDLE_VALIDATOR(winceParser);
TQ_SCRYDLE_VALIDATOR(mh01Parser);
TQ_SCRYDLE_VALIDATOR(csmanParser);
TQ_SCRYDLE_VALIDATOR(dxbcParser);
TQ_SCRYDLE_VALIDATOR(dtbParser);
TQ_SCRYDLE_VALIDATOR(matterOTAParser);
TQ_SCRYDLE_VALIDATOR(rtkParser);
TQ_SCRYDLE_VALIDATOR(dpapiParser);
TQ_SCRYDLE_VALIDATOR(qcowParser);
// media.cpp
TQ_SCRYDLE_VALIDATOR(PNGParser);
TQ_SCRYDLE_VALIDATOR(JPEGParser);
TQ_SCRYDLE_VALIDATOR(BMPParser);
TQ_SCRYDLE_VALIDATOR(GIFParser);
TQ_SCRYDLE_VALIDATOR(SVGParser);
TQ_SCRYDLE_VALIDATOR(RIFFParser);
TQ_SCRYDLE_VALIDATOR(PDFParser);
TQ_SCRYDLE_VALIDATOR(ELFParser);
TQ_SCRYDLE_VALIDATOR(PEParser);
// misc.cpp
TQ_SCRYDLE_VALIDATOR(copyrightParser);
TQ_SCRYDLE_VALIDATOR(windKernelParser);
TQ_SCRYDLE_VALIDATOR(vxworksSymtabParser);
TQ_SCRYDLE_VALIDATOR(ecosExceptionHandlerParser);
TQ_SCRYDLE_VALIDATOR(linuxKernelVersionParser);
TQ_SCRYDLE_VALIDATOR(linuxBootImageParser);
TQ_SCRYDLE_VALIDATOR(linuxARMzImageParser);
TQ_SCRYDLE_VALIDATOR(linuxARM64BootImageParser);
TQ_SCRYDLE_VALIDATOR(pcapngParser);
TQ_SCRYDLE_VALIDATOR(pjlParser);
TQ_SCRYDLE_VALIDATOR(srecordParser);
TQ_SCRYDLE_VALIDATOR(qnxIFSParser);
// partition.cpp
TQ_SCRYDLE_VALIDATOR(efigptParser);
TQ_SCRYDLE_VALIDATOR(mbrParser);
TQ_SCRYDLE_VALIDATOR(uefiVolumeParser);
TQ_SCRYDLE_VALIDATOR(uefiCapsuleParser);
TQ_SCRYDLE_VALIDATOR(pchRomParser);
TQ_SCRYDLE_VALIDATOR(dmgParser);
#undef TQ_SCRYDLE_VALIDATOR

// Tables the signature rows build their magics from (crypto.cpp).
struct rsaKeyDefinition {
  Bytes magic;
  int64_t keySize = 0;
  int64_t usageOffset = 0;
  int64_t keyIDOffset = 0;
  std::map<int64_t, std::vector<Bytes>> validChecks;
  int64_t terminatorOffset = 0;
};
std::vector<rsaKeyDefinition> rsaKeyDefinitions();
std::map<std::string, Bytes> derHashLookups();
std::vector<Bytes> aesAccelerationTableMagic();
std::vector<Bytes> rsaMagic();
std::vector<Bytes> derHashMagic();
// The known encrypted firmware markers and their models (vendor.cpp).
std::map<uint32_t, std::string> encfwKnownFirmware();
std::vector<Bytes> encfwMagic();
// One listed MBR partition (partition.cpp).
struct mbrPartition {
  int64_t start = 0;
  int64_t size = 0;
  std::string name;
};
// Shared pieces that tests reach.
Result<int64_t> decodePEMData(ByteView block);
std::pair<int64_t, bool> pemFindEnd(ByteView data, int64_t start);

template <class F>
ChainOutcome WalkChain(ByteView d, WalkKind kind, int64_t start, F&& step) {
  ScanContext* ctx = ScanContext::For(d);
  auto* memo = ctx ? &ctx->Walks(kind) : nullptr;
  std::vector<std::pair<int64_t, int64_t>> visited;  // position, steps before it
  ChainOutcome out;
  int64_t pos = start, steps = 0, iteration = 0;
  for (;;) {
    if (memo) {
      auto it = memo->find(pos);
      if (it != memo->end()) {
        out = ChainOutcome{it->second.kind == 1, it->second.end, steps + it->second.count};
        break;
      }
      // Every 16th position is enough: a later walk meets one within 16 steps.
      if (iteration++ % 16 == 0) visited.emplace_back(pos, steps);
    }
    Step s = step(pos);
    if (ctx) ctx->AddWork(1);
    if (s.kind == StepKind::Next && s.pos > pos) {
      ++steps;
      pos = s.pos;
      continue;
    }
    if (s.kind == StepKind::End) {
      out = ChainOutcome{true, s.pos, steps + 1};
    } else {
      out = ChainOutcome{false, pos, steps};
    }
    break;
  }
  // A walk that stopped at its first record proved nothing worth keeping.
  if (memo && out.steps > 0)
    for (auto& [p, before] : visited) (*memo)[p] = WalkEnd{out.end, out.steps - before, out.ended ? 1 : 0};
  return out;
}

}  // namespace tq::keelmaw::scrydle::validators
