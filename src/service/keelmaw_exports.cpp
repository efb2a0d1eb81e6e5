// The workbench's writers and long runners: saving the working copy,
// exporting a range or a result, the case archive, the signature scan of the
// whole document in overlapping windows and the spectrogram tools.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <optional>
#include <set>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "keelmaw/analysis/analysis.hpp"
#include "keelmaw/scrydle/scrydle.hpp"
#include "keelmaw/spectrogram/spectrogram.hpp"
#include "service/dispatch.hpp"
#include "service/keelmaw_internal.hpp"
#include "service/keelmaw_state.hpp"

namespace tq::service {

namespace keelmaw {

namespace {

tq::Json sortedKeys(const tq::Json& j) {
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    tq::Json out = tq::Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(j.at(k));
    return out;
  }
  if (j.is_array()) {
    tq::Json out = tq::Json::array();
    for (const auto& v : j) out.push_back(sortedKeys(v));
    return out;
  }
  return j;
}

// Where a write may go: the final path (a chosen link resolved) and the mode
// of the file it replaces.
struct Target {
  std::string path;
  mode_t mode = 0600;
};

bool sameFile(const struct stat& st, const Doc* d) {
  if (!d) return false;
  struct stat ds {};
  return ::stat(d->Path().c_str(), &ds) == 0 && ds.st_dev == st.st_dev && ds.st_ino == st.st_ino;
}

tq::Result<Target> checkTarget(const std::string& path, const WriteGuard& guard) {
  if (path.empty() || path.find('\0') != std::string::npos) return tq::Failf("invalid path %q", path);
  Target t{path, 0600};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return tq::Failf("stat %s: %s", path, tq::ErrnoText(errno));
    return t;
  }
  if (S_ISLNK(st.st_mode)) {
    if (!guard.followLink) return tq::Failf("refusing to write through the symbolic link %s", path);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return tq::Failf("readlink %s: %s", path, tq::ErrnoText(errno));
    std::string link(buf, size_t(n));
    t.path = link.starts_with("/") ? link : tq::JoinPath(tq::DirName(path), link);
    if (::lstat(t.path.c_str(), &st) != 0) {
      if (errno != ENOENT) return tq::Failf("stat %s: %s", t.path, tq::ErrnoText(errno));
      return t;
    }
    if (S_ISLNK(st.st_mode)) return tq::Failf("refusing to write through the symbolic link %s", t.path);
  }
  if (!S_ISREG(st.st_mode)) return tq::Failf("%s is not a regular file", t.path);
  // The working copy reads its bytes from this file on demand: replacing it
  // would change what every later read sees.
  if (sameFile(st, guard.a) || sameFile(st, guard.b)) {
    return tq::Failf("%s is the file the workbench is reading; choose another name", t.path);
  }
  t.mode = st.st_mode & 07777;
  return t;
}

// A temporary file beside the target, removed unless committed.
class TempFile {
 public:
  explicit TempFile(const Target& t) : target_(t) {
    tmp_ = tq::JoinPath(tq::DirName(t.path), "." + tq::BaseName(t.path) + ".tmp-" + tq::HexEncode(tq::RandomBytes(6)));
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && created_) ::unlink(tmp_.c_str());
  }
  tq::Status Create() {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return tq::Failf("create %s: %s", target_.path, tq::ErrnoText(errno));
    created_ = true;
    ::fchmod(fd_, target_.mode);
    return tq::Ok();
  }
  tq::Status Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tq::Failf("write %s: %s", target_.path, tq::ErrnoText(errno));
      }
      p += w;
      n -= size_t(w);
    }
    return tq::Ok();
  }
  // Sync, close and rename over the target.
  tq::Status Commit() {
    if (fd_ >= 0) {
      if (::fsync(fd_) != 0) return tq::Failf("sync %s: %s", target_.path, tq::ErrnoText(errno));
      ::close(fd_);
      fd_ = -1;
    }
    if (::rename(tmp_.c_str(), target_.path.c_str()) != 0) {
      return tq::Failf("rename %s: %s", target_.path, tq::ErrnoText(errno));
    }
    committed_ = true;
    int dfd = ::open(tq::DirName(target_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return tq::Ok();
  }
  const std::string& Path() const { return tmp_; }
  // Closes the descriptor without committing (a writer that reopens the path).
  // A file another writer creates at Path(): removed unless committed.
  void Adopt() { created_ = true; }
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  Target target_;
  std::string tmp_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

}  // namespace

tq::Status writeDocumentRangeFile(const std::string& path, const Doc& doc, int64_t start, int64_t length,
                                  const WriteGuard& guard) {
  auto t = checkTarget(path, guard);
  if (!t) return tq::Fail(t.error());
  TempFile f(*t);
  if (auto st = f.Create(); !st) return st;
  auto st = doc.ForEachChunk(start, length, [&](int64_t, std::span<const uint8_t> chunk) {
    return f.Write(chunk.data(), chunk.size());
  });
  if (!st) return st;
  return f.Commit();
}

tq::Status writeWholeFile(const std::string& path, std::string_view data, const WriteGuard& guard) {
  auto t = checkTarget(path, guard);
  if (!t) return tq::Fail(t.error());
  TempFile f(*t);
  if (auto st = f.Create(); !st) return st;
  if (auto st = f.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()); !st) return st;
  return f.Commit();
}

std::string safeExportName(std::string_view name, std::string_view fallback) {
  std::string s(tq::TrimSpace(name));
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) s = s.substr(2);
  if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos) return std::string(fallback);
  return s;
}

std::string fileStem(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string keelmawJSON(const tq::Json& j) { return tq::DumpJSONHTMLSafe(sortedKeys(j), 2); }

// ---- signature scan ---------------------------------------------------------

namespace {

constexpr int64_t kScanStep = 33554432;
constexpr int64_t kScanWindow = 34603008;
constexpr int64_t kScanOverlap = kScanWindow - kScanStep;
// How far past its window a find may be re-checked.
constexpr int64_t kRecheckTail = int64_t(64) << 20;
// Re-checks per window, so that a file full of magic cannot multiply the work.
constexpr int kRecheckBudget = 4096;
// Finds per window judged again from their own offset.
constexpr int kOwnRechecks = 64;

namespace sc = tq::keelmaw::scrydle;
using sc::ByteView;

tq::Json resultJson(const sc::SignatureResult& r) {
  return tq::Json{{"offset", r.Offset},
                  {"id", r.ID},
                  {"size", r.Size},
                  {"name", r.Name},
                  {"confidence", r.Confidence},
                  {"description", r.Description},
                  {"always_display", r.AlwaysDisplay},
                  {"extraction_declined", r.ExtractionDeclined}};
}

// The signature behind each pattern of a default scanner, in pattern order.
struct PatternTable {
  std::vector<sc::Signature> rows;
  std::vector<size_t> sigOf;
};

const PatternTable& patternTable() {
  static const PatternTable table = [] {
    PatternTable t;
    t.rows = sc::AllSignatures();
    for (size_t i = 0; i < t.rows.size(); ++i) {
      if (t.rows[i].Short) continue;
      for (size_t m = 0; m < t.rows[i].Magic.size(); ++m) t.sigOf.push_back(i);
    }
    return t;
  }();
  return table;
}

// Finds at [0, kScanStep) of a window that does not reach the document's end
// and whose validator needs bytes past the window: the candidates the scan
// refused (or whose find ran past the window) are judged again, under one
// scan context and the rest of the scan's decompression budget, over the
// window followed by a tail read from the document.
std::vector<sc::SignatureResult> recheckWindow(const sc::Scanner& scanner, const Doc& doc, int64_t winStart,
                                               const Bytes& window, const std::vector<sc::SignatureResult>& kept,
                                               const std::vector<std::pair<int64_t, int64_t>>& failed,
                                               int64_t budgetLeft, sc::ScanStats* stats) {
  std::vector<sc::SignatureResult> out;
  const int64_t n = int64_t(window.size());
  const int64_t tailLen = std::min(kRecheckTail, doc.Size() - (winStart + n));
  if (tailLen <= 0 || failed.empty()) return out;

  std::set<std::pair<int64_t, std::string>> have;
  for (const auto& r : kept) have.emplace(r.Offset, r.Name);
  auto tail = doc.Range(winStart + n, tailLen);
  if (!tail) return out;
  Bytes ext;
  ext.reserve(window.size() + tail->size());
  ext.insert(ext.end(), window.begin(), window.end());
  ext.insert(ext.end(), tail->begin(), tail->end());
  // Confident finds of the window, by offset, to tell a find inside one.
  std::vector<std::pair<int64_t, int64_t>> confident;
  for (const auto& k : kept)
    if (k.Confidence >= sc::ConfidenceMedium && k.Size > 0) confident.emplace_back(k.Offset, k.Offset + k.Size);
  std::sort(confident.begin(), confident.end());
  std::vector<int64_t> reach(confident.size());  // running maximum of the ends
  for (size_t i = 0; i < confident.size(); ++i) reach[i] = std::max(i ? reach[i - 1] : 0, confident[i].second);
  auto insideKept = [&](int64_t at) {
    auto it = std::lower_bound(confident.begin(), confident.end(), std::pair<int64_t, int64_t>{at, INT64_MIN});
    size_t i = size_t(it - confident.begin());
    return i > 0 && reach[i - 1] > at;
  };
  int64_t skip = 0;
  scanner.Rejudge(
      sc::ByteView(ext.data(), ext.size()), failed, budgetLeft,
      [&](sc::Rejudged& j) {
        if (j.Position < skip || !j.Answer) return true;
        auto& r = *j.Answer;
        int64_t end;
        if (r.Size <= 0 || __builtin_add_overflow(r.Offset, r.Size, &end) || end <= n || end > int64_t(ext.size())) {
          return true;  // not a find that crossed the window's end
        }
        // Inside a find the window kept with confidence: the scanner skips those.
        if (insideKept(r.Offset) || have.contains({r.Offset, j.Sig->Name})) return true;
        r.Name = j.Sig->Name;
        r.AlwaysDisplay = j.Sig->AlwaysDisplay;
        r.ID = tq::NewUUID();
        if (r.Confidence >= sc::ConfidenceMedium) skip = end;
        have.emplace(r.Offset, j.Sig->Name);
        out.push_back(std::move(r));
        return true;
      },
      stats);
  return out;
}

// A find of the window whose size ran up to the window's cut: the row named
// `name` is judged again over a read that starts at the find's own offset,
// so its size does not depend on where the window fell. `open` is set when
// the size still runs to the end of that read before the document ends (it
// is then filled in over the whole document).
std::optional<sc::SignatureResult> recheckOwnOffset(const Doc& doc, int64_t abs, const std::string& name, bool& open) {
  const auto& table = patternTable();
  const int64_t size = doc.Size();
  auto buf = doc.Range(abs, std::min(kScanWindow, size - abs));
  if (!buf) return std::nullopt;
  ByteView view(buf->data(), buf->size());
  const int64_t n = int64_t(buf->size());
  std::optional<sc::SignatureResult> best;
  auto judge = [&](const sc::Signature& sig, int64_t pos) {
    if (!sig.Parser) return;
    Result<sc::SignatureResult> r = Fail("validator failed");
    try {
      r = sig.Parser(view, pos);
    } catch (...) {
    }
    if (!r || r->Offset != 0 || r->Size < 0 || r->Size > n) return;
    if (!best || r->Confidence > best->Confidence) best = std::move(*r);
  };
  for (const auto& row : table.rows) {
    if (!row.Short || row.Name != name) continue;
    for (const auto& m : row.Magic) {
      if (row.MagicOffset + int64_t(m.size()) <= n && std::equal(m.begin(), m.end(), view.begin() + row.MagicOffset)) {
        judge(row, row.MagicOffset);
        break;
      }
    }
  }
  // A magic stands at most this far into its find (ISO 9660 and friends).
  constexpr int64_t kMagicReach = int64_t(64) << 10;
  static const sc::Scanner scanner = sc::New();
  if (const auto* ac = scanner.Automaton(); ac && table.sigOf.size() == scanner.Patterns().size()) {
    ac->forEachMatch(view.first(size_t(std::min(n, kMagicReach + 256))), 0, [&](int64_t idx, int64_t pos) {
      if (pos > kMagicReach) return false;
      if (idx >= 0 && size_t(idx) < table.sigOf.size()) {
        const sc::Signature& sig = table.rows[table.sigOf[size_t(idx)]];
        if (sig.Name == name) judge(sig, pos);
      }
      return true;
    });
  }
  if (!best) return std::nullopt;
  if (best->Size == 0) best->Size = n;
  open = best->Size == n && abs + n < size;
  return best;
}

}  // namespace

tq::Result<tq::Json> keelmawScrydleDocument(const Doc& doc, int64_t limit, sc::ScanStats* stats) {
  sc::Scanner scanner = sc::New();
  if (limit <= 0) limit = 10000;
  const int64_t size = doc.Size();
  std::vector<sc::SignatureResult> found;
  std::vector<int64_t> openEnded;  // absolute offsets whose size runs to a read's end
  std::set<std::string> seen;
  bool truncated = false;
  int64_t carry = 0;  // absolute end of the confident finds kept so far
  for (int64_t ws = 0; ws < size && !truncated; ws += kScanStep) {
    auto window = doc.Range(ws, std::min(kScanWindow, size - ws));
    if (!window) return tq::Fail(window.error());
    const int64_t n = int64_t(window->size());
    const bool last = ws + n >= size;
    // The limit holds inside the window too: a window full of magic keeps
    // a few more finds than the answer may still take, not all of them.
    bool stopped = false;
    sc::ScanLimits lim;
    lim.MaxFinds = (limit - int64_t(found.size())) * 2 + 64;
    lim.Stopped = &stopped;
    lim.StartSkip = std::max<int64_t>(0, carry - ws);
    std::vector<std::pair<int64_t, int64_t>> refused;
    int64_t budgetLeft = 0;
    if (!last) {
      lim.Rejected = &refused;
      lim.RejectBefore = kScanStep;
      lim.MaxRejected = kRecheckBudget;
      lim.BudgetLeft = &budgetLeft;
    }
    sc::ScanStats windowStats;
    auto results = scanner.Scan(sc::ByteView(window->data(), window->size()), stats ? &windowStats : nullptr, lim);
    if (stats) {
      stats->ValidatorCalls += windowStats.ValidatorCalls;
      stats->Work += windowStats.Work;
    }
    if (!last) {
      // Finds that start in the overlap are the next window's: it holds
      // 32 MiB after them.
      std::erase_if(results, [](const sc::SignatureResult& r) { return r.Offset >= kScanStep; });
      auto extra = recheckWindow(scanner, doc, ws, *window, results, refused, budgetLeft, stats);
      if (!extra.empty()) {
        // A find that crossed the window swallows the window's finds inside it.
        std::erase_if(results, [&](const sc::SignatureResult& r) {
          for (const auto& e : extra) {
            if (e.Confidence >= sc::ConfidenceMedium && r.Offset > e.Offset && r.Offset < e.Offset + e.Size) return true;
          }
          return false;
        });
        results.insert(results.end(), extra.begin(), extra.end());
        std::stable_sort(results.begin(), results.end(),
                         [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
      }
      // A size that runs to the window's cut was judged over cut bytes.
      int budget = kOwnRechecks;
      for (auto& r : results) {
        if (r.Size <= 0 || r.Offset + r.Size != n || budget-- <= 0) continue;
        bool open = false;
        if (auto again = recheckOwnOffset(doc, ws + r.Offset, r.Name, open)) {
          again->Offset = r.Offset;
          again->ID = r.ID;
          again->Name = r.Name;
          again->AlwaysDisplay = r.AlwaysDisplay;
          r = std::move(*again);
        }
        if (open || r.Offset + r.Size == n) openEnded.push_back(ws + r.Offset);
      }
    }
    for (auto& r : results) {
      int64_t abs;
      if (__builtin_add_overflow(ws, r.Offset, &abs) || abs < 0 || abs >= size) continue;
      if (r.Size < 0 || r.Size > size - abs) continue;
      std::string key = tq::Sprintf("%d:%s", abs, r.Name);
      if (!seen.insert(key).second) continue;
      r.Offset = abs;
      if (r.Confidence >= sc::ConfidenceMedium && r.Size > 0) carry = std::max(carry, abs + r.Size);
      found.push_back(std::move(r));
      if (int64_t(found.size()) >= limit) {
        truncated = true;
        break;
      }
    }
    if (stopped) truncated = true;
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.Offset != b.Offset) return a.Offset < b.Offset;
    return a.Confidence > b.Confidence;
  });
  // Sizes that ran to a read's end reach, over the document, the next
  // confident find or the document's end.
  if (!openEnded.empty()) {
    std::sort(openEnded.begin(), openEnded.end());
    int64_t next = size;
    for (size_t i = found.size(); i-- > 0;) {
      auto& r = found[i];
      if (std::binary_search(openEnded.begin(), openEnded.end(), r.Offset)) r.Size = std::max<int64_t>(r.Size, next - r.Offset);
      if (r.Confidence >= sc::ConfidenceMedium) next = r.Offset;
    }
  }
  tq::Json map = tq::Json::array();
  for (const auto& r : found) map.push_back(resultJson(r));
  return tq::Json{{"file_path", doc.Name()},       {"file_map", map},
                  {"scanned_bytes", size},          {"window_bytes", kScanStep},
                  {"overlap_bytes", kScanOverlap},  {"whole_file", true},
                  {"windowed", true},               {"truncated", truncated},
                  {"max_results", limit},           {"extractions", tq::Json::object()},
                  {"result_count", found.size()},   {"document_bytes", size}};
}

// ---- case archive -------------------------------------------------------------

namespace {

// Feeds "working.bin" from the working copy, one chunk per read.
struct DocSource {
  const Doc* doc;
  int64_t pos = 0;
  zip_error_t error;

  void Open() { pos = 0; }
  int64_t KnownSize() const { return doc->Size(); }
  zip_int64_t Read(void* data, zip_uint64_t len) {
    int64_t want = int64_t(std::min<zip_uint64_t>(len, zip_uint64_t(tq::keelmaw::document::kChunkSize)));
    want = std::min(want, doc->Size() - pos);
    if (want <= 0) return 0;
    auto b = doc->Range(pos, want);
    if (!b) {
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return -1;
    }
    std::memcpy(data, b->data(), b->size());
    pos += int64_t(b->size());
    return zip_int64_t(b->size());
  }
};

// A readable libzip source over S (Open, Read, KnownSize: -1 when unknown, error).
template <class S>
zip_int64_t sourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<S*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->Open();
      return 0;
    case ZIP_SOURCE_READ:
      return s->Read(data, len);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      if (int64_t n = s->KnownSize(); n >= 0) {
        st->size = zip_uint64_t(n);
        st->valid |= ZIP_STAT_SIZE;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

tq::Status zipFail(zip_t* za, const char* what) {
  return tq::Failf("case archive: %s: %s", what, std::string(zip_strerror(za)));
}

tq::Status addEntry(zip_t* za, const char* name, zip_source_t* src) {
  if (!src) return zipFail(za, name);
  zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return zipFail(za, name);
  }
  // Level 6: the default level 9 costs about thirty times as long on a
  // working copy for a few per cent of size.
  zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 6);
  zip_file_set_dostime(za, zip_uint64_t(idx), 0, 0, 0);
  return tq::Ok();
}

// The offsets of a set of runs in the text order of their decimal forms
// ("10" before "9"), one at a time: a walk of the decimal prefix tree that
// enters only subtrees holding an offset, so the order costs no sort and no
// list of offsets, only the runs.
class TextOrder {
 public:
  explicit TextOrder(std::vector<std::pair<int64_t, int64_t>> runs) : runs_(std::move(runs)) {
    max_ = runs_.empty() ? -1 : runs_.back().second - 1;
  }
  bool Next(int64_t& out) {
    if (!zero_done_) {
      zero_done_ = true;
      if (contains(0)) {
        out = 0;
        return true;
      }
    }
    for (;;) {
      if (stack_.empty()) {
        if (root_ >= 9) return false;
        if (enter(++root_, out)) return true;
        continue;
      }
      auto& [p, d] = stack_.back();
      if (d > 9 || p > (max_ - d) / 10) {
        stack_.pop_back();
        continue;
      }
      const int64_t c = p * 10 + d++;
      if (enter(c, out)) return true;
    }
  }

 private:
  // Pushes c when its subtree holds an offset; true (with out) when c itself is one.
  bool enter(int64_t c, int64_t& out) {
    if (c > max_ || !subtree(c)) return false;
    stack_.emplace_back(c, 0);
    if (!contains(c)) return false;
    out = c;
    return true;
  }
  // Any offset in [lo, hi]?
  bool any(int64_t lo, int64_t hi) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), lo,
                               [](int64_t v, const std::pair<int64_t, int64_t>& r) { return v < r.second; });
    return it != runs_.end() && it->first <= hi;
  }
  bool contains(int64_t x) const { return any(x, x); }
  // The numbers whose decimal form starts with c's: c, c0..c9, c00..c99, ...
  bool subtree(int64_t c) const {
    for (int64_t lo = c, hi = c;;) {
      if (any(lo, std::min(hi, max_))) return true;
      if (lo > max_ / 10) return false;
      lo *= 10;
      hi = hi > (INT64_MAX - 9) / 10 ? INT64_MAX : hi * 10 + 9;
    }
  }
  std::vector<std::pair<int64_t, int64_t>> runs_;
  int64_t max_;
  bool zero_done_ = false;
  int64_t root_ = 0;
  std::vector<std::pair<int64_t, int>> stack_;  // prefix, next digit to try
};

// "patches.json" streamed from the overlay: keys are the offsets in decimal,
// in text order, values the bytes. Memory is the overlay's runs and one
// block of text, however many bytes are patched. An edit made while the
// archive is written shows in the bytes read after it; an offset whose patch
// went away meanwhile is left out.
struct PatchesSource {
  const Doc* doc;
  std::optional<TextOrder> order;
  std::string pending;
  size_t taken = 0;
  bool first = true, done = false;
  zip_error_t error;

  void Open() {
    order.emplace(doc->PatchRuns());
    pending.clear();
    taken = 0;
    first = true;
    done = false;
  }
  int64_t KnownSize() const { return -1; }
  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (taken == pending.size()) Fill();
    size_t n = std::min<size_t>(size_t(len), pending.size() - taken);
    std::memcpy(data, pending.data() + taken, n);
    taken += n;
    return zip_int64_t(n);
  }
  // Refills `pending` with the next block of text.
  void Fill() {
    pending.clear();
    taken = 0;
    char buf[24];
    auto num = [&](int64_t v) { pending.append(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)); };
    while (!done && pending.size() < (size_t(1) << 16)) {
      int64_t off;
      if (!order->Next(off)) {
        pending += first ? "{}" : "\n}";
        done = true;
        break;
      }
      uint8_t b;
      if (!doc->PatchByte(off, b)) continue;
      pending += first ? "{\n  \"" : ",\n  \"";
      first = false;
      num(off);
      pending += "\": ";
      num(b);
    }
  }
};

}  // namespace

tq::Result<tq::Json> keelmawExportCase(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc) {
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::SaveDialogOptions opts;
  opts.title = "Export Keelmaw Case";
  opts.defaultFilename = fileStem(doc->Name()) + ".case.zip";
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  if (path->empty()) return tq::Json(nullptr);
  auto target = checkTarget(*path, WriteGuard{doc.get(), nullptr, true});
  if (!target) return tq::Fail(target.error());

  namespace an = tq::keelmaw::analysis;
  tq::Json hashes = nullptr, overview = nullptr;
  if (auto h = an::Hashes(*doc, 0, doc->Size())) hashes = tq::Json(*h);
  if (auto o = an::Overview(*doc)) overview = std::move(*o);
  tq::Json manifest{{"exportedAt", tq::Time::Now().RFC3339()},
                    {"hashes", hashes},
                    {"name", doc->Name()},
                    {"size", doc->Size()}};
  std::string manifestText = keelmawJSON(manifest), overviewText = keelmawJSON(overview);

  TempFile tmp(*target);
  int zerr = 0;
  zip_t* za = zip_open(tmp.Path().c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return tq::Failf("case archive: create %s: %s", *path, text);
  }
  tmp.Adopt();
  DocSource state{doc.get(), 0, {}};
  zip_error_init(&state.error);
  auto text = [&](const std::string& s) { return zip_source_buffer(za, s.data(), s.size(), 0); };
  tq::Status st = addEntry(za, "manifest.json", text(manifestText));
  if (st) st = addEntry(za, "working.bin", zip_source_function(za, sourceCallback<DocSource>, &state));
  if (st) st = addEntry(za, "overview.json", text(overviewText));
  PatchesSource patches{doc.get(), std::nullopt, {}, 0, true, false, {}};
  zip_error_init(&patches.error);
  if (st) st = addEntry(za, "patches.json", zip_source_function(za, sourceCallback<PatchesSource>, &patches));
  if (!st) {
    zip_discard(za);
    zip_error_fini(&state.error);
    zip_error_fini(&patches.error);
    return tq::Fail(st.error());
  }
  if (zip_close(za) != 0) {
    auto e = zipFail(za, "write");
    zip_discard(za);
    zip_error_fini(&state.error);
    zip_error_fini(&patches.error);
    ::unlink(tmp.Path().c_str());
    return tq::Fail(e.error());
  }
  zip_error_fini(&state.error);
  zip_error_fini(&patches.error);
  // libzip wrote the temporary name through its own file; sync it before the rename.
  int fd = ::open(tmp.Path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tq::Failf("case archive: %s", tq::ErrnoText(errno));
  ::fchmod(fd, target->mode);
  struct stat zst {};
  bool synced = ::fsync(fd) == 0 && ::fstat(fd, &zst) == 0;
  ::close(fd);
  if (!synced) return tq::Failf("sync %s: %s", *path, tq::ErrnoText(errno));
  // The temporary file is now complete; Commit renames it (no descriptor left).
  if (auto c = tmp.Commit(); !c) return tq::Fail(c.error());
  return tq::Json{{"path", *path}, {"bytes", int64_t(zst.st_size)}};
}

// ---- spectrogram runners -----------------------------------------------------------

namespace {

namespace sp = tq::keelmaw::spectrogram;

template <class O>
void readEncodeFields(const tq::Json& p, O& o) {
  o.DurationSec = floatParam(p, "durationSec", 5);
  o.SampleRate = int(std::clamp<int64_t>(int64Param(p, "sampleRate", 44100), INT32_MIN, INT32_MAX));
  o.MinHz = floatParam(p, "minHz", 200);
  o.MaxHz = floatParam(p, "maxHz", 20000);
  o.Bins = int(std::clamp<int64_t>(int64Param(p, "bins", 160), INT32_MIN, INT32_MAX));
  o.Columns = int(std::clamp<int64_t>(int64Param(p, "columns", 768), INT32_MIN, INT32_MAX));
  o.Invert = boolParam(p, "invert", true);
  o.PreserveAspectRatio = boolParam(p, "preserveAspectRatio", true);
  o.Gain = floatParam(p, "gain", 0.85);
}

sp::ViewOptions viewOptions(const tq::Json& p) {
  sp::ViewOptions o;
  o.FFTSize = int(std::clamp<int64_t>(int64Param(p, "fftSize", 2048), INT32_MIN, INT32_MAX));
  o.Height = int(std::clamp<int64_t>(int64Param(p, "height", 1024), INT32_MIN, INT32_MAX));
  o.MaxWidth = int(std::clamp<int64_t>(int64Param(p, "maxWidth", 1400), INT32_MIN, INT32_MAX));
  o.AspectRatio = floatParam(p, "aspectRatio", 1);
  o.MinHz = floatParam(p, "minHz", 0);
  o.MaxHz = floatParam(p, "maxHz", 0);
  o.Brightness = floatParam(p, "brightness", 1);
  o.Contrast = floatParam(p, "contrast", 1);
  return o;
}

std::string withWavExtension(std::string path) {
  std::string ext = tq::ToLower(std::string_view(path).substr(fileStem(path).size()));
  if (ext != ".wav") path += ".wav";
  return path;
}

tq::Result<tq::Json> saveWav(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc, const char* title,
                             const std::string& defName, sp::Output& out) {
  uicontext::SaveDialogOptions opts;
  opts.title = title;
  opts.defaultFilename = defName;
  opts.filters.push_back({"WAV Audio (*.wav)", "*.wav"});
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  if (path->empty()) return tq::Json(nullptr);
  std::string p = withWavExtension(*path);
  auto st = writeWholeFile(p, std::string_view(reinterpret_cast<const char*>(out.Data.data()), out.Data.size()),
                           WriteGuard{doc.get(), nullptr, true});
  if (!st) return tq::Fail(st.error());
  if (!out.Summary.is_object()) out.Summary = tq::Json::object();
  out.Summary["path"] = p;
  return tq::Json{{"path", p}, {"summary", out.Summary}};
}

}  // namespace

tq::Result<tq::Json> keelmawSpectrogramView(const DocPtr& doc, const tq::Json& params) {
  auto audio = keelmawDocumentBytes(*doc, 134217728, "audio");
  if (!audio) return tq::Fail(audio.error());
  auto out = sp::AudioSpectrogramPNG(*audio, doc->Name(), viewOptions(params));
  if (!out) return tq::Fail(out.error());
  return tq::Json{{"mime", "image/png"}, {"pngBase64", tq::Base64Encode(out->Data)}, {"summary", out->Summary}};
}

tq::Result<tq::Json> keelmawSpectrogramEncode(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc,
                                              const tq::Json& params) {
  if (!ctx) return tq::Fail(kErrNoContext);
  auto image = keelmawDocumentBytes(*doc, 67108864, "image");
  if (!image) return tq::Fail(image.error());
  sp::EncodeOptions o;
  readEncodeFields(params, o);
  auto out = sp::ImageToWAV(*image, o);
  if (!out) return tq::Fail(out.error());
  return saveWav(ctx, doc, "Save Spectrogram WAV",
                 safeExportName(fileStem(doc->Name()) + ".spectrogram.wav", "spectrogram.wav"), *out);
}

tq::Result<tq::Json> keelmawSpectrogramInsert(const std::shared_ptr<uicontext::Context>& ctx, const DocPtr& doc,
                                              const tq::Json& params) {
  if (!ctx) return tq::Fail(kErrNoContext);
  std::string imagePath(tq::TrimSpace(stringParam(params, "imagePath", "")));
  if (imagePath.empty()) return tq::Fail("select an image to insert");
  auto image = readKeelmawSmallFile(imagePath, 67108864, "image");
  if (!image) return tq::Failf("read image: %w", image.error());
  auto audio = keelmawDocumentBytes(*doc, 134217728, "audio");
  if (!audio) return tq::Fail(audio.error());
  sp::InsertOptions o;
  readEncodeFields(params, o);
  o.StartSec = floatParam(params, "startSec", 0);
  o.MixLevel = floatParam(params, "mixLevel", 0.35);
  auto out = sp::InsertImageIntoAudio(*image, *audio, doc->Name(), o);
  if (!out) return tq::Fail(out.error());
  auto r = saveWav(ctx, doc, "Save Audio With Spectrogram Image",
                   safeExportName(fileStem(doc->Name()) + ".with-spectrogram.wav", "with-spectrogram.wav"), *out);
  if (r && r->is_object()) (*r)["summary"]["imagePath"] = imagePath;
  return r;
}

}  // namespace keelmaw

using namespace keelmaw;

// ---- bound writers ------------------------------------------------------------------

tq::Result<std::string> Service::KeelmawSaveWorking() {
  auto k = keelmawEngine();
  DocPtr doc, cmp;
  {
    std::lock_guard lock(k->mu);
    doc = k->doc;
    cmp = k->cmp;
  }
  if (!doc) return tq::Fail(kErrNoFile);
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::SaveDialogOptions opts;
  opts.title = "Save Working Copy";
  opts.defaultFilename = doc->Name() + ".patched";
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  if (path->empty()) return std::string();
  auto st = writeDocumentRangeFile(*path, *doc, 0, doc->Size(), WriteGuard{doc.get(), cmp.get(), true});
  if (!st) return tq::Fail(st.error());
  return *path;
}

tq::Result<std::string> Service::KeelmawSaveWorkingToPath(const std::string& path) {
  auto k = keelmawEngine();
  DocPtr doc, cmp;
  {
    std::lock_guard lock(k->mu);
    doc = k->doc;
    cmp = k->cmp;
  }
  if (!doc) return tq::Fail(kErrNoFile);
  if (tq::TrimSpace(path).empty()) return tq::Fail("save path is required");
  auto st = writeDocumentRangeFile(path, *doc, 0, doc->Size(), WriteGuard{doc.get(), cmp.get(), false});
  if (!st) return tq::Fail(st.error());
  return path;
}

tq::Result<std::string> Service::KeelmawExportJSON(const std::string& suggestedName, const tq::Json& result) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::SaveDialogOptions opts;
  opts.title = "Export JSON";
  opts.defaultFilename = safeExportName(suggestedName, "keelmaw-result.json");
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  if (path->empty()) return std::string();
  DocPtr doc, cmp;
  if (auto k = keelmawEngine()) {
    std::lock_guard lock(k->mu);
    doc = k->doc;
    cmp = k->cmp;
  }
  auto st = writeWholeFile(*path, keelmawJSON(result), WriteGuard{doc.get(), cmp.get(), true});
  if (!st) return tq::Fail(st.error());
  return *path;
}

tq::Result<std::string> Service::KeelmawExportRange(const std::string& suggestedName, int64_t start, int64_t length) {
  auto k = keelmawEngine();
  DocPtr doc, cmp;
  {
    std::lock_guard lock(k->mu);
    doc = k->doc;
    cmp = k->cmp;
  }
  if (!doc) return tq::Fail(kErrNoFile);
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  if (start < 0) return tq::Fail("export start must be non-negative");
  if (length <= 0) return tq::Fail("this finding does not have a known exportable length");
  const int64_t size = doc->Size();
  if (start >= size) return tq::Fail("export start is outside the document");
  uicontext::SaveDialogOptions opts;
  opts.title = "Export Found File";
  opts.defaultFilename = safeExportName(suggestedName, tq::Sprintf("keelmaw-%08x.bin", start));
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Fail(path.error());
  if (path->empty()) return std::string();
  auto st = writeDocumentRangeFile(*path, *doc, start, std::min(length, size - start),
                                   WriteGuard{doc.get(), cmp.get(), true});
  if (!st) return tq::Fail(st.error());
  return *path;
}

}  // namespace tq::service
