// The carve table and its driver: every row's magic is searched, each hit
// handed to the row's validator, and valid (or, for some rows, magic-only)
// candidates reported in table order.
#include <algorithm>
#include <cstring>

#include "keelmaw/analysis/carve_internal.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

namespace carve {

// Serves requests from one cached block and refills it when the block cannot answer. The returned
// span points into buf_, so it dies with the next call that refills; a caller needing the bytes
// longer must copy them.
std::optional<std::span<const uint8_t>> Reader::Get(int64_t p, size_t n) {
  if (start_ >= 0 && p >= start_) {
    int64_t off = p - start_;
    // An offset equal to the block's size is still accepted: at the document's end it gives an
    // empty span without another read.
    if (off <= int64_t(buf_.size())) {
      size_t have = buf_.size() - size_t(off);
      // A short remainder is good enough only at the document's end. Elsewhere the block is read
      // again from p, so that a short span keeps meaning that the document ended.
      if (have >= n || at_end_) return std::span<const uint8_t>(buf_.data() + off, std::min(have, n));
    }
  }
  size_t want = std::max(n, kBlock);
  auto b = doc_.Range(p, int64_t(want));
  if (!b) {
    // Dropping start_ disables the cache, so the next call reads afresh.
    start_ = -1;
    return std::nullopt;
  }
  buf_ = std::move(*b);
  start_ = p;
  at_end_ = buf_.size() < want;
  return std::span<const uint8_t>(buf_.data(), std::min(buf_.size(), n));
}

namespace {
constexpr int64_t kScanBlock = 1 << 20;
}

std::optional<int64_t> NextFinder::Scan(const Document& doc, int64_t from, int64_t limit) {
  const int64_t n = int64_t(needle_.size());
  for (int64_t s = from; s + n <= limit;) {
    // Windows overlap by n - 1 bytes so that a needle crossing a block border is seen whole. For a
    // 4-byte needle a full window is 1048579 bytes, yet s advances by 1048576.
    int64_t len = std::min(limit - s, kScanBlock + n - 1);
    auto buf = doc.Range(s, len);
    if (!buf) return std::nullopt;
    if (int64_t(buf->size()) < n) return -1;
    const void* f = memmem(buf->data(), buf->size(), needle_.data(), needle_.size());
    if (f != nullptr) return s + (static_cast<const uint8_t*>(f) - buf->data());
    if (int64_t(buf->size()) < len) return -1;  // the document ended
    s += len - (n - 1);
  }
  return -1;
}

// Answers from the remembered result where it can. q_ is the hit last found, or -1 when the scan
// up to b_ found none; a query starting before a_ or past q_ needs a fresh scan.
std::optional<int64_t> NextFinder::Next(const Document& doc, int64_t x, int64_t limit) {
  const int64_t n = int64_t(needle_.size());
  if (valid_ && x >= a_) {
    // The first hit also ends first, so if it overruns limit, each later one does too and -1 is
    // right without scanning.
    if (q_ >= 0 && x <= q_) return q_ + n <= limit ? q_ : -1;
    if (q_ < 0) {
      if (limit <= b_) return -1;
      // Resumes at the first start whose match would end past b_. With b_ = 100 and a 4-byte
      // needle, a match at 96 ends at 100 and was covered, so the scan begins at 97.
      auto f = Scan(doc, std::max(x, b_ - n + 1), limit);
      // A failed read leaves the remembered state as it was, since it still describes the part
      // already scanned.
      if (!f) return std::nullopt;
      b_ = limit;
      q_ = *f;
      return *f;
    }
  }
  auto f = Scan(doc, x, limit);
  if (!f) {
    valid_ = false;
    return std::nullopt;
  }
  valid_ = true;
  a_ = x;
  b_ = limit;
  q_ = *f;
  return *f;
}

std::optional<int64_t> LastFinder::Last(const Document& doc, int64_t x, int64_t limit) {
  const int64_t n = int64_t(needle_.size());
  int64_t from;
  if (valid_ && x >= a_ && limit >= b_) {
    // Steps back n - 1 bytes from the old limit to catch a needle that straddles it; q_ carries
    // over as the answer if nothing later turns up.
    from = std::max(a_, b_ - n + 1);
  } else {
    valid_ = true;
    a_ = x;
    q_ = -1;
    from = x;
  }
  for (int64_t s = from; s + n <= limit;) {
    int64_t len = std::min(limit - s, kScanBlock + n - 1);
    auto buf = doc.Range(s, len);
    if (!buf) {
      // q_ may already have moved during this partial scan, so the state is discarded and the next
      // query starts over.
      valid_ = false;
      return std::nullopt;
    }
    const uint8_t* base = buf->data();
    size_t size = buf->size();
    size_t pos = 0;
    while (pos + size_t(n) <= size) {
      const void* f = memmem(base + pos, size - pos, needle_.data(), needle_.size());
      if (f == nullptr) break;
      size_t at = size_t(static_cast<const uint8_t*>(f) - base);
      q_ = s + int64_t(at);
      // Moves on by one byte, not by the needle's length, so overlapping occurrences count and q_
      // ends on the very last.
      pos = at + 1;
    }
    if (int64_t(size) < len) break;
    s += len - (n - 1);
  }
  b_ = std::max(b_, limit);
  // q_ was searched from a_ and can lie before x; being the last occurrence, it then shows that
  // none starts at or after x.
  return q_ >= x ? q_ : -1;
}

}  // namespace carve

namespace {

using namespace carve;

// A row's place in the table is its public index (sigIndex). magic_offset is how far into the
// format the magic sits, and magic_only lets a hit be reported even when validate rejects it.
struct Row {
  const char* kind;
  std::string_view magic;
  int64_t magic_offset;
  const char* extension;
  Validator validate;
  bool magic_only;
};

using namespace std::string_view_literals;

// The one table of carve signatures; a new format is one row and one validator.
const Row kRows[] = {
    {"png", "\x89PNG\r\n\x1a\n"sv, 0, "png", ValidatePNG, false},
    {"jpeg", "\xff\xd8\xff"sv, 0, "jpg", ValidateJPEG, false},
    {"gif87a", "GIF87a"sv, 0, "gif", ValidateGIF, false},
    {"gif89a", "GIF89a"sv, 0, "gif", ValidateGIF, false},
    {"zip", "PK\x03\x04"sv, 0, "zip", ValidateZIP, false},
    {"pdf", "%PDF-"sv, 0, "pdf", ValidatePDF, false},
    {"elf", "\x7f" "ELF"sv, 0, "elf", ValidateELF, true},
    {"mz", "MZ"sv, 0, "exe", ValidatePE, true},
    {"gzip", "\x1f\x8b\x08"sv, 0, "gz", ValidateGZIP, false},
    {"bzip2", "BZh"sv, 0, "bz2", ValidateBzip2, true},
    {"sevenz", "7z\xbc\xaf\x27\x1c"sv, 0, "7z", Validate7z, false},
    {"rar4", "Rar!\x1a\x07\x00"sv, 0, "rar", ValidateRAR, true},
    {"rar5", "Rar!\x1a\x07\x01\x00"sv, 0, "rar", ValidateRAR, true},
    {"wav", "RIFF"sv, 0, "wav", ValidateRIFF, false},
    {"mach-o-le32", "\xce\xfa\xed\xfe"sv, 0, "macho", ValidateMachO, true},
    {"mach-o-le64", "\xcf\xfa\xed\xfe"sv, 0, "macho", ValidateMachO, true},
    {"mach-o-be32", "\xfe\xed\xfa\xce"sv, 0, "macho", ValidateMachO, true},
    {"mach-o-be64", "\xfe\xed\xfa\xcf"sv, 0, "macho", ValidateMachO, true},
    {"sqlite", "SQLite format 3\x00"sv, 0, "sqlite", ValidateSQLite, true},
    {"mp3", "ID3"sv, 0, "mp3", ValidateID3, true},
    {"ogg", "OggS"sv, 0, "ogg", ValidateOgg, false},
    {"matroska", "\x1a\x45\xdf\xa3"sv, 0, "mkv", ValidateMatroska, true},
    {"flac", "fLaC"sv, 0, "flac", ValidateFLAC, true},
    {"bmp", "BM"sv, 0, "bmp", ValidateBMP, false},
    {"mp4", "ftyp"sv, 4, "mp4", ValidateMP4, false},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);
// Adding or removing a row means updating this number too.
static_assert(kRowCount == 25);

// Every row's hits in ascending offset, at most max a row: the result of one
// byte search per row, with each step read once for all rows.
Result<std::vector<std::vector<int64_t>>> CollectHits(const Signal& sig, const Document& doc, int64_t start,
                                                      int64_t end, size_t max) {
  std::vector<std::vector<int64_t>> hits(kRowCount);
  size_t longest = 0;
  for (const Row& r : kRows) longest = std::max(longest, r.magic.size());
  size_t open = kRowCount;  // rows still below max
  for (int64_t s = start; s < end && open > 0;) {
    if (auto st = detail::CheckSignal(sig); !st) return Fail(st.error());
    int64_t step_end = end - s > kStepSize ? s + kStepSize : end;
    // Reads past the step by the longest magic less one byte: 15 for the 16-byte sqlite magic.
    // Comparing differences instead of sums avoids overflow near the top of int64_t.
    int64_t win_end = end - step_end > int64_t(longest) - 1 ? step_end + int64_t(longest) - 1 : end;
    auto buf = doc.Range(s, win_end - s);
    if (!buf) return Fail(buf.error());
    const uint8_t* base = buf->data();
    for (size_t i = 0; i < kRowCount; ++i) {
      auto& list = hits[i];
      if (list.size() >= max) continue;
      std::string_view m = kRows[i].magic;
      // This row's window: the step plus its own magic's length minus one.
      size_t size = size_t(std::min<int64_t>(int64_t(buf->size()), step_end - s + int64_t(m.size()) - 1));
      size_t pos = 0;
      while (pos + m.size() <= size) {
        const void* f = memmem(base + pos, size - pos, m.data(), m.size());
        if (f == nullptr) break;
        size_t at = size_t(static_cast<const uint8_t*>(f) - base);
        if (int64_t(at) >= step_end - s) break;
        list.push_back(s + int64_t(at));
        if (list.size() >= max) {
          // Runs once per row, because full rows are skipped above; at zero the outer loop stops
          // reading.
          --open;
          break;
        }
        pos = at + 1;
      }
    }
    s = step_end;
  }
  return hits;
}

}  // namespace

std::vector<CarveSignature> CarveSignatures() {
  std::vector<CarveSignature> out;
  for (const Row& r : kRows) out.push_back({r.kind, ToBytes(r.magic), r.magic_offset, r.extension, r.magic_only});
  return out;
}

void to_json(Json& j, const CarveFind& f) {
  j = Json{{"kind", f.Kind},           {"extension", f.Extension}, {"offset", f.Offset}, {"length", f.Length},
           {"confidence", f.Confidence}, {"status", f.Status},      {"sigIndex", f.SigIndex}};
}

Result<std::vector<CarveFind>> CarveContext(Signal sig, const Document& doc, int64_t start, int64_t length, int max) {
  // A start beyond the document leaves length negative here, which ends in an empty result, not an
  // error.
  if (length < 0) length = doc.Size() - start;
  if (max <= 0) max = 10000;
  int64_t E = detail::RangeEnd(doc, start, length < 0 ? 0 : length);
  std::vector<CarveFind> out;
  if (length <= 0) return out;
  Ctx ctx(doc, E, sig);
  int64_t span = E - start;
  // The allowance grows with the range and is shared by the whole run, not renewed per hit. A 1
  // MiB range gets 260 MiB of input and 1032 MiB of output; the clamps keep huge spans from
  // overflowing.
  ctx.gzip_in_budget = (int64_t(256) << 20) + (span > (INT64_MAX / 8) ? INT64_MAX / 2 : span * 4);
  ctx.gzip_out_budget = (int64_t(1) << 30) + (span > (INT64_MAX / 16) ? INT64_MAX / 2 : span * 8);
  auto hits = CollectHits(sig, doc, start, E, size_t(max));
  if (!hits) return Fail(hits.error());
  for (size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    if (auto st = detail::CheckSignal(sig); !st) return Fail(st.error());
    // Hits come in ascending order, which the finders in ctx rely on to reuse earlier scans.
    for (int64_t off : (*hits)[i]) {
      // Validators may give up early once the signal fires; checking before the next hit turns
      // that into an error instead of carrying on with cut-short verdicts.
      if (auto st = detail::CheckSignal(sig); !st) return Fail(st.error());
      int64_t cand = off - row.magic_offset;
      // A magic close to the range's start can imply a file that begins before it: an ftyp at
      // start + 2 gives start - 2, which is dropped.
      if (cand < start) continue;
      Verdict v = row.validate(ctx, cand);
      if (v.length > 0) {
        out.push_back({row.kind, row.extension, cand, v.length, v.confidence, "valid", int(i)});
        if (out.size() >= size_t(max)) return out;
      } else if (row.magic_only) {
        // Length 0 means the extent is unknown, not that the file is empty.
        out.push_back({row.kind, row.extension, cand, 0, 0.3, "magic-only", int(i)});
      }
    }
  }
  return out;
}

Result<std::vector<CarveFind>> Carve(const Document& doc, int64_t start, int64_t length, int max) {
  return CarveContext(Signal{}, doc, start, length, max);
}

}  // namespace tq::keelmaw::analysis
