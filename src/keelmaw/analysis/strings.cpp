// Printable runs (ASCII and UTF-16 in both byte orders) and the indicators
// found inside them.
#include <algorithm>
#include <functional>

#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

using namespace detail;

void to_json(Json& j, const StringItem& s) {
  j = Json{{"offset", s.Offset}, {"length", s.Length}, {"encoding", s.Encoding}, {"value", s.Value}};
}
void to_json(Json& j, const IOCItem& i) {
  j = Json{{"category", i.Category}, {"offset", i.Offset}, {"length", i.Length}, {"value", i.Value}};
}

namespace {

// Must stay a power of two: Utf16Pass makes a bit mask from half of it.
constexpr int64_t kSignalEvery = 4096;
// The error kind with which AsciiPass breaks out of ForEachChunk. It means the pass is over and is
// turned into success before AsciiPass returns.
const char* const kStopKind = "strings-pass-end";

// What a walk does with each run: Add answers false to end the whole walk.
struct StringSink {
  virtual ~StringSink() = default;
  virtual bool Add(StringItem&& item) = 0;
  size_t count = 0;  // items added so far, for the pass-ending rule
};

// A run of printable characters being collected, with the pass's rules for
// adding it and for ending once the list is full. A run that reaches
// kMaxStringRun characters is handed on as one item and the rest of it
// starts a new one, so a run never holds more than that.
struct RunCollector {
  StringSink& out;
  size_t min, max;
  const char* encoding;
  int64_t unit;  // bytes per character
  int64_t run_start = -1;
  std::string value;
  bool stopped = false;  // the sink refused more

  // A printable character at offset off; false when the walk ends here.
  bool Add(int64_t off, char c) {
    if (run_start < 0) run_start = off;
    value += c;
    // A full piece is closed as if a non-printable character had come, and the next character
    // opens a new run at its own offset.
    if (value.size() < size_t(kMaxStringRun)) return true;
    return Break();
  }
  // A non-printable character: false when the pass ends here.
  bool Break() {
    // Read before Flush adds to the count, so the run that brings the count to max does not itself
    // end the pass. The next break does, after handing on any run open by then.
    bool full = out.count >= max;
    Flush();
    return !full && !stopped;
  }
  // Hands the open run to the sink if it has at least min characters and drops it otherwise;
  // either way the next character starts afresh. The item's length is in bytes, so 5 characters of
  // UTF-16 give 10.
  void Flush() {
    if (run_start >= 0 && value.size() >= min && !stopped) {
      ++out.count;
      if (!out.Add({run_start, int64_t(value.size()) * unit, encoding, value})) stopped = true;
    }
    run_start = -1;
    value.clear();
  }
};

// The collector lives outside the callback, so a run that crosses from one chunk into the next
// stays whole. stopped tells WalkStrings that the sink wants no more, which rules out the later
// passes too.
Status AsciiPass(const Signal& sig, const Document& doc, int64_t start, int64_t length, size_t min, size_t max,
                 StringSink& out, bool& stopped) {
  RunCollector rc{out, min, max, "ascii", 1};
  int64_t since = 0;
  auto st = doc.ForEachChunk(start, length, [&](int64_t off, std::span<const uint8_t> chunk) -> Status {
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (++since >= kSignalEvery) {
        since = 0;
        if (auto s = CheckSignal(sig); !s) return s;
      }
      uint8_t b = chunk[i];
      // A tab counts as printable here, though not in Utf16Pass.
      bool go = (b == 0x09 || (b >= 0x20 && b <= 0x7e)) ? rc.Add(off + int64_t(i), char(b)) : rc.Break();
      if (!go) return Fail(Error::Kind(kStopKind, "end"));
    }
    return Ok();
  });
  // Needed before the early returns, as a sink that refuses an item ends the pass through the
  // kStopKind error.
  stopped = rc.stopped;
  if (!st) {
    if (st.error().Is(kStopKind)) return Ok();
    return st;
  }
  // A run that reaches the end of the range has nothing after it to close it. The sink may refuse
  // even this item, so stopped is read again.
  rc.Flush();
  stopped = rc.stopped;
  return Ok();
}

// Reads two-byte units at even distances from start. The collector lives across steps, so runs may
// cross them. A range under two bytes holds no unit, which is no error.
Status Utf16Pass(const Signal& sig, const Document& doc, int64_t start, int64_t length, bool le, size_t min,
                 size_t max, StringSink& out, bool& stopped) {
  int64_t end = RangeEnd(doc, start, length);
  if (end - start < 2) return Ok();
  RunCollector rc{out, min, max, le ? "utf16le" : "utf16be", 2};
  for (int64_t s = start; s < end;) {
    if (auto st = CheckSignal(sig); !st) return st;
    int64_t step_end = end - s > kStepSize ? s + kStepSize : end;
    // Leaves out an odd byte at the end of the range. With 1 MiB steps and a range one byte
    // longer, the second step has n = 0, and the break still leads to the last Flush, so an open
    // run is not lost.
    int64_t n = (step_end - s) & ~int64_t(1);
    if (n == 0) break;
    auto buf = doc.Range(s, n);
    if (!buf) return Fail(buf.error());
    size_t units = buf->size() / 2;
    const uint8_t* p = buf->data();
    for (size_t u = 0; u < units; ++u) {
      // True every 2048 units, which is 4096 bytes; unit 0 is left out because the step has just
      // made the check.
      if ((u & (kSignalEvery / 2 - 1)) == 0 && u != 0) {
        if (auto st = CheckSignal(sig); !st) return st;
      }
      unsigned v = le ? (p[2 * u] | unsigned(p[2 * u + 1]) << 8) : (unsigned(p[2 * u]) << 8 | p[2 * u + 1]);
      bool go = (v >= 0x20 && v <= 0x7e) ? rc.Add(s + int64_t(2 * u), char(v)) : rc.Break();
      if (!go) {
        stopped = rc.stopped;
        return Ok();
      }
    }
    s = step_end;
  }
  rc.Flush();
  stopped = rc.stopped;
  return Ok();
}

// Runs the wanted passes in the order ascii, utf16le, utf16be over the same range. They share
// sink.count, so an earlier pass can leave no room for a later one. An empty list of encodings
// means all three, and an unknown name is ignored.
Status WalkStrings(const Signal& sig, const Document& doc, int64_t start, int64_t length, int min,
                   const std::vector<std::string>& encodings, int max, StringSink& sink) {
  if (min <= 0) min = 4;
  // Runs are cut at kMaxStringRun characters, so with a greater min no run would ever be long
  // enough.
  if (min > kMaxStringRun) min = int(kMaxStringRun);
  if (max <= 0) max = 50000;
  auto wants = [&](const char* e) {
    return encodings.empty() || std::find(encodings.begin(), encodings.end(), e) != encodings.end();
  };
  bool stopped = false;
  if (wants("ascii")) {
    if (auto st = AsciiPass(sig, doc, start, length, size_t(min), size_t(max), sink, stopped); !st) return st;
  }
  if (!stopped && wants("utf16le") && sink.count < size_t(max)) {
    if (auto st = Utf16Pass(sig, doc, start, length, true, size_t(min), size_t(max), sink, stopped); !st) return st;
  }
  if (!stopped && wants("utf16be") && sink.count < size_t(max)) {
    if (auto st = Utf16Pass(sig, doc, start, length, false, size_t(min), size_t(max), sink, stopped); !st) return st;
  }
  return Ok();
}

struct CollectSink : StringSink {
  std::vector<StringItem> items;
  bool Add(StringItem&& item) override {
    items.push_back(std::move(item));
    return true;
  }
};

struct FuncSink : StringSink {
  // Only a reference, so the function must outlive the sink, as the caller's argument does in
  // ForEachStringContext.
  const std::function<bool(StringItem&&)>& fn;
  explicit FuncSink(const std::function<bool(StringItem&&)>& f) : fn(f) {}
  bool Add(StringItem&& item) override { return fn(std::move(item)); }
};

}  // namespace

Result<std::vector<StringItem>> ExtractStringsContext(Signal sig, const Document& doc, int64_t start,
                                                      int64_t length, int min,
                                                      const std::vector<std::string>& encodings, int max) {
  CollectSink sink;
  if (auto st = WalkStrings(sig, doc, start, length, min, encodings, max, sink); !st) return Fail(st.error());
  // items is a member of a local, so without std::move it would be copied.
  return std::move(sink.items);
}

// When fn answers false the walk ends with success, so a caller that stops because of an error
// must keep that error itself.
Status ForEachStringContext(Signal sig, const Document& doc, int64_t start, int64_t length, int min,
                            const std::vector<std::string>& encodings, int max,
                            const std::function<bool(StringItem&&)>& fn) {
  FuncSink sink(fn);
  return WalkStrings(sig, doc, start, length, min, encodings, max, sink);
}

Result<std::vector<StringItem>> ExtractStrings(const Document& doc, int64_t start, int64_t length, int min,
                                               const std::vector<std::string>& encodings, int max) {
  return ExtractStringsContext(Signal{}, doc, start, length, min, encodings, max);
}

const std::vector<IOCCategory>& IOCTable() {
  static const std::vector<IOCCategory> table = {
      {"url", R"((?i)\b(?:https?|ftp)://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)"},
      {"domain",
       R"((?i)\b(?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+(?:com|net|org|io|co|uk|de|fr|ru|cn|info|xyz|app|dev|sh|me|gov|mil|edu|biz)\b)"},
      {"email", R"((?i)\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b)"},
      {"ipv4", R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)"},
      {"ipv6", R"(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b)"},
      {"guid", R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"},
      {"md5", R"(\b[a-fA-F0-9]{32}\b)"},
      {"sha1", R"(\b[a-fA-F0-9]{40}\b)"},
      {"sha256", R"(\b[a-fA-F0-9]{64}\b)"},
      {"winpath", R"([A-Za-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]*)"},
      {"unc", R"(\\\\[A-Za-z0-9._\-]+(?:\\[^\\/:*?"<>|\r\n]+)+)"},
      {"unixpath", R"((?:/(?:etc|var|usr|opt|home|tmp|root|srv|bin|sbin|lib|lib64)(?:/[A-Za-z0-9._\-]+)+))"},
      {"regkey", R"((?i)\b(?:HKLM|HKCU|HKCR|HKU|HKCC|HKEY_[A-Z_]+)\\[^\s"<>]+)"},
      {"onion", R"((?i)\b[a-z2-7]{16,56}\.onion\b)"},
      {"btc", R"(\b(?:[13][a-km-zA-HJ-NP-Z1-9]{25,34}|bc1[a-z0-9]{20,90})\b)"},
  };
  return table;
}

namespace {

// Compiled once, on first use. An index means the same category here and in IOCTable; a null entry
// keeps the places aligned and is skipped when matching.
const std::vector<std::shared_ptr<const re2::RE2>>& CompiledIOCs() {
  static const std::vector<std::shared_ptr<const re2::RE2>> compiled = [] {
    std::vector<std::shared_ptr<const re2::RE2>> v;
    for (const auto& c : IOCTable()) {
      auto re = Compile(c.Pattern);
      v.push_back(re ? *re : nullptr);  // every stored pattern compiles (tested)
    }
    return v;
  }();
  return compiled;
}

}  // namespace

// Every category is written, with an empty list or 0 when it has nothing, so readers need not test
// for a missing key.
void to_json(Json& j, const IOCResult& r) {
  Json by = Json::object();
  for (const auto& c : IOCTable()) {
    auto it = r.ByCategory.find(c.Name);
    by[c.Name] = it == r.ByCategory.end() ? Json::array() : Json(it->second);
  }
  Json totals = Json::object();
  for (const auto& c : IOCTable()) {
    auto it = r.Totals.find(c.Name);
    totals[c.Name] = it == r.Totals.end() ? 0 : it->second;
  }
  j = Json{{"byCategory", std::move(by)}, {"all", r.All},  {"totals", std::move(totals)},
           {"totalStrings", r.TotalStrings}, {"truncated", r.Truncated}};
}

Result<IOCResult> ExtractIOCsContext(Signal sig, const Document& doc, int64_t start, int64_t length, int min) {
  if (min <= 0) min = 5;
  IOCResult res;
  const auto& table = IOCTable();
  const auto& compiled = CompiledIOCs();
  std::vector<std::vector<IOCItem>*> lists;
  std::vector<int64_t> kept_bytes(table.size(), 0), totals(table.size(), 0);
  // Pointers are taken while later keys are still being added, so the map must keep its values in
  // place on insertion.
  for (const auto& c : table) lists.push_back(&res.ByCategory[c.Name]);
  std::vector<Match> ms;
  Status failed = Ok();
  // Each string is matched as it is found; only the indicators are kept, and
  // of those at most kIOCMaxPerKind items and kIOCMaxKindBytes of values per
  // category (every match still counts in the totals).
  auto st = ForEachStringContext(sig, doc, start, length, min, {}, 200000, [&](StringItem&& s) -> bool {
    // True for the first string and then once every 256.
    if ((res.TotalStrings & 255) == 0) {
      if (auto c = CheckSignal(sig); !c) {
        failed = c;
        return false;
      }
    }
    ++res.TotalStrings;
    // Matches are counted in characters of Value but reported in document bytes: in a UTF-16
    // string at 1000, a match at character 5 of length 8 lies at 1010 and is 16 bytes long.
    const int64_t unit = s.Encoding == "ascii" ? 1 : 2;
    for (size_t c = 0; c < table.size(); ++c) {
      if (!compiled[c]) continue;
      ms.clear();
      FindAll(*compiled[c], s.Value, SIZE_MAX, ms);
      totals[c] += int64_t(ms.size());
      for (const Match& m : ms) {
        size_t keep = std::min(m.len, size_t(kIOCMaxValue));
        // Ends the keeping for this string and category only. A shorter value from a later string
        // may still fit under the byte limit.
        if (lists[c]->size() >= size_t(kIOCMaxPerKind) || kept_bytes[c] + int64_t(keep) > kIOCMaxKindBytes) {
          res.Truncated = true;
          break;
        }
        if (keep < m.len) res.Truncated = true;
        kept_bytes[c] += int64_t(keep);
        // The value may be cut to kIOCMaxValue characters while the length stays that of the whole
        // match.
        lists[c]->push_back({table[c].Name, s.Offset + int64_t(m.pos) * unit, int64_t(m.len) * unit,
                             s.Value.substr(m.pos, keep)});
      }
    }
    return true;
  });
  // Tested first, because the walk itself reports success when the callback stopped it.
  if (!failed) return Fail(failed.error());
  if (!st) return Fail(st.error());
  for (size_t c = 0; c < table.size(); ++c) {
    res.Totals[table[c].Name] = totals[c];
    // All is grouped by category in table order, not sorted by offset.
    res.All.insert(res.All.end(), lists[c]->begin(), lists[c]->end());
  }
  return res;
}

Result<IOCResult> ExtractIOCs(const Document& doc, int64_t start, int64_t length, int min) {
  return ExtractIOCsContext(Signal{}, doc, start, length, min);
}

}  // namespace tq::keelmaw::analysis
