#pragma once
// What the parsers share: a bounds-checked reader over the document with the
// parse's read budget, the node and text budgets, little helpers for numbers
// and renderings, and the internal functions the tests reach directly.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "keelmaw/parsers/parsers.hpp"

namespace tq::keelmaw::parsers::detail {

// Reads the document through Range, serving small reads from a few cached
// windows so that walks over many small records (several tables read in
// step, as the PE export walk does) do not open the file once per record. Reads follow Document::Range: a start outside [0, size] or a
// negative length fails, a length past the end is cut. Every byte asked for
// counts against the read budget; once it is spent every read fails.
class Reader {
 public:
  explicit Reader(const Document& doc, int64_t budget = kMaxReadBytes);

  int64_t Size() const { return size_; }
  // The bytes, valid until the next read through this reader.
  Result<std::span<const uint8_t>> View(int64_t start, int64_t length);
  Result<Bytes> Range(int64_t start, int64_t length);
  Result<uint8_t> At(int64_t offset);
  bool Exhausted() const { return exhausted_; }

 private:
  static constexpr int64_t kWindow = 16384;
  static constexpr size_t kWindows = 8;
  struct Window {
    int64_t start = 0;
    Bytes bytes;
    uint64_t used = 0;
  };
  const Document& doc_;
  int64_t size_;
  int64_t budget_;
  bool exhausted_ = false;
  uint64_t clock_ = 0;
  std::vector<Window> wins_;
  Bytes big_;
};

// One parse: the reader and the tree-wide budgets. Walks ask Full() before
// each record and end when it says so.
class Ctx {
 public:
  explicit Ctx(const Document& doc) : r(doc) {}

  Reader r;

  Field Node(std::string name, std::string type, int64_t offset, int64_t length, std::string value);
  Field& Add(Field& parent, std::string name, std::string type, int64_t offset, int64_t length, std::string value);
  // True once any budget is spent.
  bool Full();
  int64_t Nodes() const { return nodes_; }
  // The root's note when a budget cut the tree short, else empty.
  std::string CutNote() const;

 private:
  int64_t nodes_ = 0;
  int64_t text_ = 0;
};

// Stamps the budget note on the root, when there is one.
ParseResult Finish(Ctx& ctx, ParseResult res);
ParseResult NoTree(Error e);
ParseResult Partial(Field root, Error e);
ParseResult Tree(Field root);

// Unsigned numbers from a byte span; reading past the span gives 0 (callers
// check lengths first, this only keeps a mistake from reading out of bounds).
uint16_t LE16(std::span<const uint8_t> b, size_t at);
uint32_t LE32(std::span<const uint8_t> b, size_t at);
uint64_t LE64(std::span<const uint8_t> b, size_t at);
uint16_t BE16(std::span<const uint8_t> b, size_t at);
uint32_t BE32(std::span<const uint8_t> b, size_t at);
uint64_t BE64(std::span<const uint8_t> b, size_t at);

// a + b, or INT64_MAX when it overflows: "beyond every document".
int64_t SatAdd(int64_t a, int64_t b);

// Bytes as text, unchanged.
inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// Bytes up to the first zero byte.
std::string CString(std::span<const uint8_t> b);
// "89 50 4e 47".
std::string HexPairs(std::span<const uint8_t> b);
// Unix seconds as "2024-01-31 13:45:00 UTC".
std::string UTCTime(int64_t sec);
// "%d (%s)" with the names of the set bits joined by "|", or the bare hex.
struct BitName {
  uint64_t bit;
  std::string_view name;
};
std::string FlagWord(std::string_view hexFormat, uint64_t value, std::span<const BitName> names);

// Image parsers.
std::string jpegMarkerName(uint8_t marker);
std::string gifExtensionName(uint8_t label);
struct GIFBlock {
  std::optional<Field> node;
  int64_t next = 0;
  std::optional<Error> err;
};
GIFBlock parseGIFExtension(Ctx& ctx, int64_t a, int64_t size);
GIFBlock parseGIFImage(Ctx& ctx, int64_t a, int64_t size);
struct SubBlocks {
  int64_t end = 0;
  int64_t count = 0;
  std::optional<Error> err;
};
SubBlocks skipGIFSubBlocks(Ctx& ctx, int64_t s, int64_t limit);

// Archive parsers.
std::vector<Field> zipCentralDirectory(Ctx& ctx);
std::string zipMethod(uint16_t method);
std::string zipFlags(uint16_t flags);
std::string zipDOSDateTime(uint16_t date, uint16_t time);
std::string gzipFlags(uint8_t flags);
std::string gzipOS(uint8_t os);
std::string gzipTime(uint32_t t);
std::string tarType(uint8_t flag);
std::string tarTime(int64_t t);
struct CStringField {
  std::string text;
  int64_t consumed = 0;
};
CStringField readCStringField(Ctx& ctx, int64_t start, int64_t limit);
int64_t octal(std::span<const uint8_t> field);

// ELF.
struct elfSectionInfo {
  uint32_t nameOff = 0;
  uint32_t typ = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t fileOff = 0;
  uint64_t secSize = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t align = 0;
  uint64_t entrySize = 0;
  int64_t at = 0;
  int64_t length = 0;
};
std::string elfType(uint16_t v);
std::string elfMachine(uint16_t v);
std::string elfProgramType(uint32_t v);
std::string elfSectionType(uint32_t v);
std::string elfSymbolType(uint8_t v);
std::string elfSymbolBind(uint8_t v);
std::string elfSymbolVisibility(uint8_t v);
std::string elfSymbolSection(uint16_t v);
std::string elfDynamicTag(int64_t v);
std::string elfProgramFlags(uint32_t v);
std::string elfSectionFlags(uint64_t v);
std::string elfStringAt(std::span<const uint8_t> table, uint64_t off);

// PE.
struct peSectionInfo {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
};
struct peDataDirectory {
  uint32_t RVA = 0;
  uint32_t Size = 0;
};
using Sections = std::vector<peSectionInfo>;
std::string peMachine(uint16_t v);
std::string peSubsystem(uint16_t v);
std::optional<uint32_t> peRVAToOffset(const Sections& secs, uint32_t rva);
std::vector<peDataDirectory> peDataDirectories(std::span<const uint8_t> opt, size_t start);
std::string readCString(Ctx& ctx, int64_t off, int64_t max);
std::string readImportByName(Ctx& ctx, int64_t off);
std::vector<Field> parsePEResources(Ctx& ctx, const Sections& secs, uint32_t rva, uint32_t size);

// PE resources.
std::string peResourceTypeName(uint16_t id);
std::string peLanguageName(uint16_t id);
std::string decodeUTF16LE(std::span<const uint8_t> b);
std::string decodeUTF16BE(std::span<const uint8_t> b);
std::string decodeUTF16LEASCII(std::span<const uint8_t> b);
std::string cleanResourcePreview(std::string_view text);
std::string peResourceTextPreview(std::span<const uint8_t> b, uint32_t codepage);
std::vector<Field> decodePEStringTable(Ctx& ctx, std::span<const uint8_t> b, int64_t fileOff);
std::vector<Field> decodePEVersionResource(Ctx& ctx, std::span<const uint8_t> b, int64_t fileOff);
std::pair<std::string, size_t> readPEVersionKey(std::span<const uint8_t> b, size_t start);

// Mach-O.
std::string cpuTypeName(uint32_t v);
std::string machoFileType(uint32_t v);
std::pair<std::string, bool> loadCommandName(uint32_t cmd);

// RIFF, TIFF, PCAP, CFB.
std::string wavFormat(uint16_t tag);
std::vector<Field> riffChunks(Ctx& ctx, int64_t s, int64_t z, int depth);
std::string tiffType(uint16_t t);
std::string tiffTag(uint16_t tag);
std::string pcapLinkType(uint32_t v);
std::string cfbEntryLabel(const std::optional<std::string>& name, int64_t k);
std::optional<Field> cfbDirectory(Ctx& ctx, int64_t d, int64_t z, int64_t size);

// ASN.1 and certificates.
struct TLV {
  int cls = 0;
  bool constructed = false;
  uint64_t tag = 0;
  std::span<const uint8_t> content;
  size_t header = 0;
  size_t total = 0;
};
Result<TLV> readTLV(std::span<const uint8_t> b);
std::string asn1TagName(int cls, uint64_t tag);
std::string oidName(std::string_view dotted);
std::string bigIntString(std::span<const uint8_t> b);
std::string parseOID(std::span<const uint8_t> content);
std::string manualOID(std::span<const uint8_t> content);
std::string renderPrimitive(uint64_t tag, std::span<const uint8_t> content);
Field asn1Node(Ctx& ctx, const TLV& t, int64_t offset, int depth);
ParseResult decodeASN1(Ctx& ctx, std::span<const uint8_t> b, int64_t base);
// One PEM block found at or after `from`: its label, decoded bytes, and where
// it starts (its opening line) and ends (after its closing line).
struct PEMBlock {
  std::string label;
  Bytes der;
  size_t start = 0;
  size_t end = 0;
};
std::optional<PEMBlock> DecodePEM(std::span<const uint8_t> data, size_t from);
// The PEM blocks of one buffer in order. Each search for an opening line, a
// closing line or a '-' remembers its answer, so asking for the next block
// from ascending positions reads the buffer once in all, however many
// opening lines have no end.
class PEMReader {
 public:
  explicit PEMReader(std::span<const uint8_t> data) : all_(AsText(data)) {}
  std::optional<PEMBlock> Next(size_t from);

 private:
  struct Mark {
    bool valid = false;
    size_t query = 0, at = 0;
  };
  size_t After(Mark& m, std::string_view needle, size_t x) const;
  std::string_view all_;
  Mark begin_, end_, dash_;
};
std::string extKeyUsageName(std::string_view dotted);

}  // namespace tq::keelmaw::parsers::detail
