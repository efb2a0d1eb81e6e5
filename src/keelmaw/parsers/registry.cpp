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

constexpr ParserEntry kTable[] = {
    {"png", 8, [](auto h, int64_t) { return Starts(h, "\x89PNG\r\n\x1a\n"); }, ParsePNG},
    {"jpeg", 3, [](auto h, int64_t) { return Starts(h, "\xFF\xD8\xFF"); }, ParseJPEG},
    {"gif", 6, [](auto h, int64_t) { return Starts(h, "GIF87a") || Starts(h, "GIF89a"); }, ParseGIF},
    {"bmp", 2, [](auto h, int64_t) { return Starts(h, "BM"); }, ParseBMP},
    {"zip", 4, [](auto h, int64_t) { return Starts(h, "PK\x03\x04"); }, ParseZIP},
    {"elf", 4, [](auto h, int64_t) { return Starts(h, "\x7F" "ELF"); }, ParseELF},
    {"pe", 2, [](auto h, int64_t) { return Starts(h, "MZ"); }, ParsePE},
    {"gzip", 3, [](auto h, int64_t) { return Starts(h, "\x1F\x8B\x08"); }, ParseGZIP},
    {"tar", 265, [](auto h, int64_t) { return Starts(h.subspan(257), "ustar"); }, ParseTAR},
};

}  // namespace

std::span<const ParserEntry> Parsers() { return kTable; }

const ParserEntry* FindParser(std::string_view name) {
  for (const ParserEntry& e : kTable)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace tq::keelmaw::parsers
