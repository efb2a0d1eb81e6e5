// Printable runs (ASCII and UTF-16 in both byte orders) and the indicators
// found inside them.
#include <algorithm>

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

constexpr int64_t kSignalEvery = 4096;
const char* const kStopKind = "strings-pass-end";

// A run of printable characters being collected, with the pass's rules for
// adding it and for ending once the list is full.
struct RunCollector {
  std::vector<StringItem>& out;
  size_t min, max;
  const char* encoding;
  int64_t unit;  // bytes per character
  int64_t run_start = -1;
  std::string value;

  // A printable character at offset off.
  void Add(int64_t off, char c) {
    if (run_start < 0) run_start = off;
    value += c;
  }
  // A non-printable character: false when the pass ends here.
  bool Break() {
    bool full = out.size() >= max;
    Flush();
    return !full;
  }
  void Flush() {
    if (run_start >= 0 && value.size() >= min) {
      out.push_back({run_start, int64_t(value.size()) * unit, encoding, value});
    }
    run_start = -1;
    value.clear();
  }
};

Status AsciiPass(const Signal& sig, const Document& doc, int64_t start, int64_t length, size_t min, size_t max,
                 std::vector<StringItem>& out) {
  RunCollector rc{out, min, max, "ascii", 1};
  int64_t since = 0;
  auto st = doc.ForEachChunk(start, length, [&](int64_t off, std::span<const uint8_t> chunk) -> Status {
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (++since >= kSignalEvery) {
        since = 0;
        if (auto s = CheckSignal(sig); !s) return s;
      }
      uint8_t b = chunk[i];
      if (b == 0x09 || (b >= 0x20 && b <= 0x7e)) {
        rc.Add(off + int64_t(i), char(b));
      } else if (!rc.Break()) {
        return Fail(Error::Kind(kStopKind, "end"));
      }
    }
    return Ok();
  });
  if (!st) {
    if (st.error().Is(kStopKind)) return Ok();
    return st;
  }
  rc.Flush();
  return Ok();
}

Status Utf16Pass(const Signal& sig, const Document& doc, int64_t start, int64_t length, bool le, size_t min,
                 size_t max, std::vector<StringItem>& out) {
  int64_t end = RangeEnd(doc, start, length);
  if (end - start < 2) return Ok();
  RunCollector rc{out, min, max, le ? "utf16le" : "utf16be", 2};
  for (int64_t s = start; s < end;) {
    if (auto st = CheckSignal(sig); !st) return st;
    int64_t step_end = end - s > kStepSize ? s + kStepSize : end;
    int64_t n = (step_end - s) & ~int64_t(1);
    if (n == 0) break;
    auto buf = doc.Range(s, n);
    if (!buf) return Fail(buf.error());
    size_t units = buf->size() / 2;
    const uint8_t* p = buf->data();
    for (size_t u = 0; u < units; ++u) {
      if ((u & (kSignalEvery / 2 - 1)) == 0 && u != 0) {
        if (auto st = CheckSignal(sig); !st) return st;
      }
      unsigned v = le ? (p[2 * u] | unsigned(p[2 * u + 1]) << 8) : (unsigned(p[2 * u]) << 8 | p[2 * u + 1]);
      if (v >= 0x20 && v <= 0x7e) {
        rc.Add(s + int64_t(2 * u), char(v));
      } else if (!rc.Break()) {
        return Ok();
      }
    }
    s = step_end;
  }
  rc.Flush();
  return Ok();
}

}  // namespace

Result<std::vector<StringItem>> ExtractStringsContext(Signal sig, const Document& doc, int64_t start,
                                                      int64_t length, int min,
                                                      const std::vector<std::string>& encodings, int max) {
  if (min <= 0) min = 4;
  if (max <= 0) max = 50000;
  auto wants = [&](const char* e) {
    return encodings.empty() || std::find(encodings.begin(), encodings.end(), e) != encodings.end();
  };
  std::vector<StringItem> out;
  if (wants("ascii")) {
    if (auto st = AsciiPass(sig, doc, start, length, size_t(min), size_t(max), out); !st) return Fail(st.error());
  }
  if (wants("utf16le") && out.size() < size_t(max)) {
    if (auto st = Utf16Pass(sig, doc, start, length, true, size_t(min), size_t(max), out); !st)
      return Fail(st.error());
  }
  if (wants("utf16be") && out.size() < size_t(max)) {
    if (auto st = Utf16Pass(sig, doc, start, length, false, size_t(min), size_t(max), out); !st)
      return Fail(st.error());
  }
  return out;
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
  j = Json{{"byCategory", std::move(by)}, {"all", r.All}, {"totals", std::move(totals)}, {"totalStrings", r.TotalStrings}};
}

Result<IOCResult> ExtractIOCsContext(Signal sig, const Document& doc, int64_t start, int64_t length, int min) {
  if (min <= 0) min = 5;
  auto strings = ExtractStringsContext(sig, doc, start, length, min, {}, 200000);
  if (!strings) return Fail(strings.error());
  IOCResult res;
  res.TotalStrings = int64_t(strings->size());
  const auto& table = IOCTable();
  const auto& compiled = CompiledIOCs();
  std::vector<Match> ms;
  for (size_t c = 0; c < table.size(); ++c) {
    auto& list = res.ByCategory[table[c].Name];
    if (!compiled[c]) continue;
    for (size_t i = 0; i < strings->size(); ++i) {
      if ((i & 255) == 0) {
        if (auto st = CheckSignal(sig); !st) return Fail(st.error());
      }
      const StringItem& s = (*strings)[i];
      int64_t unit = s.Encoding == "ascii" ? 1 : 2;
      ms.clear();
      FindAll(*compiled[c], s.Value, SIZE_MAX, ms);
      for (const Match& m : ms) {
        list.push_back({table[c].Name, s.Offset + int64_t(m.pos) * unit, int64_t(m.len) * unit, s.Value.substr(m.pos, m.len)});
      }
    }
    res.Totals[table[c].Name] = int64_t(list.size());
    res.All.insert(res.All.end(), list.begin(), list.end());
  }
  return res;
}

Result<IOCResult> ExtractIOCs(const Document& doc, int64_t start, int64_t length, int min) {
  return ExtractIOCsContext(Signal{}, doc, start, length, min);
}

}  // namespace tq::keelmaw::analysis
