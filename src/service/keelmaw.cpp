// The workbench operations of the page: loading the working copy and the
// compare file, the state record, byte edits and history, and the tool
// dispatcher. Tools run one at a time under the state's mutex, except the
// case archive and the spectrogram runners (keelmaw_exports.cpp).
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stop_token>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "keelmaw/analysis/analysis.hpp"
#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/parsers/parsers.hpp"
#include "keelmaw/patch/patch.hpp"
#include "keelmaw/pdf/pdf.hpp"
#include "keelmaw/scrydle/scrydle.hpp"
#include "keelmaw/squashfs/squashfs.hpp"
#include "keelmaw/stego/stego.hpp"
#include "keelmaw/transforms/transforms.hpp"
#include "service/dispatch.hpp"
#include "service/keelmaw_internal.hpp"
#include "service/keelmaw_state.hpp"

namespace tq::service {

namespace keelmaw {

namespace {

// Gives null for params that are not an object, for an absent key and for a JSON null alike, so
// the readers below treat the three cases the same and take their default. The pointer leads into
// params and holds only while that object lives unchanged.
const tq::Json* paramOf(const tq::Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

// strconv.ParseInt(s, 0, 64): sign, then a base prefix; underscores only
// between digits and only after a prefix.
bool parseBaseInt(std::string_view s, int64_t& out) {
  // The result goes to out only on success; a false return leaves the caller's value as it was.
  // Examples: "0x1F" gives 31, "017" gives 15, "-0b101" gives -5, while "08" fails because 8 is
  // not an octal digit.
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  // A leading zero needs a second character to count as a prefix, so a plain "0" goes through the
  // decimal path and its one digit gives zero.
  if (s.size() >= 2 && s[0] == '0') {
    char c = s[1];
    if (c == 'x' || c == 'X') base = 16, prefixed = true, s.remove_prefix(2);
    else if (c == 'o' || c == 'O') base = 8, prefixed = true, s.remove_prefix(2);
    else if (c == 'b' || c == 'B') base = 2, prefixed = true, s.remove_prefix(2);
    else base = 8, prefixed = true, s.remove_prefix(1);
  }
  // The wide type makes the range test after each digit enough: v is at most 2^63 before a step,
  // and 2^63 * 16 + 15 is far below the limit of 128 bits.
  unsigned __int128 v = 0;
  bool any = false;
  bool underscoreOK = prefixed;  // a prefix counts as a digit before "_"
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      // An underscore needs a digit or the prefix right before it. "0x_ff" and "0_7" pass;
      // "0x1__2" fails at the second underscore, and "1_000" fails because a plain decimal has no
      // prefix.
      if (!underscoreOK) return false;
      underscoreOK = false;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    // The bound is 2^63, one more than INT64_MAX, so that the magnitude of INT64_MIN gets through.
    // The sign is settled after the loop, where a positive 2^63 is refused.
    if (v > (unsigned __int128)(uint64_t(1) << 63)) return false;
    any = true;
    underscoreOK = prefixed;
    lastUnderscore = false;
  }
  if (lastUnderscore) return false;
  // "0" alone is the octal prefix with no digits after it: zero.
  if (!any && !(base == 8 && s.empty() && prefixed)) return false;
  if (!neg && v > (unsigned __int128)INT64_MAX) return false;
  out = neg ? int64_t(-(__int128)v) : int64_t(v);
  return true;
}

}  // namespace

// Reads a parameter leniently: a value of the wrong type, out of range or unreadable gives def and
// no error. A float is cut toward zero (2.9 gives 2, -2.9 gives -2), and a string may carry a base
// prefix ("0x10" gives 16).
int64_t int64Param(const tq::Json& params, const char* key, int64_t def) {
  const tq::Json* v = paramOf(params, key);
  if (!v) return def;
  // Tested before the signed case, because an unsigned JSON number also answers true to
  // is_number_integer, and reading one above INT64_MAX as int64_t would turn it negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? def : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The constant is 2^63 as a double. INT64_MAX has no exact double, so the upper end is
    // excluded with >=, while -2^63 itself is a valid int64_t and stays allowed. Without this test
    // the cast below would be undefined for such values.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return def;
    return int64_t(d);
  }
  if (v->is_string()) {
    int64_t out = 0;
    if (parseBaseInt(v->get<std::string>(), out)) return out;
  }
  return def;
}

// Only finite values: "nan" and "inf" parse as floats, but no tool has a
// meaning for them, so they take the default like any unreadable value.
double floatParam(const tq::Json& params, const char* key, double def) {
  const tq::Json* v = paramOf(params, key);
  if (!v) return def;
  double d = def;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s.empty()) return def;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole string must be the number: from_chars skips no leading blanks and stops at the
    // first foreign character, so " 1.5" and "1.5x" both give def. A magnitude outside the range
    // of double gives def too, through ec.
    if (ec != std::errc() || p != s.data() + s.size()) return def;
  }
  return std::isfinite(d) ? d : def;
}

// Accepts a JSON boolean or one of the twelve spellings below, matched exactly. Anything else
// gives def, including the JSON number 1, although the string "1" means true.
bool boolParam(const tq::Json& params, const char* key, bool def) {
  const tq::Json* v = paramOf(params, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (s == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (s == f) return false;
    }
  }
  return def;
}

// Turns a scalar into text where a string was expected: true becomes "true", 5 becomes "5", and a
// float takes the shortest form that reads back to the same value. An array or object comes back
// as its JSON text.
std::string stringParam(const tq::Json& params, const char* key, std::string def) {
  const tq::Json* v = paramOf(params, key);
  if (!v) return def;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v->get<double>());
    if (ec == std::errc()) return std::string(buf, p);
  }
  return v->dump();
}

// Divides by 1024 until the value drops below 1024: 1536 gives "1.5 KiB". A value still too large
// after TiB is divided once more and shown as PiB, whatever its size.
std::string humanBytes(int64_t n) {
  if (n < 1024) return tq::Sprintf("%d B", n);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = double(n);
  for (const char* u : units) {
    v /= 1024;
    if (v < 1024) return tq::Sprintf("%.1f %s", v, u);
  }
  return tq::Sprintf("%.1f PiB", v / 1024);
}

// The limit refuses and does not cut: a document larger than limit is an error, one of exactly
// limit bytes is read whole. A limit of 0 or less means no cap, so the entire document is then
// held in memory.
tq::Result<Bytes> keelmawDocumentBytes(const Doc& doc, int64_t limit, std::string_view label) {
  int64_t size = doc.Size();
  if (limit <= 0 || limit >= size) return doc.Range(0, size);
  return tq::Failf("%s file is too large for this operation: %s exceeds %s", label, humanBytes(size),
                   humanBytes(limit));
}

tq::Result<Bytes> readKeelmawSmallFile(const std::string& path, int64_t limit, std::string_view label) {
  struct stat st {};
  // A NUL inside the path would end it early in c_str(), and stat would then look at a different,
  // shorter path than the one given.
  if (path.find('\0') != std::string::npos) return tq::Failf("stat %s: invalid argument", path);
  if (::stat(path.c_str(), &st) != 0) return tq::Failf("stat %s: %s", path, tq::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return tq::Failf("%s path is a directory", label);
  // Devices, FIFOs and sockets are refused before the read, since they may block or have no end
  // and their st_size says nothing about what a read would deliver. stat follows links, so a link
  // to a regular file is accepted.
  if (!S_ISREG(st.st_mode)) return tq::Failf("%s path is not a regular file", label);
  if (limit > 0 && limit < st.st_size) {
    return tq::Failf("%s file is too large for this operation: %s exceeds %s", label, humanBytes(st.st_size),
                     humanBytes(limit));
  }
  // The size was checked on the path; the read is capped the same way in
  // case the file grew in between.
  auto data = tq::ReadFile(path, limit > 0 ? uint64_t(limit) : UINT64_MAX);
  if (!data) return tq::Fail(data.error());
  return tq::ToBytes(*data);
}

// Here count is in bytes, not rows: 1024 bytes at width 16 make up to 64 rows. Rows are read at
// full width, so count 20 at width 16 yields two rows covering up to 32 bytes. With failOnRead a
// read error fails the call; without it the rows gathered so far are returned.
tq::Result<tq::Json> keelmawHexRows(const Doc& doc, int64_t start, int64_t count, int64_t width, bool failOnRead) {
  tq::Json rows = tq::Json::array();
  if (count < 0 || count > 8192) count = 8192;
  if (width <= 0) width = 16;
  // Each row is one read; the view asks for 16 or 32, a page cannot ask for more than one block.
  if (width > 8192) width = 8192;
  const int64_t size = doc.Size();
  if (start < 0) return rows;
  static const char* hexd = "0123456789abcdef";
  for (int64_t pos = start; pos < start + count && pos < size; pos += width) {
    auto b = doc.Range(pos, width);
    if (!b) {
      if (failOnRead) return tq::Fail(b.error());
      break;
    }
    // An empty read ends the loop, so no row without bytes is emitted.
    if (b->empty()) break;
    std::string hex, ascii;
    tq::Json bytes = tq::Json::array();
    for (size_t i = 0; i < b->size(); ++i) {
      uint8_t c = (*b)[i];
      char two[2] = {hexd[c >> 4], hexd[c & 15]};
      if (i) hex.push_back(' ');
      hex.append(two, 2);
      bytes.push_back(std::string(two, 2));
      // One character per byte keeps this column aligned with the hex one; bytes outside 0x20 to
      // 0x7e show as a dot.
      ascii.push_back(c >= 0x20 && c <= 0x7e ? char(c) : '.');
    }
    rows.push_back({{"offset", pos}, {"hex", hex}, {"bytes", bytes}, {"ascii", ascii}});
  }
  return rows;
}

// A null doc yields the same keys with empty or zero values, so the page can read the record
// before a file is open. previewHex is null unless both a document and preview are given.
tq::Json keelmawDocStateFor(const Doc* doc, bool preview) {
  tq::Json s = tq::Json::object();
  s["name"] = doc ? doc->Name() : "";
  s["size"] = doc ? doc->Size() : 0;
  s["dirty"] = doc ? doc->IsDirty() : false;
  s["undoLen"] = doc ? doc->HistoryLen() : 0;
  s["redoLen"] = doc ? doc->RedoLen() : 0;
  // Dereferencing the result is valid only while this call leaves failOnRead off, so that a read
  // error shortens the preview and does not become a failure. 512 bytes at width 8 give at most 64
  // rows.
  s["previewHex"] = doc && preview ? *keelmawHexRows(*doc, 0, 512, 8) : tq::Json(nullptr);
  return s;
}

// Takes digits in either case and no separators; an empty string gives no bytes. Pairs are checked
// from the left, and the first bad character is reported before an odd length: "4g1" complains
// about 'g', "abc" about its length.
tq::Result<Bytes> decodeHex(std::string_view s) {
  auto bad = [](unsigned char c) {
    char buf[48];
    if (c >= 0x20 && c < 0x7f) std::snprintf(buf, sizeof buf, "U+%04X '%c'", c, c);
    else std::snprintf(buf, sizeof buf, "U+%04X", c);
    return tq::Fail(std::string("encoding/hex: invalid byte: ") + buf);
  };
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int a = val(s[i]), b = val(s[i + 1]);
    if (a < 0) return bad(s[i]);
    if (b < 0) return bad(s[i + 1]);
    out.push_back(uint8_t(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    // After the loop i stands on the one unpaired character. It is checked first, so "abz" is
    // reported as an invalid byte and not as an odd length.
    if (val(s[i]) < 0) return bad(s[i]);
    return tq::Fail("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {

tq::Json hitsJson(const std::vector<tq::keelmaw::analysis::SearchHit>& hits) {
  tq::Json out = tq::Json::array();
  for (const auto& h : hits) out.push_back({{"offset", h.Offset}, {"length", h.Length}, {"sample", h.Sample}});
  return out;
}

template <class T>
tq::Json toJsonList(const std::vector<T>& v) {
  tq::Json out = tq::Json::array();
  for (const auto& x : v) out.push_back(tq::Json(x));
  return out;
}

int clampInt(int64_t v) {
  // Saturates where a plain cast would wrap: 2^32 + 4 becomes INT32_MAX and not 4.
  return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A list tool's "max": 0 or less takes the analysis's own default `dflt`
// (as the analysis would), and no list is longer than kMaxListed.
int64_t listMax(const tq::Json& params, const char* key, int64_t def, int64_t dflt) {
  // The two defaults differ: def applies when the key is absent or unreadable, dflt when the
  // resulting number is 0 or less.
  int64_t v = int64Param(params, key, def);
  if (v <= 0) v = dflt;
  return std::min(v, kMaxListed);
}

}  // namespace

}  // namespace keelmaw

using namespace keelmaw;
namespace an = tq::keelmaw::analysis;

// The caller must hold the state's mutex, since both doc and cmp are read here and either may be
// replaced by a load.
tq::Json KeelmawState::stateLocked() const {
  tq::Json s = keelmawDocStateFor(doc.get(), true);
  if (cmp) {
    // Rebuilds the record so that "compare" is inserted just before "previewHex". Without a
    // compare file the key is absent altogether, not null. The nested record is made with preview
    // off, so its own previewHex is null.
    tq::Json out = tq::Json::object();
    for (auto& [k, v] : s.items()) {
      if (k == "previewHex") out["compare"] = keelmawDocStateFor(cmp.get(), false);
      out[k] = v;
    }
    return out;
  }
  return s;
}

namespace {

// The bytes of a start and length, cut to the document.
tq::Result<Bytes> rangeBytes(const Doc& doc, int64_t& start, int64_t length) {
  // start is a reference, so the caller sees the corrected value; runDisasm relies on this to
  // number its rows from the offset the bytes were really read at.
  if (start < 0) start = 0;
  int64_t size = doc.Size();
  // Comparing with size - start avoids the overflow that start + length could hit. With size 100,
  // start 90 and length 50 the length becomes 10; with start 120 it becomes -20, which the next
  // line turns into an empty range.
  if (length < 0 || start > size || length > size - start) length = size - start;
  if (length < 0) length = 0;
  return doc.Range(start, length);
}

// Three modes share one result shape: "hex" decodes the query to bytes, "regex" hands it on as a
// pattern, and any other mode, known or not, searches for the query's own bytes.
tq::Result<tq::Json> runSearch(const Doc& doc, const tq::Json& params, int64_t start, int64_t length) {
  std::string mode = stringParam(params, "mode", "text");
  std::string query = stringParam(params, "query", "");
  int max = int(listMax(params, "max", 1000, an::kDefaultSearchMax));
  tq::Result<std::vector<an::SearchHit>> hits;
  if (mode == "hex") {
    std::string q;
    for (char c : query) {
      // Only the space is dropped, so "de ad" searches for the bytes DE AD, while a tab or line
      // break reaches decodeHex and is refused there.
      if (c != ' ') q.push_back(c);
    }
    auto needle = decodeHex(q);
    if (!needle) return tq::Fail(needle.error());
    hits = an::SearchBytesContext(std::stop_token(), doc, start, length, *needle, max);
  } else if (mode == "regex") {
    hits = an::SearchRegexContext(std::stop_token(), doc, start, length, query, max);
  } else {
    hits = an::SearchBytesContext(std::stop_token(), doc, start, length, tq::ToBytes(query), max);
  }
  if (!hits) return tq::Fail(hits.error());
  return tq::Json{{"hits", hitsJson(*hits)}};
}

tq::Result<tq::Json> runDisasm(const Doc& doc, const tq::Json& params, int64_t start, int64_t length) {
  // An oversized length falls back to 4096 and is not cut to the maximum: 65536 is honoured, 65537
  // gives 4096. The absent length (-1) takes the same path.
  if (length < 0 || length > 65536) length = 4096;
  // Must run before Disassemble, because it may move a negative start to 0 and that corrected
  // start is passed on with the bytes.
  auto bytes = rangeBytes(doc, start, length);
  if (!bytes) return tq::Fail(bytes.error());
  std::string arch = stringParam(params, "arch", "x86_64");
  int64_t max = int64Param(params, "max", 1000);
  auto rows = tq::keelmaw::disasm::Disassemble(*bytes, start, arch, max);
  return tq::Json{{"items", tq::keelmaw::disasm::RowsToJson(rows)}};
}

// Splits on "|" into steps, the first word being the operation and the rest its argument, rejoined
// with single spaces. "unb64 | hex" becomes base64.decode then hex.encode. Blank pieces are
// skipped; an unknown name is kept as it is and left for ApplyPipeline to judge.
std::vector<tq::keelmaw::transforms::Step> parseKeelmawTransformPipeline(std::string_view text) {
  static const std::pair<const char*, const char*> aliases[] = {
      {"b64", "base64.encode"}, {"base64", "base64.encode"}, {"unb64", "base64.decode"},
      {"unbase64", "base64.decode"}, {"hex", "hex.encode"}, {"unhex", "hex.decode"},
      {"url", "url.encode"}, {"unurl", "url.decode"},
  };
  std::vector<tq::keelmaw::transforms::Step> steps;
  for (const auto& piece : tq::Split(text, "|")) {
    auto words = tq::Fields(tq::TrimSpace(piece));
    if (words.empty()) continue;
    tq::keelmaw::transforms::Step s;
    s.Op = words[0];
    // The loop does not stop at a match. That is harmless while no alias expands to another alias;
    // a new row whose target is also a key further down would be replaced twice.
    for (const auto& [from, to] : aliases) {
      if (s.Op == from) s.Op = to;
    }
    words.erase(words.begin());
    s.Arg = tq::Join(words, " ");
    steps.push_back(std::move(s));
  }
  return steps;
}

// Looks at the first 2048 bytes at most and returns them as text when they are mostly printable,
// otherwise as spaced hex. Empty input gives an empty string.
std::string previewKeelmawBytes(const Bytes& b) {
  size_t n = std::min<size_t>(b.size(), 2048);
  size_t printable = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = b[i];
    if (c == 0x0a || c == 0x09 || c == 0x0d || (c >= 0x20 && c <= 0x7e)) ++printable;
  }
  // The integer division rounds down, so 86 of 100 printable bytes stay text, 85 of 100 become
  // hex, and 6 of 7 (85.7 per cent) become hex as well. The n > 0 test also guards the division.
  if (n > 0 && printable * 100 / n < 86) {
    std::string out;
    static const char* hexd = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      if (i) out.push_back(' ');
      out.push_back(hexd[b[i] >> 4]);
      out.push_back(hexd[b[i] & 15]);
    }
    return out;
  }
  return std::string(b.begin(), b.begin() + n);
}

tq::Result<tq::Json> runTransform(const Doc& doc, const tq::Json& params, int64_t start, int64_t length) {
  // An explicit length of up to 8 MiB is honoured; a missing or larger one falls back to at most 1
  // MiB. If start lies past the end the length turns out negative, and rangeBytes reduces it to an
  // empty range.
  if (length < 0 || length > 8388608) {
    int64_t s = std::max<int64_t>(start, 0);
    length = std::min<int64_t>(1048576, doc.Size() - s);
  }
  auto bytes = rangeBytes(doc, start, length);
  if (!bytes) return tq::Fail(bytes.error());
  auto steps = parseKeelmawTransformPipeline(stringParam(params, "pipeline", "hex.encode"));
  auto res = tq::keelmaw::transforms::ApplyPipeline(*bytes, steps);
  // Err is a status here and tests true on success. The Err in parseKeelmawDocument below is the
  // opposite kind: it is set when parsing failed. Copying the test from one to the other would
  // invert it.
  if (!res.Err) return tq::Fail(res.Err.error());
  tq::Json results = tq::Json::array();
  for (size_t i = 0; i < res.Outputs.size(); ++i) {
    // There is one entry per output of the pipeline, so intermediate steps can be inspected;
    // "length" is the full size even where the preview is cut.
    results.push_back({{"step", i}, {"length", res.Outputs[i].size()}, {"preview", previewKeelmawBytes(res.Outputs[i])}});
  }
  tq::Json js = tq::Json::array();
  for (const auto& s : steps) js.push_back(tq::Json(s));
  return tq::Json{{"steps", js}, {"results", results}};
}

tq::Result<tq::Json> parseKeelmawDocument(const Doc& doc, const std::string& kindIn) {
  namespace p = tq::keelmaw::parsers;
  // Kind is matched without regard to case or surrounding blanks. The answer names the parser that
  // was used: "jpg" is reported as "jpeg", and the automatic path reports the detected format.
  std::string kind = tq::ToLower(tq::TrimSpace(kindIn));
  std::string name = kind;
  p::ParseResult r;
  if (kind.empty() || kind == "auto") {
    auto d = p::DetectAndParse(doc);
    if (d.Err) return tq::Fail(*d.Err);
    if (!d.Root) return tq::Fail("no parser matched");
    return tq::Json{{"parser", d.Format}, {"tree", d.Root->ToMap()}};
  }
  if (kind == "pe") r = p::ParsePE(doc);
  else if (kind == "jpg" || kind == "jpeg") r = p::ParseJPEG(doc), name = "jpeg";
  else if (kind == "png") r = p::ParsePNG(doc);
  else if (kind == "zip") r = p::ParseZIP(doc);
  else if (kind == "bmp") r = p::ParseBMP(doc);
  else if (kind == "elf") r = p::ParseELF(doc);
  else if (kind == "gif") r = p::ParseGIF(doc);
  else if (kind == "riff") r = p::ParseRIFF(doc);
  else if (kind == "asn1") r = p::ParseASN1(doc, 0, doc.Size());
  else if (kind == "cert") r = p::ParseCerts(doc);
  else if (kind == "macho") r = p::ParseMachO(doc);
  else return tq::Failf("unknown parser: %s", tq::ShortText(kind));
  if (r.Err) return tq::Fail(*r.Err);
  if (!r.Root) return tq::Failf("%s: no tree", name);
  return tq::Json{{"parser", name}, {"tree", r.Root->ToMap()}};
}

}  // namespace

// The caller must hold the mutex and have checked that doc is set, since it is dereferenced at
// once. Most branches read through the const reference d; "patch-apply" changes the document
// through doc, which is the same object.
tq::Result<tq::Json> KeelmawState::runToolLocked(const std::string& tool, const tq::Json& params) {
  const int64_t start = int64Param(params, "start", 0);
  const int64_t length = int64Param(params, "length", -1);
  const Doc& d = *doc;
  // A default-constructed token has no stop source behind it, so the calls given this one cannot
  // be cancelled and hold the mutex until they return.
  const std::stop_token never;

  if (tool == "hex") {
    // This tool takes its extent from "bytes" and ignores "length". A read error fails the call,
    // unlike in the state's preview, so a short listing is not mistaken for the end of the
    // document.
    auto rows = keelmawHexRows(d, start, int64Param(params, "bytes", 1024), int64Param(params, "width", 16), true);
    if (!rows) return tq::Fail(rows.error());
    return tq::Json{{"rows", std::move(*rows)}};
  }
  if (tool == "overview") return an::Overview(d);
  if (tool == "hashes") {
    auto r = an::Hashes(d, start, length);
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "entropy") {
    auto r = an::EntropyContext(never, d, start, length, int64Param(params, "window", 4096), int64Param(params, "step", 4096));
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "strings") {
    // At most kMaxListed items and kMaxStringBytes of their values; the walk
    // stops at either and the answer says "truncated".
    int64_t max = listMax(params, "max", 5000, 50000);
    tq::Json items = tq::Json::array();
    int64_t bytes = 0;
    bool cut = false;
    auto st = an::ForEachStringContext(never, d, start, length, clampInt(int64Param(params, "min", 4)),
                                       {"ascii", "utf16le", "utf16be"}, int(max), [&](an::StringItem&& it) {
                                         // The budget is tested before the item is added, so the
                                         // total does not exceed kMaxStringBytes. A value that
                                         // would cross it is left out, and returning false ends
                                         // the walk even if a later, shorter value would have
                                         // fitted.
                                         if (bytes + int64_t(it.Value.size()) > kMaxStringBytes) {
                                           cut = true;
                                           return false;
                                         }
                                         bytes += int64_t(it.Value.size());
                                         items.push_back(tq::Json(it));
                                         return true;
                                       });
    if (!st) return tq::Fail(st.error());
    // Reaching max counts as truncated even when the document held exactly that many strings.
    bool truncated = cut || int64_t(items.size()) >= max;
    return tq::Json{{"items", std::move(items)}, {"truncated", truncated}};
  }
  if (tool == "iocs") {
    auto r = an::ExtractIOCsContext(never, d, start, length, clampInt(int64Param(params, "min", 5)));
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "search") return runSearch(d, params, start, length);
  if (tool == "multi-search") {
    auto r = an::MultiSearch(d, start, length, stringParam(params, "spec", ""), int(listMax(params, "max", 1000, 1000)));
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "parse") return parseKeelmawDocument(d, stringParam(params, "kind", "auto"));
  if (tool == "disasm") return runDisasm(d, params, start, length);
  if (tool == "pdf") return tq::keelmaw::pdf::Parse(d);
  if (tool == "squashfs") {
    auto fs = tq::keelmaw::squashfs::FS::Open(d);
    if (!fs) return tq::Fail(fs.error());
    bool truncated = false;
    auto entries = fs->Walk(&truncated);
    if (!entries) return tq::Fail(entries.error());
    return tq::Json{{"superblock", tq::Json(fs->Superblock())},
                    {"compression", fs->CompressionName()},
                    {"entries", toJsonList(*entries)},
                    {"truncated", truncated}};
  }
  if (tool == "diff") {
    // The compare file is optional state, unlike doc, so it needs its own test before it is
    // dereferenced.
    if (!cmp) return tq::Fail("open a compare file first");
    auto r = an::DiffContext(never, d, *cmp, start, length);
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "carve") {
    // Leaving "max" out asks for 256 items, while an explicit 0 asks for 10000; listMax then
    // applies kMaxListed to either.
    auto r = an::CarveContext(never, d, start, length, int(listMax(params, "max", 256, 10000)));
    if (!r) return tq::Fail(r.error());
    return tq::Json{{"items", toJsonList(*r)}};
  }
  if (tool == "keys") {
    auto r = an::ScanKeys(d);
    if (!r) return tq::Fail(r.error());
    return tq::Json{{"items", toJsonList(*r)}};
  }
  if (tool == "timestamps") {
    auto r = an::ScanTimestamps(d, start, length, int(listMax(params, "max", 1000, 20000)));
    if (!r) return tq::Fail(r.error());
    return tq::Json(*r);
  }
  if (tool == "stego") {
    tq::Json out = tq::keelmaw::stego::AnalyseAppended(d);
    bool truncated = false;
    auto meta = tq::keelmaw::stego::ScanMetadata(d, &truncated);
    // A failed metadata scan leaves null here and keeps the rest of the answer. The "metadata"
    // tool below runs the same scan but reports the failure.
    out["metadata"] = meta ? toJsonList(*meta) : tq::Json(nullptr);
    out["metadataTruncated"] = truncated;
    return out;
  }
  if (tool == "metadata") {
    bool truncated = false;
    auto r = tq::keelmaw::stego::ScanMetadata(d, &truncated);
    if (!r) return tq::Fail(r.error());
    return tq::Json{{"items", toJsonList(*r)}, {"truncated", truncated}};
  }
  if (tool == "scrydle") {
    int64_t max = int64Param(params, "max", 10000);
    // A max of 0 or less means 10000 finds; a larger request is cut to kMaxScrydleFinds.
    auto r = keelmawScrydleDocument(d, max <= 0 ? 10000 : std::min(max, kMaxScrydleFinds));
    if (!r) return tq::Fail(r.error());
    tq::Json names = tq::Json::array();
    for (const auto& n : tq::keelmaw::scrydle::ListSignatures()) names.push_back(n);
    return tq::Json{{"results", std::move(*r)}, {"signatures", names}};
  }
  if (tool == "rules") {
    // The rules are parsed first, so a faulty source is reported without scanning the document.
    auto rules = an::ParseRules(stringParam(params, "source", ""));
    if (!rules) return tq::Fail(rules.error());
    bool truncated = false;
    auto r = an::RunRulesContext(never, d, start, length, *rules, int(listMax(params, "max", 1000, 1000)), &truncated);
    if (!r) return tq::Fail(r.error());
    return tq::Json{{"items", toJsonList(*r)}, {"truncated", truncated}};
  }
  if (tool == "patch-plan" || tool == "patch-apply") {
    namespace pt = tq::keelmaw::patch;
    const std::string source = stringParam(params, "source", "");
    // The step count is checked on the text before Parse builds the list, with a separate limit
    // for planning and for applying.
    if (auto st = pt::CheckScriptSteps(source, tool == "patch-plan" ? pt::kMaxPlanSteps : pt::kMaxApplySteps); !st)
      return tq::Fail(st.error());
    auto steps = pt::Parse(source);
    if (tool == "patch-plan") {
      // Planning works on the const reference and returns summaries only, leaving the document and
      // its history as they were.
      auto plan = pt::Plan(d, steps);
      if (!plan.Err) return tq::Fail(plan.Err.error());
      return tq::Json{{"plan", plan.Summaries}};
    }
    auto st = pt::Apply(*doc, steps);
    if (!st) return tq::Fail(st.error());
    // The state is read after the edits under the same lock, so the page gets the size, dirty flag
    // and history that belong to this change.
    return tq::Json{{"state", stateLocked()}};
  }
  if (tool == "transform") return runTransform(d, params, start, length);
  return tq::Failf("unknown tool: %s", tq::ShortText(tool));
}

// ---- bound operations ------------------------------------------------------

std::shared_ptr<struct KeelmawState> Service::keelmawEngine() const {
  // mu_ covers just the copy of the pointer. The returned shared_ptr keeps the engine alive, and
  // callers then take the engine's own mutex, so a long tool does not hold up other users of mu_.
  std::shared_lock lock(mu_);
  return deps_.keelmaw;
}

tq::Result<tq::Json> Service::keelmawOpen(const char* title, bool compare) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::OpenDialogOptions opts;
  opts.title = title;
  auto path = ctx->OpenFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  // An empty path means that nothing was chosen: the answer is null, not an error, and the loaded
  // files stay as they are.
  if (path->empty()) return tq::Json(nullptr);
  return KeelmawLoadFile(*path, compare);
}

tq::Result<tq::Json> Service::KeelmawOpenFile() { return keelmawOpen("Open Binary", false); }
tq::Result<tq::Json> Service::KeelmawOpenCompare() { return keelmawOpen("Open Compare Binary", true); }

tq::Result<tq::Json> Service::KeelmawLoadFile(const std::string& path, bool compare) {
  if (path.find('\0') != std::string::npos) return tq::Failf("stat %s: invalid argument", path);
  // Reads go by path on every call: only a regular file gives stable bytes (a
  // FIFO or device would block or never end).
  struct stat st {};
  // Directories and failed stats pass this test on purpose and go on to Doc::Open, whose error is
  // then the one returned.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return tq::Fail("document path is not a regular file");
  }
  auto d = Doc::Open(path);
  if (!d) return tq::Fail(d.error());
  auto k = keelmawEngine();
  // The file is opened before the lock is taken, so a slow open does not block the tools and a
  // failed one leaves the old document in place. A runner holding its own DocPtr keeps the
  // replaced document alive until it finishes.
  std::lock_guard lock(k->mu);
  (compare ? k->cmp : k->doc) = *d;
  return tq::Json{{"state", k->stateLocked()}};
}

tq::Json Service::KeelmawState() {
  auto k = keelmawEngine();
  std::lock_guard lock(k->mu);
  return k->stateLocked();
}

tq::Result<tq::Json> Service::KeelmawRunTool(const std::string& tool, const tq::Json& params) {
  auto run = [&]() -> tq::Result<tq::Json> {
    auto k = keelmawEngine();
    std::unique_lock lock(k->mu);
    if (!k->doc) return tq::Fail(kErrNoFile);
    if (tool == "case" || tool == "spectrogram-view" || tool == "spectrogram-encode" || tool == "spectrogram-insert") {
      // These runners may wait on a dialog or work for long, so they take their own reference and
      // run with the mutex released. The reference is to the same document, not a snapshot: edits
      // made meanwhile can show in what they read.
      DocPtr d = k->doc;
      lock.unlock();
      if (tool == "case") return keelmawExportCase(context(), d);
      if (tool == "spectrogram-view") return keelmawSpectrogramView(d, params);
      if (tool == "spectrogram-encode") return keelmawSpectrogramEncode(context(), d, params);
      return keelmawSpectrogramInsert(context(), d, params);
    }
    return k->runToolLocked(tool, params);
  };
  tq::Result<tq::Json> r = tq::Fail("not run");
  try {
    // The lock is local to run, so it is released both on return and when an exception unwinds,
    // and the size check below works on the answer without holding the mutex.
    r = run();
  } catch (const std::bad_alloc&) {
    // The tool's memory is released by the unwinding; the program goes on.
    return tq::Failf("%s: out of memory", tq::ShortText(tool));
  }
  if (!r) return r;
  // An answer the page's connection would not take fails this call only.
  if (tq::DumpedJSONSize(*r, kMaxToolReply) > kMaxToolReply) {
    return tq::Failf("%s: the answer is larger than %s; narrow the range or lower the maximum", tq::ShortText(tool),
                     humanBytes(int64_t(kMaxToolReply)));
  }
  return r;
}

tq::Result<tq::Json> Service::KeelmawSetByte(int64_t offset, const std::string& value) {
  auto k = keelmawEngine();
  std::lock_guard lock(k->mu);
  if (!k->doc) return tq::Fail(kErrNoFile);
  // Blanks around the value and a 0x prefix are dropped and a single digit is padded: " 0xA "
  // becomes "0A" and sets the byte to 10. "100" and an empty value fail the length test.
  std::string v(tq::TrimSpace(value));
  if (v.size() >= 2 && v.starts_with("0x")) v.erase(0, 2);
  if (v.size() >= 2 && v.starts_with("0X")) v.erase(0, 2);
  if (v.size() == 1) v = "0" + v;
  if (v.size() != 2) return tq::Fail("byte value must be two hex digits");
  auto b = decodeHex(v);
  if (!b) return tq::Fail(b.error());
  // Two valid digits decode to exactly one byte, so index 0 exists here.
  auto r = k->doc->Set(offset, (*b)[0]);
  if (!r) return tq::Fail(r.error());
  return tq::Json{{"state", k->stateLocked()}};
}

// Code 0 undoes, 1 redoes and any other value reverts. The state is returned bare, not wrapped
// under "state" as KeelmawSetByte and KeelmawLoadFile do, so callers must read the two shapes
// differently.
tq::Result<tq::Json> Service::keelmawHistory(int what) {
  auto k = keelmawEngine();
  std::lock_guard lock(k->mu);
  if (!k->doc) return tq::Fail(kErrNoFile);
  if (what == 0) k->doc->Undo();
  else if (what == 1) k->doc->Redo();
  else k->doc->Revert();
  return k->stateLocked();
}

tq::Result<tq::Json> Service::KeelmawUndo() { return keelmawHistory(0); }
tq::Result<tq::Json> Service::KeelmawRedo() { return keelmawHistory(1); }
tq::Result<tq::Json> Service::KeelmawRevert() { return keelmawHistory(2); }

namespace {

// Writers first: the table walks rows in order, and a writer called before
// any file is loaded only answers "open a file first".
const Operation kKeelmaw[] = {
    TQ_SERVICE_OP(KeelmawSaveWorking), TQ_SERVICE_OP(KeelmawSaveWorkingToPath),
    TQ_SERVICE_OP(KeelmawExportJSON),  TQ_SERVICE_OP(KeelmawExportRange),
    TQ_SERVICE_OP(KeelmawOpenFile),    TQ_SERVICE_OP(KeelmawOpenCompare),
    TQ_SERVICE_OP(KeelmawLoadFile),    TQ_SERVICE_OP(KeelmawState),
    TQ_SERVICE_OP(KeelmawRunTool),     TQ_SERVICE_OP(KeelmawSetByte),
    TQ_SERVICE_OP(KeelmawUndo),        TQ_SERVICE_OP(KeelmawRedo),
    TQ_SERVICE_OP(KeelmawRevert),
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run and the
// caller frees nothing.
std::span<const Operation> KeelmawOperations() { return kKeelmaw; }

}  // namespace tq::service
