// Cross-reference sections along the /Prev chain, object streams and the
// dictionary readers they use. Every search in the walk is charged to one
// scan budget, so a file whose sections all point far away cannot make the
// walk quadratic.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/format.hpp"
#include "keelmaw/pdf/internal.hpp"
#include "keelmaw/pdf/pdf.hpp"

namespace tq::keelmaw::pdf {

namespace detail {

// The result is a view into the same buffer as s, and is empty when s holds only blanks.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads up to the first byte that is not a digit, so "12abc" gives 12 and text without digits
// gives 0. Callers that must tell 0 from no number use parseStrict.
int64_t parseSaturating(std::string_view s) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (!neg) {
      // The test comes before the multiplication, because signed overflow is undefined. With v at
      // 922337203685477580 a 7 still fits and gives INT64_MAX exactly; an 8 lowers the bound to
      // 922337203685477579 and saturates.
      if (v > (INT64_MAX - d) / 10) return INT64_MAX;
      v = v * 10 + d;
    } else {
      if (v < (INT64_MIN + d) / 10) return INT64_MIN;
      // Negative numbers are built downwards, as INT64_MIN has no positive counterpart in int64_t.
      v = v * 10 - d;
    }
  }
  return v;
}

std::optional<int64_t> parseStrict(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  int64_t v = parseSaturating(s);
  // Saturation means the text did not fit.
  if (v == INT64_MAX || v == INT64_MIN) {
    // The two limits are valid numbers themselves, so only the digits show whether the value was
    // reached or cut off. "9223372036854775808" also comes back as INT64_MAX but is refused here.
    // Leading zeros go first, so that they do not spoil the comparison.
    std::string_view digits = s.substr(i);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (v == INT64_MAX && digits != "9223372036854775807") return std::nullopt;
    if (v == INT64_MIN && digits != "9223372036854775808") return std::nullopt;
  }
  return v;
}

// RE2 does not throw on a malformed pattern, and with logging off such a pattern would silently
// never match; test a new pattern before relying on it. The memory limit covers the program and
// its matching caches.
std::unique_ptr<RE2> compilePattern(std::string_view pattern) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(int64_t(64) << 20);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
}

// The result points into text. Callers treat empty as no match, which holds for patterns whose
// group needs at least one character.
std::string_view firstGroup(const RE2& re, std::string_view text) {
  re2::StringPiece g[2];
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, g, 2)) return {};
  return std::string_view(g[1].data(), g[1].size());
}

namespace {

// Keys come from our own code, so this cache stays a handful of patterns.
const RE2& keyPattern(std::string_view key, std::string_view suffix) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> cache;
  // Quoting makes the key match literally; the suffix is appended raw because it is itself a
  // pattern.
  std::string pattern = RE2::QuoteMeta(re2::StringPiece(key.data(), key.size()));
  pattern.append(suffix);
  // The lock guards the map, not the matching. The returned reference stays valid after unlocking,
  // because entries are never erased and each RE2 has its own heap object; const matching on one
  // RE2 may run in several threads.
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, compilePattern(pattern)).first;
  return *it->second;
}

// The group cannot cross a ">", so only a flat dictionary written directly after the key matches;
// otherwise parseDecodeParms keeps its defaults.
const RE2& decodeParmsPattern() {
  static const auto re = compilePattern(R"(/DecodeParms\s*<<([^>]*)>>)");
  return *re;
}
// Matches a subsection header such as "0 6". The line must end after the second number, so an
// entry line, with its n or f, is not taken for a header.
const RE2& classicHeaderPattern() {
  static const auto re = compilePattern(R"((?m)^\s*(\d+)\s+(\d+)\s*$)");
  return *re;
}
const RE2& classicPrevPattern() {
  static const auto re = compilePattern(R"(/Prev\s+(\d+))");
  return *re;
}

// The pieces are views into s; runs of blanks give no empty pieces.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isBlank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

size_t streamDataEnd(std::string_view data, std::string_view dict, size_t start, size_t endstream) {
  // Group 2 catches an indirect length: in "/Length 12 0 R" the 12 is an object number, so the
  // value is not used. The blank needed after the key keeps "/Length1" from matching.
  static const auto lengthPattern = compilePattern(R"(/Length\s+(\d+)\b(\s+\d+\s+R\b)?)");
  re2::StringPiece g[3];
  if (lengthPattern->Match(re2::StringPiece(dict.data(), dict.size()), 0, dict.size(), RE2::UNANCHORED, g, 3) &&
      g[2].data() == nullptr) {
    auto len = parseStrict(std::string_view(g[1].data(), g[1].size()));
    if (len && *len >= 0 && uint64_t(*len) <= endstream - start) {
      size_t end = start + size_t(*len);
      size_t i = end;
      while (i < endstream && isBlank(data[i])) ++i;
      // With data from 100, the keyword at 152 and /Length 50, end is 150; if bytes 150 and 151
      // are CR LF, 150 is returned, even when byte 149 is itself an LF of the data.
      if (i == endstream) return end;
    }
  }
  // Without a usable length, one line end is taken off: an LF, a CR or the pair CR LF. The order
  // matters, since the CR of a pair shows only after its LF is gone.
  size_t end = endstream;
  if (end > start && data[end - 1] == '\n') --end;
  if (end > start && data[end - 1] == '\r') --end;
  return end;
}

// Returns 0 for a missing key, so callers cannot tell that from a written 0. The blank required
// after the key keeps "/N" from matching "/Name".
int64_t parseDictInt(std::string_view dict, std::string_view key) {
  return parseSaturating(firstGroup(keyPattern(key, R"(\s+(-?\d+)\b)"), dict));
}

std::vector<int64_t> parseDictIntArray(std::string_view dict, std::string_view key) {
  std::vector<int64_t> out;
  for (auto tok : splitBlanks(firstGroup(keyPattern(key, R"(\s*\[([^\]]*)\])"), dict))) {
    // A token that is not a number is left out, not read as 0, so the result can be shorter than
    // the array; parseXRefStream catches this for /W by its size check.
    if (auto v = parseStrict(tok)) out.push_back(*v);
  }
  return out;
}

// Tries the single name first, then the array. The order of the names is kept, because
// DecodeStream applies them in that order.
std::vector<std::string> parseDictNameList(std::string_view dict, std::string_view key) {
  re2::StringPiece text(dict.data(), dict.size());
  re2::StringPiece g[2];
  if (keyPattern(key, R"(\s*/([A-Za-z0-9]+))").Match(text, 0, text.size(), RE2::UNANCHORED, g, 2))
    return {std::string(g[1].data(), g[1].size())};
  std::vector<std::string> out;
  if (keyPattern(key, R"(\s*\[([^\]]*)\])").Match(text, 0, text.size(), RE2::UNANCHORED, g, 2)) {
    for (auto tok : splitBlanks(std::string_view(g[1].data(), g[1].size()))) {
      if (tok.starts_with('/')) tok.remove_prefix(1);
      out.emplace_back(tok);
    }
  }
  return out;
}

DecodeParms parseDecodeParms(std::string_view dict) {
  DecodeParms p;
  re2::StringPiece g[2];
  if (!decodeParmsPattern().Match(re2::StringPiece(dict.data(), dict.size()), 0, dict.size(), RE2::UNANCHORED, g, 2))
    return p;
  std::string_view inner(g[1].data(), g[1].size());
  auto pick = [&](std::string_view key, int64_t def) {
    int64_t v = parseDictInt(inner, key);
    // 0 is what parseDictInt gives for a missing key, so a written 0 also turns into the default.
    // Negative values pass through to ApplyPredictor.
    return v == 0 ? def : v;
  };
  p.Predictor = pick("/Predictor", 1);
  p.Columns = pick("/Columns", 1);
  p.Colors = pick("/Colors", 1);
  p.BitsPerComponent = pick("/BitsPerComponent", 8);
  return p;
}

// The output of each filter is the input of the next, and the predictor comes last. A null budget
// means no shared limit. failed_filter is set for filter errors only, so a caller can tell them
// from a predictor error.
Result<Bytes> DecodeStream(std::span<const uint8_t> raw, std::string_view dict, DecodeBudget* budget,
                           std::string* failed_filter) {
  Bytes cur(raw.begin(), raw.end());
  for (const auto& name : parseDictNameList(dict, "/Filter")) {
    // The budget is tested before each filter and charged after it, so the last decode may take it
    // below zero; the next filter, in this stream or a later one, is then refused.
    if (budget != nullptr && budget->left <= 0) {
      if (failed_filter) *failed_filter = name;
      return Failf("decode budget of %d bytes for this file exhausted", kParseDecodeBudget);
    }
    auto next = ApplyFilter(name, cur);
    if (!next) {
      // A failed decode may have done up to a full cap's worth of work.
      if (budget != nullptr) budget->left -= kMaxDecoded;
      if (failed_filter) *failed_filter = name;
      return std::unexpected(next.error());
    }
    if (budget != nullptr) budget->left -= int64_t(next->size());
    cur = std::move(*next);
  }
  auto p = parseDecodeParms(dict);
  if (p.Predictor > 1) return ApplyPredictor(cur, p.Predictor, p.Columns, p.Colors, p.BitsPerComponent);
  return cur;
}

namespace {

// Limits for one whole walk, not for one section: 2 GiB of searched bytes and 8388608 entries
// read.
constexpr int64_t kScanBudget = int64_t(2) << 30;
constexpr int64_t kEntryBudget = int64_t(8) << 20;

// State that lasts over all sections of a walk: the entries found so far and what is left of the
// three budgets. Both section readers return the next /Prev offset, with 0 for the end of the
// chain.
struct Walker {
  std::string_view data;
  std::map<int64_t, XRefEntry> table;
  DecodeBudget* budget;
  int64_t scanLeft = kScanBudget;
  int64_t entriesLeft = kEntryBudget;

  // Finds needle at or after `from`, charging the bytes walked.
  Result<size_t> find(std::string_view needle, size_t from, std::string_view in) {
    size_t at = in.find(needle, from);
    size_t walked = (at == std::string_view::npos ? in.size() : at) - std::min(from, in.size());
    scanLeft -= int64_t(walked);
    if (scanLeft < 0) return Failf("xref: scan budget of %d bytes exhausted", kScanBudget);
    // npos is returned as a success; callers must test for the error first and then for npos.
    return at;
  }

  // Records the entry unless the number is already known.
  Status record(const XRefEntry& e) {
    // The walk runs from the newest section back to the oldest, so the entry seen first is the
    // current one and older ones must not replace it. Known numbers pass even when the table is
    // full.
    if (table.contains(e.ObjNum)) return Ok();
    if (table.size() >= kMaxXRefEntries) return Failf("xref: more than %d entries", kMaxXRefEntries);
    table.emplace(e.ObjNum, e);
    return Ok();
  }
  Status charge() {
    // Counts entries read, including repeats that record lets through for free, so sections that
    // list the same numbers again and again still come to an end.
    if (--entriesLeft < 0) return Failf("xref: more than %d entries read", kEntryBudget);
    return Ok();
  }

  Result<int64_t> parseClassicalXRef(std::string_view sec);
  Result<int64_t> parseXRefStream(size_t offset);
};

// Exactly "^(\d{10})\s+(\d{5})\s+([nf])" on the 20 bytes of one entry.
bool matchClassicEntry(std::string_view e, int64_t& off, int64_t& gen, char& kind) {
  size_t i = 0;
  auto digits = [&](size_t n, int64_t& v) {
    v = 0;
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= e.size() || e[i] < '0' || e[i] > '9') return false;
      v = v * 10 + (e[i] - '0');
    }
    return true;
  };
  // Takes the same blanks as \s in RE2, which leaves out the vertical tab that isBlank accepts.
  auto blanks = [&] {
    size_t s = i;
    while (i < e.size() && (e[i] == ' ' || e[i] == '\t' || e[i] == '\n' || e[i] == '\f' || e[i] == '\r')) ++i;
    return i > s;
  };
  // Each step moves i on, so the order of the calls is the layout of the entry. Ten digits fit
  // easily in int64_t.
  if (!digits(10, off) || !blanks() || !digits(5, gen) || !blanks()) return false;
  if (i >= e.size() || (e[i] != 'n' && e[i] != 'f')) return false;
  kind = e[i];
  return true;
}

// sec runs from the "xref" keyword to the end of the file. Reads subsections until the text at pos
// is no header, then looks for /Prev in the trailer. Entries recorded before an error stay in the
// table.
Result<int64_t> Walker::parseClassicalXRef(std::string_view sec) {
  size_t nl = sec.find('\n');
  if (nl == std::string_view::npos) return Fail("xref: no newline after keyword");
  size_t pos = nl + 1;
  re2::StringPiece text(sec.data(), sec.size());
  for (;;) {
    re2::StringPiece g[3];
    // ANCHOR_START makes the header begin right at pos; without it the search could run ahead and
    // pick up two numbers from elsewhere in the file.
    if (pos > sec.size() || !classicHeaderPattern().Match(text, pos, sec.size(), RE2::ANCHOR_START, g, 3)) break;
    int64_t start = parseStrict(std::string_view(g[1].data(), g[1].size())).value_or(0);
    int64_t count = parseStrict(std::string_view(g[2].data(), g[2].size())).value_or(0);
    size_t lf = sec.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
    for (int64_t i = 0; i < count; ++i) {
      if (auto st = charge(); !st) return std::unexpected(st.error());
      // Also ends the loop for a count far larger than the file. pos never passes the end of sec,
      // so the subtraction cannot wrap.
      if (sec.size() - pos < 20) return Fail("xref: truncated subsection");
      int64_t off = 0, gen = 0;
      char kind = 0;
      int64_t num = 0;
      // An entry that does not fit the pattern is left out, but its 20 bytes are still stepped
      // over and i still counts. In a subsection that starts at 3, the third entry is object 5
      // whether or not the two before it were readable.
      if (matchClassicEntry(sec.substr(pos, 20), off, gen, kind) && !__builtin_add_overflow(start, i, &num)) {
        XRefEntry e;
        e.Type = kind == 'n' ? 1 : 0;
        e.ObjNum = num;
        e.Gen = gen;
        // The ten digits are kept for free entries too, whereas the stream reader leaves Offset at
        // 0 for them.
        e.Offset = off;
        if (auto st = record(e); !st) return std::unexpected(st.error());
      }
      pos += 20;
    }
  }
  auto tr = find("trailer", 0, sec);
  if (!tr) return std::unexpected(tr.error());
  if (*tr == std::string_view::npos) return 0;
  std::string_view trailer = sec.substr(*tr);
  auto sx = find("startxref", 0, trailer);
  if (!sx) return std::unexpected(sx.error());
  // The cut keeps a /Prev that belongs to a later part of the file out of this trailer.
  if (*sx != std::string_view::npos) trailer = trailer.substr(0, *sx);
  // The pattern match below may read the whole trailer, so its length is charged in advance.
  scanLeft -= int64_t(trailer.size());
  if (scanLeft < 0) return Failf("xref: scan budget of %d bytes exhausted", kScanBudget);
  std::string_view prev = firstGroup(classicPrevPattern(), trailer);
  if (prev.empty()) return 0;
  return parseStrict(prev).value_or(0);
}

// The most significant byte comes first: 01 F4 gives 500. An empty field gives 0, and the cast
// stops bytes from 0x80 up from being sign-extended. Widths above 8 would lose the top bytes, and
// the caller refuses them.
uint64_t readBE(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = v << 8 | uint8_t(c);
  return v;
}

std::string formatInts(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// The offset should point at the header of the stream's object; the reader looks for "obj",
// "stream" and "endstream" in turn from there. Decoded rows are cut into three fields by the
// widths in /W and numbered by /Index.
Result<int64_t> Walker::parseXRefStream(size_t offset) {
  if (offset >= data.size()) return Fail("xref stream: bad offset");
  auto objAt = find("obj", offset, data);
  if (!objAt) return std::unexpected(objAt.error());
  if (*objAt == std::string_view::npos) return Fail("xref stream: no obj");
  auto streamAt = find("stream", *objAt + 3, data);
  if (!streamAt) return std::unexpected(streamAt.error());
  if (*streamAt == std::string_view::npos) return Fail("xref stream: no stream");
  // The slice still begins with "obj", which does no harm, as the readers look for keys.
  std::string_view dict = data.substr(*objAt, *streamAt - *objAt);
  size_t start = *streamAt + 6;
  if (start < data.size() && data[start] == '\r') ++start;
  if (start < data.size() && data[start] == '\n') ++start;
  auto endAt = find("endstream", start, data);
  if (!endAt) return std::unexpected(endAt.error());
  if (*endAt == std::string_view::npos) return Fail("xref stream: no endstream");
  size_t end = streamDataEnd(data, dict, start, *endAt);
  auto raw = AsBytes(data.substr(start, end - start));

  std::string failed;
  auto decoded = DecodeStream(raw, dict, budget, &failed);
  if (!decoded) {
    // The name is set only when a filter failed; predictor errors go up unchanged.
    if (!failed.empty()) return Failf("xref stream: filter %s: %w", failed, decoded.error());
    return std::unexpected(decoded.error());
  }
  auto w = parseDictIntArray(dict, "/W");
  auto index = parseDictIntArray(dict, "/Index");
  int64_t size = parseDictInt(dict, "/Size");
  if (w.size() != 3) return Failf("xref stream: bad /W array %s", formatInts(w));
  for (int64_t x : w) {
    // The cast turns a negative width into a huge one, so a single test refuses both ends.
    if (uint64_t(x) > 8) return Failf("xref stream: invalid field width %d", x);
  }
  const size_t w0 = size_t(w[0]), w1 = size_t(w[1]), w2 = size_t(w[2]);
  const size_t row = w0 + w1 + w2;
  // Rows of no bytes would never use up the data, so the short-data test below could not end the
  // loop.
  if (row == 0) return Fail("xref stream: zero-length entries");
  if (index.empty()) {
    if (size < 0) return Fail("xref stream: negative /Size");
    // Without /Index the section covers the numbers from 0 up to /Size. A missing /Size reads as 0
    // and gives no entries.
    index = {0, size};
  } else if (index.size() % 2 != 0) {
    return Fail("xref stream: /Index must contain start/count pairs");
  }
  std::string_view rows = AsText(*decoded);
  size_t pos = 0;
  for (size_t k = 0; k < index.size(); k += 2) {
    int64_t first = index[k], count = index[k + 1];
    if (first < 0 || count < 0) return Fail("xref stream: negative /Index value");
    for (int64_t i = 0; i < count; ++i) {
      // Data that ends early is no error here, unlike in a classic table: the entries read so far
      // count. pos no longer moves, so the remaining pairs stop here too.
      if (rows.size() - pos < row) break;
      if (auto st = charge(); !st) return std::unexpected(st.error());
      std::string_view r = rows.substr(pos, row);
      pos += row;
      // A type field of width 0 means type 1. With /W [1 2 1] the row 01 01 F4 00 is type 1,
      // offset 500, generation 0.
      uint64_t type = w0 == 0 ? 1 : readBE(r.substr(0, w0));
      int64_t f2 = int64_t(readBE(r.substr(w0, w1)));
      int64_t f3 = int64_t(readBE(r.substr(w0 + w1, w2)));
      int64_t num = 0;
      if (__builtin_add_overflow(first, i, &num)) break;
      XRefEntry e;
      e.ObjNum = num;
      if (type == 0) {
        e.Type = 0;
        e.Gen = f3;
      } else if (type == 1) {
        e.Type = 1;
        e.Offset = f2;
        e.Gen = f3;
      } else if (type == 2) {
        e.Type = 2;
        e.ObjStmNum = f2;
        e.Index = f3;
      } else {
        // Rows of other types are passed over; pos has already moved, so the next row still lines
        // up.
        continue;
      }
      if (auto st = record(e); !st) return std::unexpected(st.error());
    }
  }
  int64_t prev = parseDictInt(dict, "/Prev");
  // A missing, zero or negative /Prev ends the chain.
  return prev < 1 ? 0 : prev;
}

}  // namespace

XRefResult ParseXRefBudget(std::span<const uint8_t> bytes, DecodeBudget* budget) {
  XRefResult res;
  Walker w{AsText(bytes), {}, budget};
  std::string_view data = w.data;
  // Moves the result out, so it may run once only and always as the return value. Every exit uses
  // it, which is how the entries gathered before an error reach the caller.
  auto finish = [&](Status err) {
    res.Entries.reserve(w.table.size());
    for (auto& [num, e] : w.table) res.Entries.push_back(e);
    res.Err = std::move(err);
    return std::move(res);
  };
  // The last "startxref" counts, since an incremental update appends a new one at the end.
  size_t sx = data.rfind("startxref");
  if (sx == std::string_view::npos) return finish(Fail("no startxref"));
  size_t p = sx + 9;
  while (p < data.size() && (data[p] == ' ' || data[p] == '\r' || data[p] == '\n' || data[p] == '\t')) ++p;
  size_t q = p;
  if (q < data.size() && (data[q] == '-' || data[q] == '+')) ++q;
  while (q < data.size() && data[q] >= '0' && data[q] <= '9') ++q;
  // Without digits the value is 0, which the next line refuses along with offsets outside the
  // file.
  int64_t off = parseSaturating(data.substr(p, q - p));
  if (off <= 0 || off >= int64_t(data.size())) return finish(Failf("bad startxref offset %d", off));

  std::set<int64_t> visited;
  int sections = 0;
  // An offset seen before ends the walk without an error, so a chain that loops still gives its
  // entries.
  while (off > 0 && !visited.contains(off)) {
    if (sections == kMaxXRefSections)
      return finish(Failf("xref: /Prev chain longer than %d sections", kMaxXRefSections));
    ++sections;
    visited.insert(off);
    size_t at = size_t(off);
    while (at < data.size() && (data[at] == ' ' || data[at] == '\r' || data[at] == '\n' || data[at] == '\t')) ++at;
    Result<int64_t> next;
    // A /Prev may lie beyond the file, so the bound on off must be tested first; data.size() - at
    // would wrap otherwise. Such an offset goes to the stream reader, which reports it.
    if (off < int64_t(data.size()) && data.size() - at >= 4 && data.substr(at, 4) == "xref") {
      // Once both kinds have been met the mode stays "hybrid". It is set before the section is
      // read, so a section that fails counts too.
      res.Mode = res.Mode.empty() || res.Mode == "table" ? "table" : "hybrid";
      next = w.parseClassicalXRef(data.substr(at));
    } else {
      res.Mode = res.Mode.empty() || res.Mode == "stream" ? "stream" : "hybrid";
      next = w.parseXRefStream(off < int64_t(data.size()) ? size_t(off) : data.size());
    }
    if (!next) return finish(std::unexpected(next.error()));
    off = *next;
  }
  return finish(Ok());
}

// The decoded data begins with N pairs of object number and offset, and the offsets count from
// /First. When the text budget runs out, the objects kept so far are returned as a success.
Result<std::map<int64_t, std::string>> DecodeObjStmBudget(std::span<const uint8_t> raw, std::string_view dict,
                                                          DecodeBudget* budget, int64_t* text_budget) {
  auto decoded = DecodeStream(raw, dict, budget, nullptr);
  if (!decoded) return std::unexpected(decoded.error());
  std::string_view body = AsText(*decoded);
  int64_t n = parseDictInt(dict, "/N");
  int64_t first = parseDictInt(dict, "/First");
  // Missing keys read as 0 and are refused here too. After this, first lies inside the body and n
  // is positive.
  if (!(n > 0 && first > 0 && first < int64_t(body.size()))) return Failf("ObjStm: bad /N=%d /First=%d", n, first);
  std::string_view head = body.substr(0, size_t(first));
  // Count every token, keep only the 2N the header needs.
  const size_t want = n <= kMaxObjStmObjects ? size_t(n) * 2 : 0;
  std::vector<std::string_view> toks;
  toks.reserve(want);
  int64_t total = 0;
  for (size_t i = 0; i < head.size();) {
    while (i < head.size() && isBlank(head[i])) ++i;
    size_t j = i;
    while (j < head.size() && !isBlank(head[j])) ++j;
    if (j > i) {
      ++total;
      if (toks.size() < want) toks.push_back(head.substr(i, j - i));
    }
    i = j;
  }
  // Guarantees 2N tokens for the loop below: with n = 3, five tokens give 5 / 2 = 2 and fail, six
  // pass. A count over the limit kept no tokens and must stop here.
  if (n > kMaxObjStmObjects || total / 2 < n) return Failf("ObjStm: header has %d tokens, need %d", total, 2 * n);
  std::vector<std::pair<int64_t, int64_t>> idx;
  idx.resize(size_t(n));
  for (size_t k = 0; k < size_t(n); ++k)
    idx[k] = {parseStrict(toks[2 * k]).value_or(0), parseStrict(toks[2 * k + 1]).value_or(0)};
  std::map<int64_t, std::string> out;
  const int64_t len = int64_t(body.size());
  for (size_t k = 0; k < idx.size(); ++k) {
    int64_t s = 0, e = len;
    if (__builtin_add_overflow(first, idx[k].second, &s)) continue;
    // An object ends where the next one starts, the last one at the end of the body. With /First
    // 20, offsets 0 and 35 and a body of 100 bytes, the spans are 20 to 55 and 55 to 100.
    if (k + 1 < idx.size() && __builtin_add_overflow(first, idx[k + 1].second, &e)) continue;
    // Offsets that run backwards or leave the body cost only the object concerned.
    if (s < 0 || e > len || e < s) continue;
    std::string_view text = trimBlanks(body.substr(size_t(s), size_t(e - s)));
    // Spans may overlap: the kept text is bounded, the rest is cut off.
    if (int64_t(text.size()) > *text_budget) break;
    *text_budget -= int64_t(text.size());
    // If a number occurs twice, the later text replaces the earlier one, though both were charged.
    out[idx[k].first] = std::string(text);
  }
  return out;
}

}  // namespace detail

XRefResult ParseXRef(const document::Document&, std::span<const uint8_t> data) {
  // The null budget lifts the limit on total decoding; the walk's own limits on sections, entries
  // and searched bytes still apply.
  return detail::ParseXRefBudget(data, nullptr);
}

Result<std::map<int64_t, std::string>> DecodeObjStm(std::span<const uint8_t> raw, std::string_view dict) {
  // Each call starts with a full text budget, whereas Parse shares one among the scan and all its
  // object streams.
  int64_t text = kMaxObjectText;
  return detail::DecodeObjStmBudget(raw, dict, nullptr, &text);
}

}  // namespace tq::keelmaw::pdf
