// Byte and pattern searches in 1 MiB steps, and the multi-search over them.
#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

namespace detail {

int64_t RangeEnd(const Document& doc, int64_t start, int64_t length) {
  if (length < 0) return doc.Size();  // size - start, added back to start
  int64_t end;
  if (__builtin_add_overflow(start, length, &end)) return INT64_MAX;
  return end;
}

std::string Sample(std::span<const uint8_t> bytes) { return HexEncode(bytes.first(std::min<size_t>(bytes.size(), 32))); }

Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  re2::RE2::Options opt;
  opt.set_encoding(re2::RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  // The engine's text quotes the pattern; a long one is cut.
  if (!re->ok()) return Fail(ShortText(re->error(), 160));
  return re;
}

std::string QuoteLiteral(std::span<const uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 4);
  for (uint8_t b : bytes) {
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_') {
      out += char(b);
    } else {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

void FindAll(const re2::RE2& re, std::string_view text, size_t limit, std::vector<Match>& out) {
  re2::StringPiece all(text.data(), text.size());
  size_t pos = 0;
  size_t prev_end = SIZE_MAX;
  size_t found = 0;
  re2::StringPiece m;
  while (found < limit && pos <= text.size()) {
    if (!re.Match(all, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    size_t mpos = size_t(m.data() - text.data());
    size_t mlen = m.size();
    if (mlen == 0 && mpos == prev_end) {
      // An empty match abutting the previous one is not reported.
      pos = mpos + 1;
      continue;
    }
    out.push_back({mpos, mlen});
    ++found;
    prev_end = mpos + mlen;
    pos = mlen == 0 ? mpos + 1 : mpos + mlen;
  }
}

Result<std::vector<SearchHit>> SearchCompiled(const Signal& sig, const Document& doc, int64_t start, int64_t length,
                                              const re2::RE2& re, int max) {
  if (max < 1) max = kDefaultSearchMax;
  int64_t end = RangeEnd(doc, start, length);
  std::vector<SearchHit> hits;
  std::vector<Match> ms;
  for (int64_t s = start; s < end && int(hits.size()) < max;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    int64_t step_end = end - s > kStepSize ? s + kStepSize : end;
    int64_t win_end = end - step_end > 4096 ? step_end + 4096 : end;
    auto buf = doc.Range(s, win_end - s);
    if (!buf) return Fail(buf.error());
    std::string_view text(reinterpret_cast<const char*>(buf->data()), buf->size());
    ms.clear();
    FindAll(re, text, size_t(max) - hits.size(), ms);
    for (const Match& m : ms) {
      if (int64_t(m.pos) >= step_end - s) break;
      if (auto st = CheckSignal(sig); !st) return Fail(st.error());
      hits.push_back({s + int64_t(m.pos), int64_t(m.len), Sample(std::span(buf->data() + m.pos, m.len))});
      if (int(hits.size()) >= max) break;
    }
    s = step_end;
  }
  return hits;
}

}  // namespace detail

using namespace detail;

void to_json(Json& j, const SearchHit& h) { j = Json{{"offset", h.Offset}, {"length", h.Length}, {"sample", h.Sample}}; }

Result<std::vector<SearchHit>> SearchBytesContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                  std::span<const uint8_t> needle, int max) {
  if (needle.empty()) return Fail("empty needle");
  if (max < 1) max = kDefaultSearchMax;
  int64_t end = RangeEnd(doc, start, length);
  int64_t n = int64_t(needle.size());
  std::string sample = Sample(needle);
  std::vector<SearchHit> hits;
  for (int64_t s = start; s < end && int(hits.size()) < max;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    int64_t step_end = end - s > kStepSize ? s + kStepSize : end;
    int64_t win_end = end - step_end > n - 1 ? step_end + n - 1 : end;
    auto buf = doc.Range(s, win_end - s);
    if (!buf) return Fail(buf.error());
    const uint8_t* base = buf->data();
    size_t size = buf->size();
    size_t pos = 0;
    while (pos + needle.size() <= size) {
      const void* f = memmem(base + pos, size - pos, needle.data(), needle.size());
      if (f == nullptr) break;
      size_t at = size_t(static_cast<const uint8_t*>(f) - base);
      if (int64_t(at) >= step_end - s) break;  // left to the next step
      if (auto st = CheckSignal(sig); !st) return Fail(st.error());
      hits.push_back({s + int64_t(at), n, sample});
      if (int(hits.size()) >= max) break;
      pos = at + 1;
    }
    s = step_end;
  }
  return hits;
}

Result<std::vector<SearchHit>> SearchBytes(const Document& doc, int64_t start, int64_t length,
                                           std::span<const uint8_t> needle, int max) {
  return SearchBytesContext(Signal{}, doc, start, length, needle, max);
}

Result<std::vector<SearchHit>> SearchRegexContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                  std::string_view pattern, int max) {
  auto re = Compile(pattern);
  if (!re) return Fail(re.error());
  return SearchCompiled(sig, doc, start, length, **re, max);
}

Result<std::vector<SearchHit>> SearchRegex(const Document& doc, int64_t start, int64_t length,
                                           std::string_view pattern, int max) {
  return SearchRegexContext(Signal{}, doc, start, length, pattern, max);
}

namespace {


bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::vector<MultiSearchQuery>> ParseMultiSearchSpec(std::string_view spec) {
  std::string text(spec);
  std::replace(text.begin(), text.end(), ';', '\n');
  std::vector<MultiSearchQuery> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = TrimASCIISpace(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t w = 0;
    while (w < line.size() && !IsSpace(line[w])) ++w;
    if (w == line.size()) return Fail("multi-search lines require: text|hex|regex <query>");
    std::string mode = ToLower(line.substr(0, w));
    if (mode != "text" && mode != "hex" && mode != "regex") return Fail(Sprintf("unknown multi-search mode %q", ShortText(mode)));
    std::string_view query = TrimASCIISpace(line.substr(w));
    if (query.empty()) return Fail("empty multi-search query");
    out.push_back({mode, std::string(query)});
  }
  if (out.empty()) return Fail("no multi-search queries");
  return out;
}

Result<Bytes> DecodeHexQuery(std::string_view query) {
  std::string h;
  for (char c : TrimASCIISpace(query)) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':') continue;
    h += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  if (h.starts_with("0x")) h = h.substr(2);
  if (h.size() % 2 == 1) h.insert(h.begin(), '0');
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail(Sprintf("invalid hex byte %q", std::string(1, c)));
  }
  auto b = HexDecode(h);
  if (!b) return Fail("invalid hex query");
  return *b;
}

void to_json(Json& j, const MultiSearchFind& f) {
  j = Json{{"offset", f.Hit.Offset}, {"length", f.Hit.Length}, {"sample", f.Hit.Sample},
           {"mode", f.Mode},         {"query", f.Query},        {"name", f.Name}};
}

void to_json(Json& j, const MultiSearchResult& r) {
  Json qs = Json::array();
  for (const auto& q : r.Queries) {
    qs.push_back(Json{{"mode", q.Mode}, {"query", q.Query}, {"count", q.Hits.size()}, {"hits", q.Hits}});
  }
  j = Json{{"queries", std::move(qs)}, {"all", r.All}, {"total", r.All.size()}, {"truncated", r.Truncated}};
}

Result<MultiSearchResult> MultiSearch(const Document& doc, int64_t start, int64_t length, std::string_view spec,
                                      int max) {
  auto queries = ParseMultiSearchSpec(spec);
  if (!queries) return Fail(queries.error());
  if (queries->size() > size_t(kMaxMultiSearchQueries)) {
    return Failf("too many multi-search queries: %d (the limit is %d)", queries->size(), kMaxMultiSearchQueries);
  }
  if (max <= 0) max = 1000;
  MultiSearchResult res;
  int n = 0;
  int64_t left = kMaxMultiSearchHits;
  for (const auto& q : *queries) {
    ++n;
    // The finds of all queries together stay within kMaxMultiSearchHits.
    const int qmax = int(std::min<int64_t>(max, left));
    if (qmax <= 0) {
      res.Truncated = true;
      res.Queries.push_back({q.Mode, q.Query, {}});
      continue;
    }
    Result<std::vector<SearchHit>> hits;
    if (q.Mode == "text") {
      hits = SearchBytes(doc, start, length, AsBytes(q.Query), qmax);
    } else if (q.Mode == "hex") {
      auto b = DecodeHexQuery(q.Query);
      if (!b) return Failf("query %d: %w", n, b.error());
      hits = SearchBytes(doc, start, length, *b, qmax);
    } else {
      hits = SearchRegex(doc, start, length, q.Query, qmax);
    }
    if (!hits) return Failf("query %d: %w", n, hits.error());
    left -= int64_t(hits->size());
    if (qmax < max && int64_t(hits->size()) >= qmax) res.Truncated = true;
    MultiSearchQueryResult qr{q.Mode, q.Query, {}};
    std::string name = q.Mode + ":" + q.Query;
    for (auto& h : *hits) {
      MultiSearchFind f{std::move(h), q.Mode, q.Query, name};
      res.All.push_back(f);
      qr.Hits.push_back(std::move(f));
    }
    res.Queries.push_back(std::move(qr));
  }
  return res;
}

}  // namespace tq::keelmaw::analysis
