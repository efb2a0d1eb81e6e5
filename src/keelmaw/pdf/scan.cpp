// The object scan over the raw bytes, object-stream unpacking, the
// suspicious-feature report and Parse.
//
// Object bodies may overlap (a header inside another object's body ends at
// the same "endobj"), so the keyword searches are remembered across headers:
// the whole scan stays linear in the file size, and the kept object text has
// a budget.
#include "core/format.hpp"
#include "keelmaw/pdf/internal.hpp"
#include "keelmaw/pdf/pdf.hpp"
#include "core/strings.hpp"

namespace tq::keelmaw::pdf {

namespace {

constexpr size_t npos = std::string_view::npos;

// The pattern is not tied to the start of a line, so a header that follows other bytes on its line
// is found too. "endobj" cannot match, because two numbers and blanks must stand directly before
// "obj". The static is built on the first call, and later calls share it.
const RE2& objectHeaderPattern() {
  static const auto re = detail::compilePattern(R"((?m)(\d+)\s+(\d+)\s+obj\b)");
  return *re;
}
const RE2& typePattern() {
  static const auto re = detail::compilePattern(R"(/Type\s*/([A-Za-z0-9]+))");
  return *re;
}
const RE2& subtypePattern() {
  static const auto re = detail::compilePattern(R"(/Subtype\s*/([A-Za-z0-9]+))");
  return *re;
}
// The opening parenthesis must follow the key, so in "/S /URI /URI (x)" the first /URI is passed
// over and the group is "x". A string of more than 1000 bytes before its ")" gives no match rather
// than a cut one.
const RE2& uriPattern() {
  static const auto re = detail::compilePattern(R"(/URI\s*\(([^)]{1,1000})\))");
  return *re;
}
// Takes a literal string only: after "/F 5 0 R" or "/F <<" there is no match and extractName
// returns an empty detail.
const RE2& namePattern() {
  static const auto re = detail::compilePattern(R"(/F\s*\(([^)]{1,512})\))");
  return *re;
}
const RE2& launchPattern() {
  static const auto re = detail::compilePattern(R"(/F\s*\(([^)]{1,512})\))");
  return *re;
}
// Group 1 is the inside of an array, group 2 a single name; just one of them takes part in a
// match.
const RE2& filterKeyPattern() {
  static const auto re = detail::compilePattern(R"(/Filter\s*(?:\[([^\]]*)\]|/([A-Za-z0-9]+)))");
  return *re;
}

std::string detectType(std::string_view t) { return std::string(detail::firstGroup(typePattern(), t)); }
std::string detectSubtype(std::string_view t) { return std::string(detail::firstGroup(subtypePattern(), t)); }
std::string extractURI(std::string_view t) { return std::string(detail::firstGroup(uriPattern(), t)); }
std::string extractName(std::string_view t) { return std::string(detail::firstGroup(namePattern(), t)); }
std::string extractLaunchTarget(std::string_view t) { return std::string(detail::firstGroup(launchPattern(), t)); }

bool contains(std::string_view t, std::string_view s) { return t.find(s) != npos; }

}  // namespace

namespace detail {

// Fills the Filters shown in the object list; DecodeStream reads the dictionary again for itself
// through parseDictNameList.
std::vector<std::string> detectFilters(std::string_view dict) {
  re2::StringPiece g[3];
  if (!filterKeyPattern().Match(re2::StringPiece(dict.data(), dict.size()), 0, dict.size(), RE2::UNANCHORED, g, 3))
    return {};
  // RE2 leaves a group that took no part in the match with a null data pointer, which tells the
  // single name from an array, even an empty one.
  if (g[2].data() != nullptr) return {std::string(g[2].data(), g[2].size())};
  std::vector<std::string> out;
  std::string_view arr(g[1].data(), g[1].size());
  size_t i = 0;
  while (i < arr.size()) {
    while (i < arr.size() && isBlank(arr[i])) ++i;
    size_t j = i;
    while (j < arr.size() && !isBlank(arr[j])) ++j;
    std::string_view tok = arr.substr(i, j - i);
    // The slash goes so that both forms give the same names: "[/ASCII85Decode /FlateDecode]"
    // becomes ASCII85Decode, FlateDecode. A slash on its own leaves nothing and is dropped.
    if (tok.starts_with('/')) tok.remove_prefix(1);
    if (!tok.empty()) out.emplace_back(tok);
    i = j;
  }
  return out;
}

// "/" + name + "\b": the name's last character is a word character, so the
// boundary holds when the next byte is not one.
bool containsName(std::string_view text, std::string_view name) {
  std::string needle = "/" + std::string(name);
  // The search goes on after a failed boundary, since a longer name may stand before the wanted
  // one: in "/JSX /JS" the hit at 0 is refused for its X and the one at 5 is accepted.
  for (size_t at = text.find(needle); at != npos; at = text.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == text.size() || !isWordChar(text[end])) return true;
  }
  return false;
}

std::string firstLine(std::string_view text, size_t limit) {
  size_t nl = text.find('\n');
  // A line feed at position 0 does not cut, as that would leave an empty line; the whole text is
  // then kept and trimmed.
  if (nl != npos && nl > 0) text = text.substr(0, nl);
  text = trimBlanks(text);
  if (text.size() <= limit) return std::string(text);
  // The limit counts bytes, and the ellipsis adds three more in UTF-8, so a limit of 240 can
  // return 243.
  return std::string(text.substr(0, limit)) + "\xE2\x80\xA6";
}

// Goes from header to header and pairs each with the next "endobj". Objects come out in file
// order, and a number defined twice is listed twice. When the object limit or the text budget is
// reached, the list simply ends there; the caller gets no error.
std::vector<Object> scanIndirectObjects(std::span<const uint8_t> bytes, int64_t* text_budget) {
  std::string_view img = AsText(bytes);
  re2::StringPiece text(img.data(), img.size());
  std::vector<Object> out;
  // Remembered searches; every position only grows as the scan moves right.
  size_t endobjAt = 0;
  bool endobjKnown = false;
  size_t streamAt = 0;
  bool streamKnown = false;
  size_t groupEndobj = npos, groupEndstream = npos;  // last "endstream" before the current "endobj"
  size_t pos = 0;
  while (pos <= img.size() && out.size() < kMaxObjects) {
    re2::StringPiece g[3];
    if (!objectHeaderPattern().Match(text, pos, img.size(), RE2::UNANCHORED, g, 3)) break;
    const size_t mStart = size_t(g[0].data() - img.data());
    const size_t mEnd = mStart + g[0].size();
    // The next search starts after this header, not after its "endobj", so a header inside this
    // body gets an entry of its own.
    pos = mEnd;
    // The remembered "endobj" stays valid until a header ends beyond it. In "1 0 obj 2 0 obj
    // endobj" both headers use one search result.
    if (!endobjKnown || (endobjAt != npos && endobjAt < mEnd)) {
      endobjAt = img.find("endobj", mEnd);
      endobjKnown = true;
    }
    if (endobjAt == npos) break;  // no later header can have an end either
    const size_t E = endobjAt;
    std::string_view body = img.substr(mEnd, E - mEnd);

    Object o;
    o.Num = parseSaturating(std::string_view(g[1].data(), g[1].size()));
    o.Gen = parseSaturating(std::string_view(g[2].data(), g[2].size()));
    o.Offset = int64_t(mStart);
    o.Source = "direct";
    if (!streamKnown || (streamAt != npos && streamAt < mEnd)) {
      streamAt = img.find("stream", mEnd);
      streamKnown = true;
    }
    std::string_view dictPart = body;
    // The keyword must lie wholly before this "endobj"; a later one belongs to another object, and
    // this body is then all dictionary text.
    if (streamAt != npos && streamAt + 6 <= E) {
      size_t dataStart = streamAt + 6;
      // One CR and one LF after the keyword belong to the line end, not to the data; further
      // blanks are left in as data.
      if (dataStart < E && img[dataStart] == '\r') ++dataStart;
      if (dataStart < E && img[dataStart] == '\n') ++dataStart;
      if (groupEndobj != E) {
        // First header of this "endobj": its body is the widest of the group.
        size_t r = body.rfind("endstream");
        groupEndstream = r == npos ? npos : mEnd + r;
        groupEndobj = E;
      }
      // A body with "stream" but no "endstream" after its header has no usable end, so the object
      // is left out of the list.
      if (groupEndstream == npos || groupEndstream < mEnd) continue;
      dictPart = img.substr(mEnd, streamAt - mEnd);
      size_t end = detail::streamDataEnd(img, dictPart, dataStart, groupEndstream);
      o.HasStream = true;
      o.StreamOff = int64_t(dataStart);
      o.StreamLen = int64_t(end) - int64_t(dataStart);
    } else if (groupEndobj != E) {
      groupEndobj = E;
      groupEndstream = body.rfind("endstream");
      if (groupEndstream != npos) groupEndstream += mEnd;
    }
    std::string_view dict = trimBlanks(dictPart);
    // Stops the scan instead of skipping the object, so the list is a plain prefix of the file's
    // objects. What remains of the budget is later used by the object streams.
    if (int64_t(dict.size()) > *text_budget) break;
    *text_budget -= int64_t(dict.size());
    o.Dict = std::string(dict);
    o.Filters = detectFilters(o.Dict);
    o.Type = detectType(o.Dict);
    o.Subtype = detectSubtype(o.Dict);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace detail

// An object gives at most one hit of each kind but may give several kinds; hits follow the order
// of the objects. For an unpacked object the offset is that of its container's stream data.
std::vector<SuspiciousHit> Surface(const std::vector<Object>& objects) {
  using detail::containsName;
  std::vector<SuspiciousHit> hits;
  for (const auto& o : objects) {
    const std::string_view d = o.Dict;
    auto add = [&](const char* kind, std::string detail) {
      hits.push_back(SuspiciousHit{kind, o.Num, o.Gen, o.Offset, std::move(detail)});
    };
    // A script action commonly carries both names, so one test joins them and yields a single hit.
    if (containsName(d, "JavaScript") || containsName(d, "JS")) add("javascript", detail::firstLine(d, 240));
    if (containsName(d, "EmbeddedFile") || containsName(d, "Filespec")) add("embedded-file", extractName(d));
    if (containsName(d, "Launch")) add("launch-action", extractLaunchTarget(d));
    if (containsName(d, "URI")) {
      // The group is never empty, so an empty result means no match.
      if (auto uri = extractURI(d); !uri.empty()) add("uri-action", std::move(uri));
    }
    if (containsName(d, "SubmitForm")) add("submit-form", "");
    if (containsName(d, "OpenAction")) add("open-action", "");
    if (contains(d, "/AA")) add("additional-action", "");
    if (contains(d, "/Type /XFA") || contains(d, "/XFA ")) add("xfa-form", "");
    if (contains(d, "/RichMedia")) add("rich-media", "");
    if (contains(d, "/Type /Metadata") && contains(d, "/Subtype /XML")) add("xmp-metadata", "");
  }
  return hits;
}

bool HasLinearisation(std::span<const uint8_t> data) {
  // The min keeps subspan within range on files shorter than 4096 bytes.
  std::string_view head = AsText(data.subspan(0, std::min<size_t>(data.size(), 4096)));
  return contains(head, "/Linearized");
}

namespace {

// Returns just the unpacked objects; Parse appends them to the scanned ones. A stream that cannot
// be read or decoded is skipped and the next one is tried.
std::vector<Object> recoverObjectStreams(const document::Document& doc, const std::vector<Object>& scanned,
                                         detail::DecodeBudget& budget, int64_t& text_budget) {
  std::vector<Object> out;
  for (const auto& c : scanned) {
    // The object limit covers scanned and unpacked objects together, so a full scan leaves no room
    // here.
    if (scanned.size() + out.size() >= kMaxObjects) break;
    if (!c.HasStream || (!contains(c.Dict, "/Type /ObjStm") && !contains(c.Dict, "/Type/ObjStm"))) continue;
    // The check comes before Range, so no stream is read once the decode budget is used up.
    if (budget.left <= 0) break;
    auto raw = doc.Range(c.StreamOff, c.StreamLen);
    if (!raw) continue;
    auto objs = detail::DecodeObjStmBudget(*raw, c.Dict, &budget, &text_budget);
    if (!objs) continue;
    for (auto& [num, text] : *objs) {
      if (scanned.size() + out.size() >= kMaxObjects) break;
      Object o;
      o.Num = num;
      // An unpacked object has no place of its own in the file, so it gets the start of its
      // container's data. Gen stays 0, the generation that objects in object streams have by
      // definition.
      o.Offset = c.StreamOff;
      o.Type = detectType(text);
      o.Subtype = detectSubtype(text);
      // The move must come after both detect calls, which still read the text.
      o.Dict = std::move(text);
      o.Source = "objstm";
      o.Container = c.Num;
      out.push_back(std::move(o));
    }
  }
  return out;
}

Json objectsToMaps(const std::vector<Object>& objs) {
  Json list = Json::array();
  for (const auto& o : objs) {
    Json m = Json::object();
    m["container"] = o.Container;
    m["dict"] = o.Dict;
    m["filters"] = o.Filters;
    m["gen"] = o.Gen;
    m["hasStream"] = o.HasStream;
    m["num"] = o.Num;
    m["offset"] = o.Offset;
    m["source"] = o.Source;
    m["streamLen"] = o.StreamLen;
    m["streamOff"] = o.StreamOff;
    m["subtype"] = o.Subtype;
    m["type"] = o.Type;
    list.push_back(std::move(m));
  }
  return list;
}

Json xrefEntriesToMaps(const std::vector<XRefEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json m = Json::object();
    m["gen"] = e.Gen;
    m["index"] = e.Index;
    m["num"] = e.ObjNum;
    m["objStm"] = e.ObjStmNum;
    m["offset"] = e.Offset;
    m["type"] = e.Type;
    list.push_back(std::move(m));
  }
  return list;
}

Json surfaceToMaps(const std::vector<SuspiciousHit>& hits) {
  Json list = Json::array();
  for (const auto& h : hits) {
    Json m = Json::object();
    m["detail"] = h.Detail;
    m["gen"] = h.Gen;
    m["kind"] = h.Kind;
    m["num"] = h.ObjNum;
    m["offset"] = h.Offset;
    list.push_back(std::move(m));
  }
  return list;
}

}  // namespace

// Runs in a fixed order: header and size checks, scan, cross-reference walk, object streams,
// report, then the limits on the answer. A broken cross-reference chain does not fail the call;
// its error becomes "xrefNote" beside the entries read so far.
Result<Json> Parse(const document::Document& doc) {
  const int64_t size = doc.Size();
  Bytes head;
  if (auto h = doc.Range(0, 16)) head = std::move(*h);
  std::string_view hv = AsText(head);
  // A failed read of the first bytes leaves head empty and ends here as well.
  if (!(hv.size() > 4 && hv.starts_with("%PDF-"))) return Fail("not a PDF header");
  if (size > kMaxParseFile) return Failf("pdf parse skipped: file > %d MiB", kMaxParseFile >> 20);
  // "%PDF-1.7" gives "1.7"; a header with nothing after the dash gives an empty version, since
  // substr accepts a start equal to the size.
  std::string version(hv.substr(5, 3));
  auto image = doc.Range(0, size);
  if (!image) return std::unexpected(image.error());
  // Both views point into image, which must stay alive until the end of the function.
  const std::span<const uint8_t> data = *image;
  const std::string_view img = AsText(data);

  int64_t textBudget = kMaxObjectText;
  auto objects = detail::scanIndirectObjects(data, &textBudget);
  // One budget serves the cross-reference streams first and the object streams with what is left.
  detail::DecodeBudget budget;
  auto xref = detail::ParseXRefBudget(data, &budget);
  auto unpacked = recoverObjectStreams(doc, objects, budget, textBudget);
  objects.insert(objects.end(), std::make_move_iterator(unpacked.begin()), std::make_move_iterator(unpacked.end()));
  // The report runs after the unpacked objects are added and before any text is cut, so it sees
  // each kept dictionary in full.
  auto hits = Surface(objects);

  std::string trailer;
  if (size_t t = img.rfind("trailer"); t != npos) {
    if (size_t s = img.find("startxref", t); s != npos) trailer = std::string(img.substr(t, s - t));
  }
  // The answer lists the first entries of each list (the counts are whole).
  bool truncated = objects.size() > kMaxListedObjects || xref.Entries.size() > kMaxListedXRef ||
                   hits.size() > kMaxListedSuspicious;
  // The counts must be taken before the resizes below.
  const size_t objectCount = objects.size(), xrefCount = xref.Entries.size(), hitCount = hits.size();
  if (objects.size() > kMaxListedObjects) objects.resize(kMaxListedObjects);
  if (xref.Entries.size() > kMaxListedXRef) xref.Entries.resize(kMaxListedXRef);
  if (hits.size() > kMaxListedSuspicious) hits.resize(kMaxListedSuspicious);
  // Dictionaries as listed: each at most 16 KiB, all of them 16 MiB.
  int64_t dictText = int64_t(16) << 20;
  for (auto& o : objects) {
    // 1024 dictionaries of 16384 bytes use up the 16 MiB, and the next one gets keep 0. The max
    // stops a negative remainder from turning into a huge size_t.
    size_t keep = size_t(std::min<int64_t>(std::max<int64_t>(dictText, 0), 16384));
    if (o.Dict.size() > keep) {
      o.Dict = ShortText(o.Dict, keep);
      truncated = true;
    }
    dictText -= int64_t(o.Dict.size());
  }
  if (truncated) trailer = ShortText(trailer, 65536);
  Json r = Json::object();
  r["encrypted"] = contains(img, "/Encrypt");
  r["linearised"] = HasLinearisation(data);
  r["objectCount"] = objectCount;
  r["objects"] = objectsToMaps(objects);
  r["size"] = size;
  r["suspicious"] = surfaceToMaps(hits);
  r["suspiciousCount"] = hitCount;
  r["trailer"] = std::move(trailer);
  r["truncated"] = truncated;
  r["version"] = std::move(version);
  r["xref"] = xrefEntriesToMaps(xref.Entries);
  r["xrefCount"] = xrefCount;
  r["xrefMode"] = xref.Mode;
  r["xrefNote"] = xref.Err ? std::string() : xref.Err.error().Text();
  return r;
}

}  // namespace tq::keelmaw::pdf
