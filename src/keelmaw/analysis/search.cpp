// Byte and pattern searches in 1 MiB steps, and the multi-search over them.
#include <algorithm>
#include <cstring>
#include <optional>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

namespace detail {

// A negative length means up to the document's end. A sum past INT64_MAX is pinned there, since a
// wrapped, negative end would stop the callers' loops before their first step. The result is not
// cut to the document's size.
int64_t RangeEnd(const Document& doc, int64_t start, int64_t length) {
  if (length < 0) return doc.Size();  // size - start, added back to start
  int64_t end;
  if (__builtin_add_overflow(start, length, &end)) return INT64_MAX;
  return end;
}

std::string Sample(std::span<const uint8_t> bytes) { return HexEncode(bytes.first(std::min<size_t>(bytes.size(), 32))); }

Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  re2::RE2::Options opt;
  // Latin-1 makes every byte one character, so a class can match a single byte from 0x80 up; read
  // as UTF-8, such bytes would often be malformed text.
  opt.set_encoding(re2::RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  // The engine's text quotes the pattern; a long one is cut.
  if (!re->ok()) return Fail(ShortText(re->error(), 160));
  return re;
}

// Builds an RE2 pattern that matches exactly these bytes. Letters, digits and '_' stand for
// themselves and any other byte becomes \x with two hex digits, so nothing is read as an operator:
// a.b gives a\x2eb. The reserve counts on four characters per byte, the longest form.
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

// Appends non-overlapping matches in position order, at most limit of them, without clearing out
// first. With a* on baac it reports (0,0), (1,2) and (4,0); the empty match at 3 touches the end
// of the previous one and is passed over.
void FindAll(const re2::RE2& re, std::string_view text, size_t limit, std::vector<Match>& out) {
  re2::StringPiece all(text.data(), text.size());
  size_t pos = 0;
  size_t prev_end = SIZE_MAX;
  size_t found = 0;
  re2::StringPiece m;
  // pos may equal the text's size, where an empty match is still possible.
  while (found < limit && pos <= text.size()) {
    // The whole text is passed with a start position, not a cut-off tail, so \b and ^ still see
    // the bytes before pos.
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

// Gives FindAll a window reaching up to 4096 bytes past each step, so a match that starts near the
// end of a step can run on into the next. A match belongs to the step it starts in, and hits come
// out in offset order. A max below 1 means kDefaultSearchMax.
Result<std::vector<SearchHit>> SearchCompiled(const Signal& sig, const Document& doc, int64_t start, int64_t length,
                                              const re2::RE2& re, int max) {
  if (max < 1) max = kDefaultSearchMax;
  int64_t end = RangeEnd(doc, start, length);
  std::vector<SearchHit> hits;
  std::vector<Match> ms;
  for (int64_t s = start; s < end && int(hits.size()) < max;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    // Comparing the distance left, not s + kStepSize, keeps the sum from overflowing when end is
    // near INT64_MAX.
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

// Finds the needle wherever it stands, overlapping places included, until max is reached: aa in
// aaaa gives offsets 0, 1 and 2. An empty needle is refused, because it would match everywhere.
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
    // n - 1 extra bytes are just enough for a needle starting on the step's last byte. With n = 4
    // and a step ending at 1048576 the window ends at 1048579, and a hit at 1048575 uses bytes up
    // to 1048578.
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

// Splits the spec into one query per line, with ';' counting as a line break. Blank lines and
// those starting with '#' are skipped, and the first bad line fails the whole spec. TEXT foo;#
// note;hex 4d 5a gives (text, foo) and (hex, 4d 5a). As the split comes first, a query cannot hold
// a plain ';', though a regex can write \x3b.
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

// Accepts blanks, '-' or ':' between digits and one leading 0x. An odd count gets a zero in front,
// so abc is read as 0a bc. Only the first 0x is taken off: in 0x4d 0x5a the second x is reported
// as invalid.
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

namespace {

// One query of a multi-search while the walk runs: its needle or its place
// in the pattern batch, and its finds so far (a prefix of all its finds).
struct MultiQuery {
  Bytes needle;
  int pat = -1;
  std::vector<SearchHit> hits;
  size_t cap = 0;  // it holds no more finds than this (never below its final share)
  // A cap of 0 makes a query full from the start, so CutToShares must have run before this is
  // asked.
  bool Full() const { return hits.size() >= cap; }
};

// Each query's share is what the queries before it leave of
// kMaxMultiSearchHits, at most max; the shares only shrink as finds come in,
// so cutting each list to its share keeps every find the answer needs and
// holds no more than kMaxMultiSearchHits in all.
void CutToShares(std::vector<MultiQuery>& qs, int max) {
  // Goes in query order, because each share depends on what the earlier lists hold after their own
  // cut. Were the limit 10 and max 6, lists of 5, 4 and 3 finds would get shares of 6, 5 and 1,
  // and only the third would lose any.
  int64_t used = 0;
  for (auto& q : qs) {
    const int64_t share = std::max<int64_t>(0, std::min<int64_t>(max, kMaxMultiSearchHits - used));
    if (int64_t(q.hits.size()) > share) q.hits.resize(size_t(share));
    q.cap = size_t(share);
    used += int64_t(q.hits.size());
  }
}

}  // namespace

// All queries walk the range together, each step read once: the byte
// queries by one automaton, the patterns by the batch's sets. The windows
// are those of the single searches and every query keeps the prefix of its
// finds the single search would have kept, so the answer is theirs.
Result<MultiSearchResult> MultiSearch(const Document& doc, int64_t start, int64_t length, std::string_view spec,
                                      int max) {
  auto queries = ParseMultiSearchSpec(spec);
  if (!queries) return Fail(queries.error());
  if (queries->size() > size_t(kMaxMultiSearchQueries)) {
    return Failf("too many multi-search queries: %d (the limit is %d)", queries->size(), kMaxMultiSearchQueries);
  }
  if (max <= 0) max = 1000;
  // The queries before the first that cannot run are walked; that one's
  // error stands only if it has a share left, as when each ran in turn.
  std::vector<MultiQuery> qs;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  std::optional<Error> bad;
  // qs keeps the order of the queries and stops short at the first bad one, so an index means the
  // same query in both.
  for (const auto& q : *queries) {
    MultiQuery mq;
    if (q.Mode == "regex") {
      auto re = Compile(q.Query);
      if (!re) {
        bad = re.error();
        break;
      }
      mq.pat = int(patterns.size());
      patterns.push_back(std::move(*re));
    } else {
      if (q.Mode == "text") {
        mq.needle = ToBytes(q.Query);
      } else {
        auto b = DecodeHexQuery(q.Query);
        if (!b) {
          bad = b.error();
          break;
        }
        mq.needle = std::move(*b);
      }
      if (mq.needle.empty()) {
        bad = Error("empty needle");
        break;
      }
    }
    qs.push_back(std::move(mq));
  }
  NeedleAutomaton ac;
  int64_t longest = 1;
  std::vector<std::string> samples(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    if (qs[i].pat >= 0) continue;
    ac.Add(qs[i].needle, int(i));
    longest = std::max(longest, int64_t(qs[i].needle.size()));
    samples[i] = Sample(qs[i].needle);
  }
  ac.Build();
  const bool anyRegex = !patterns.empty();
  PatternBatch batch(patterns);
  patterns.clear();
  // Sets the first caps. Without it every query would count as full and the walk would end before
  // its first read.
  CutToShares(qs, max);

  std::vector<char> flags;
  std::vector<Match> ms;
  int64_t held = 0;
  // Every find goes through here so that held stays true. The call may cut lists and lower caps,
  // so callers test Full again before each further find.
  auto record = [&](size_t i, SearchHit h) {
    qs[i].hits.push_back(std::move(h));
    // Shares are recomputed now and then so that what is held stays bounded.
    if (++held > 2 * kMaxMultiSearchHits) {
      CutToShares(qs, max);
      held = 0;
      for (const auto& q : qs) held += int64_t(q.hits.size());
    }
  };
  const int64_t end = RangeEnd(doc, start, length);
  for (int64_t s = start; s < end;) {
    // Once every query has its share, or when none can run, nothing more is read. The first query
    // still open is also the one a read error is reported under.
    auto first_open = std::find_if(qs.begin(), qs.end(), [](const MultiQuery& q) { return !q.Full(); });
    if (first_open == qs.end()) break;
    const int64_t se = end - s > kStepSize ? s + kStepSize : end;
    // One window serves all queries, so it takes the larger need: 4096 bytes for patterns or the
    // longest needle less one.
    const int64_t look = std::max<int64_t>(anyRegex ? 4096 : 0, longest - 1);
    const int64_t wend = end - se > look ? se + look : end;
    auto buf = doc.Range(s, wend - s);
    if (!buf) return Failf("query %d: %w", (first_open - qs.begin()) + 1, buf.error());
    const int64_t step_len = se - s;
    const int64_t have = int64_t(buf->size());
    if (!ac.Empty()) {
      ac.Run(std::span<const uint8_t>(buf->data(), size_t(have)), [&](int id, size_t end_pos) {
        MultiQuery& q = qs[size_t(id)];
        const int64_t n = int64_t(q.needle.size());
        const int64_t pos = int64_t(end_pos) - n;
        // A short needle can lie wholly in a look-ahead sized for a longer one. The next step
        // reads that place again, so recording it here would give the find twice.
        if (pos < step_len && !q.Full()) record(size_t(id), {s + pos, n, samples[size_t(id)]});
      });
    }
    if (anyRegex) {
      // Patterns get no more than the 4096 extra bytes SearchCompiled gives them, even where a
      // long needle made the window larger; with more text a match could come out longer than in a
      // single search.
      std::string_view text(reinterpret_cast<const char*>(buf->data()), size_t(std::min(have, step_len + 4096)));
      batch.Flag(text, flags);
      for (size_t i = 0; i < qs.size(); ++i) {
        MultiQuery& q = qs[i];
        // Patterns not flagged for this window are skipped, which saves a FindAll for each. Past
        // this test the query is not full, so q.cap - q.hits.size() cannot wrap.
        if (q.pat < 0 || q.Full() || !flags[size_t(q.pat)]) continue;
        ms.clear();
        if (auto st = batch.FindAll(size_t(q.pat), text, q.cap - q.hits.size(), ms); !st) {
          return Failf("query %d: %w", i + 1, st.error());
        }
        for (const Match& m : ms) {
          if (int64_t(m.pos) >= step_len || q.Full()) break;
          record(i, {s + int64_t(m.pos), int64_t(m.len), Sample(std::span(buf->data() + m.pos, m.len))});
        }
      }
    }
    // New finds of earlier queries can shrink the shares of later ones, so the caps are brought up
    // to date before the next step tests them.
    CutToShares(qs, max);
    held = 0;
    for (const auto& q : qs) held += int64_t(q.hits.size());
    s = se;
  }
  CutToShares(qs, max);

  MultiSearchResult res;
  int64_t left = kMaxMultiSearchHits;
  for (size_t i = 0; i < queries->size(); ++i) {
    const MultiSearchQuery& q = (*queries)[i];
    const int qmax = int(std::min<int64_t>(max, left));
    if (qmax <= 0) {
      res.Truncated = true;
      res.Queries.push_back({q.Mode, q.Query, {}});
      continue;
    }
    // Only the first bad query gets here, because it returns at once, so bad is set.
    if (i >= qs.size()) return Failf("query %d: %w", i + 1, *bad);
    std::vector<SearchHit>& hits = qs[i].hits;
    left -= int64_t(hits.size());
    // Set when earlier queries had lowered this one's share and it was filled, even if the
    // document holds exactly that many. Stopping at max alone does not count as truncated.
    if (qmax < max && int64_t(hits.size()) >= qmax) res.Truncated = true;
    MultiSearchQueryResult qr{q.Mode, q.Query, {}};
    std::string name = q.Mode + ":" + q.Query;
    for (auto& h : hits) {
      MultiSearchFind f{std::move(h), q.Mode, q.Query, name};
      // All gets its copy before the find is moved into the query's own list; the other order
      // would store an emptied find.
      res.All.push_back(f);
      qr.Hits.push_back(std::move(f));
    }
    res.Queries.push_back(std::move(qr));
  }
  return res;
}

}  // namespace tq::keelmaw::analysis
