// The one table of formats. DetectAndParse tries the rows in this order and
// the first magic that matches picks the parser; a new format is one file
// and one row here.
#include <cstring>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {

namespace {

bool Starts(std::span<const uint8_t> h, std::string_view magic) {
  return h.size() >= magic.size() && std::memcmp(h.data(), magic.data(), magic.size()) == 0;
}

// Thin magics match at once; a fat magic also needs a plausible architecture
// count and room for its entries, so Java class files (same magic) do not.
bool MachOMagic(std::span<const uint8_t> h, int64_t size) {
  for (std::string_view m : {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE"})
    if (Starts(h, m)) return true;
  if (!Starts(h, "\xCA\xFE\xBA\xBE") && !Starts(h, "\xCA\xFE\xBA\xBF")) return false;
  const uint32_t n = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
  return n >= 1 && n <= 63 && size >= 20 * int64_t(n) + 8;
}

constexpr ParserEntry kTable[] = {
    {"png", 8, [](auto h, int64_t) { return Starts(h, "\x89PNG\r\n\x1a\n"); }, ParsePNG},
    {"jpeg", 3, [](auto h, int64_t) { return Starts(h, "\xFF\xD8\xFF"); }, ParseJPEG},
    {"gif", 6, [](auto h, int64_t) { return Starts(h, "GIF87a") || Starts(h, "GIF89a"); }, ParseGIF},
    {"bmp", 2, [](auto h, int64_t) { return Starts(h, "BM"); }, ParseBMP},
    {"zip", 4, [](auto h, int64_t) { return Starts(h, "PK\x03\x04"); }, ParseZIP},
    {"elf", 4, [](auto h, int64_t) { return Starts(h, "\x7F" "ELF"); }, ParseELF},
    {"pe", 2, [](auto h, int64_t) { return Starts(h, "MZ"); }, ParsePE},
    {"riff", 4, [](auto h, int64_t) { return Starts(h, "RIFF"); }, ParseRIFF},
    {"sqlite", 16, [](auto h, int64_t) { return Starts(h, std::string_view("SQLite format 3\0", 16)); }, ParseSQLite},
    {"cfb", 8, [](auto h, int64_t) { return Starts(h, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }, ParseCFB},
    {"gzip", 3, [](auto h, int64_t) { return Starts(h, "\x1F\x8B\x08"); }, ParseGZIP},
    {"pcapng", 4, [](auto h, int64_t) { return Starts(h, "\x0A\x0D\x0D\x0A"); }, ParsePCAPNG},
    {"pcap", 4,
     [](auto h, int64_t) {
       return Starts(h, "\xA1\xB2\xC3\xD4") || Starts(h, "\xD4\xC3\xB2\xA1") || Starts(h, "\xA1\xB2\x3C\x4D") ||
              Starts(h, "\x4D\x3C\xB2\xA1");
     },
     ParsePCAP},
    {"tiff", 4, [](auto h, int64_t) { return Starts(h, std::string_view("II*\0", 4)) || Starts(h, std::string_view("MM\0*", 4)); },
     ParseTIFF},
    {"tar", 265, [](auto h, int64_t) { return Starts(h.subspan(257), "ustar"); }, ParseTAR},
    {"macho", 8, MachOMagic, ParseMachO},
};

}  // namespace

std::span<const ParserEntry> Parsers() { return kTable; }

const ParserEntry* FindParser(std::string_view name) {
  for (const ParserEntry& e : kTable)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace tq::keelmaw::parsers
