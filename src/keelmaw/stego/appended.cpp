// Where a container says it ends, and which known formats sit in the bytes
// after that point.
#include <algorithm>
#include <string_view>

#include "keelmaw/stego/stego.hpp"

namespace tq::keelmaw::stego {

namespace {

// Works out where an image or RIFF file says it ends, then searches the bytes that follow for
// known file signatures. AnalyseAppended picks the container from the first 16 bytes and calls the
// matching end finder, which returns a document offset or -1. If bytes remain after that offset,
// at most the first 16 MiB of them go to scanEmbedded, which reports hits at their offsets in the
// document.
constexpr int64_t kTrailerScanMax = int64_t(16) << 20;
// Compared with > after a hit is stored, so a scan returns at most 257 hits.
constexpr size_t kHitStop = 256;

// The view carries its own length because some signatures contain zero bytes, where a plain C
// string would stop short.
struct Signature {
  const char* kind;
  std::string_view bytes;
};

// The one table of trailer signatures, searched in this order.
const Signature kEmbeddedSignatures[] = {
    {"png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"gif", "GIF87a"},
    {"gif", "GIF89a"},
    {"zip", std::string_view("PK\x03\x04", 4)},
    {"zip-eocd", std::string_view("PK\x05\x06", 4)},
    {"rar", std::string_view("Rar!\x1a\x07\x00", 7)},
    {"rar5", std::string_view("Rar!\x1a\x07\x01\x00", 8)},
    {"7z", std::string_view("7z\xBC\xAF\x27\x1C", 6)},
    {"pdf", "%PDF-"},
    {"gzip", std::string_view("\x1f\x8b\x08", 3)},
    {"xz", std::string_view("\xFD" "7zXZ\x00", 6)},
    {"bzip2", "BZh"},
    {"zstd", std::string_view("\x28\xB5\x2F\xFD", 4)},
    {"elf", std::string_view("\x7F" "ELF", 4)},
    {"mz/pe", "MZ"},
    {"tar", "ustar"},
    {"ogg", "OggS"},
    {"id3/mp3", "ID3"},
    {"flac", "fLaC"},
    {"matroska/webm", std::string_view("\x1A\x45\xDF\xA3", 4)},
    {"riff", "RIFF"},
};

int64_t indexOf(std::string_view data, std::string_view needle, size_t from) {
  if (needle.empty() || data.size() < needle.size()) return -1;
  size_t at = data.find(needle, from);
  return at == std::string_view::npos ? -1 : int64_t(at);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Hops from chunk to chunk until IEND. Length, type and CRC add 12 bytes to the data, so an IHDR
// with 13 data bytes at offset 8 ends at 33, where the next chunk starts.
int64_t findPNGEnd(const document::Document& d, int64_t size) {
  int64_t p = 8;
  while (p + 12 <= size) {
    auto h = d.Range(p, 8);
    if (!h || h->size() < 8) return -1;
    const uint8_t* b = h->data();
    const int64_t len = int64_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    const int64_t end = p + 12 + len;
    if (end > size) return -1;
    if (AsText(*h).substr(4) == "IEND") return end;
    p = end;
  }
  return -1;
}

// The position after the last occurrence of `mark` within the final `tail` bytes.
int64_t lastMarkEnd(const document::Document& d, int64_t size, int64_t tail, std::string_view mark) {
  // A file shorter than tail is searched whole. The match position counts from start, which is
  // added back on return.
  const int64_t start = std::max<int64_t>(0, size - tail);
  auto b = d.Range(start, size - start);
  if (!b) return -1;
  size_t at = AsText(*b).rfind(mark);
  return at == std::string_view::npos ? -1 : start + int64_t(at + mark.size());
}

// Takes the file size stored at offset 2 as the end; zero or a size beyond the document counts as
// not found.
int64_t findBMPEnd(const document::Document& d, int64_t size) {
  if (size < 6) return -1;
  auto h = d.Range(0, 14);
  if (!h || h->size() < 6) return -1;
  const int64_t v = le32(h->data() + 2);
  return v != 0 && v <= size ? v : -1;
}

// The stored size leaves out the first 8 bytes, and an odd one is followed by a pad byte: 37 gives
// 45, or 46 if the file has that byte.
int64_t findRIFFEnd(const document::Document& d, int64_t size) {
  auto h = d.Range(0, 8);
  if (!h || h->size() < 8) return -1;
  const int64_t riff = le32(h->data() + 4);
  const int64_t end = riff + 8;
  if (end > size) return -1;
  if ((riff & 1) && end + 1 <= size) return end + 1;
  return end;
}

}  // namespace

namespace detail {

// Hits come grouped by signature in table order, not sorted by offset. Matches of one signature do
// not overlap, as the search resumes after the last one.
std::vector<EmbeddedHit> scanEmbedded(std::span<const uint8_t> trailer, int64_t pos) {
  std::vector<EmbeddedHit> hits;
  const std::string_view data = AsText(trailer);
  for (const auto& sig : kEmbeddedSignatures) {
    for (int64_t at = indexOf(data, sig.bytes, 0); at >= 0;
         at = indexOf(data, sig.bytes, size_t(at) + sig.bytes.size())) {
      hits.push_back(EmbeddedHit{pos + at, sig.kind, ""});
      if (hits.size() > kHitStop) return hits;
    }
  }
  return hits;
}

}  // namespace detail

void to_json(Json& j, const EmbeddedHit& h) {
  j = Json::object();
  j["offset"] = h.Offset;
  j["kind"] = h.Kind;
  if (!h.Note.empty()) j["note"] = h.Note;
}

Json AnalyseAppended(const document::Document& doc) {
  const int64_t size = doc.Size();
  Bytes head;
  if (auto h = doc.Range(0, 16)) head = std::move(*h);
  const std::string_view h = AsText(head);
  // Defaults go in first, so the early returns below still hand back the full set of keys.
  Json r = Json::object();
  r["fileSize"] = size;
  r["declaredEnd"] = -1;
  r["trailerSize"] = 0;
  r["container"] = "";
  r["note"] = "no recognised container";
  r["embedded"] = Json::array();

  std::string container;
  int64_t end = -1;
  if (h.starts_with("\x89PNG\r\n\x1a\n")) {
    container = "png";
    end = findPNGEnd(doc, size);
  } else if (h.starts_with("\xFF\xD8\xFF")) {
    container = "jpeg";
    // The last mark is used because an embedded thumbnail brings an end marker of its own.
    end = lastMarkEnd(doc, size, 131072, "\xFF\xD9");
  } else if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) {
    container = "gif";
    end = lastMarkEnd(doc, size, 32768, ";");
  } else if (h.starts_with("BM")) {
    container = "bmp";
    end = findBMPEnd(doc, size);
  } else if (h.size() >= 12 && h.starts_with("RIFF")) {
    std::string_view form = h.substr(8, 4);
    container = form == "WAVE" ? "wav" : form == "WEBP" ? "webp" : "riff";
    end = findRIFFEnd(doc, size);
  } else {
    return r;
  }
  r["container"] = container;
  if (end <= 0 || end > size) {
    r["note"] = "declared end of " + container + " not found";
    return r;
  }
  r["declaredEnd"] = end;
  if (end == size) {
    r["note"] = "no trailing bytes";
    return r;
  }
  // Gives the full length, even where the scan below covers just its first 16 MiB.
  r["trailerSize"] = size - end;
  r["note"] = "bytes after " + container + " declared end";
  Bytes trailer;
  if (auto t = doc.Range(end, std::min(size - end, kTrailerScanMax))) trailer = std::move(*t);
  r["embedded"] = detail::scanEmbedded(trailer, end);
  return r;
}

}  // namespace tq::keelmaw::stego
