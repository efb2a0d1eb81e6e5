#pragma once
// What a picture or media file carries beside its pixels: the textual
// metadata of PNG, JPEG (EXIF, GPS, XMP) and GIF files, and the bytes hidden
// behind a container's declared end with the known formats found in them.
//
// Contract
// - Threads: pure functions of the working copy; they read it only through
//   Size and Range (each call takes the document's own read lock) and keep
//   nothing between calls, so concurrent calls are safe.
// - Bounds, for hostile files: reads are small pieces (headers, one segment
//   or chunk at a time, at most 128 KiB of tail, at most 16 MiB of trailer);
//   an EXIF directory lists at most 512 entries and five directories are read
//   at most once each; inflated text stops at 2 MiB; joined GIF extension data
//   stops at 16 MiB; a trailer scan stops after 257 hits. A structure that
//   runs past the end ends its walk with the entries found so far.
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::keelmaw::stego {

struct MetaEntry {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Container;
  std::string Kind;
  std::string Keyword;
  std::string Value;
  std::string Note;  // left out of the JSON when empty
  bool operator==(const MetaEntry&) const = default;
};
void to_json(Json& j, const MetaEntry& e);

// What one metadata scan keeps: the walk stops once it holds this many
// entries or this many bytes of keywords and values, and sets *truncated.
inline constexpr int kMaxMetaEntries = 10000;
inline constexpr int64_t kMaxMetaBytes = int64_t(8) << 20;

// The metadata of a PNG, JPEG or GIF working copy, in file order.
Result<std::vector<MetaEntry>> ScanMetadata(const document::Document& doc, bool* truncated = nullptr);

struct EmbeddedHit {
  int64_t Offset = 0;
  std::string Kind;
  std::string Note;  // never filled; left out of the JSON
};
void to_json(Json& j, const EmbeddedHit& h);

// "fileSize", "declaredEnd", "trailerSize", "container", "note", "embedded".
// Never fails.
Json AnalyseAppended(const document::Document& doc);

namespace detail {
std::string safeText(std::span<const uint8_t> b);
// At most 2 MiB of a zlib stream's output; what lies beyond is dropped.
Result<Bytes> zlibDecompress(std::span<const uint8_t> b);
Result<std::vector<MetaEntry>> decodeEXIF(std::span<const uint8_t> tiff);
std::vector<EmbeddedHit> scanEmbedded(std::span<const uint8_t> trailer, int64_t pos);
}  // namespace detail

}  // namespace tq::keelmaw::stego
