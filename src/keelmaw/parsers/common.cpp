// The field tree's map form, the budgeted reader and the shared renderings.
#include <algorithm>
#include <cstring>
#include <limits>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {

// Holds what the format parsers share: a field tree that turns itself into JSON, a budgeted
// reader, tree building with limits, and small decoders and text renderings. A parser reads
// through the Reader in its Ctx, builds nodes with Node and Add, and polls Full between steps to
// stop early. Finish comes last, because it turns the limit that was hit into a note on the root.
// ToMap recurses through the children and leaves out an empty note or child list.
Json Field::ToMap() const {
  Json m = Json::object();
  m["name"] = Name;
  m["type"] = Type;
  m["offset"] = Offset;
  m["length"] = Length;
  m["value"] = Value;
  if (!Note.empty()) m["note"] = Note;
  if (!Children.empty()) {
    Json list = Json::array();
    for (const Field& c : Children) list.push_back(c.ToMap());
    m["children"] = std::move(list);
  }
  return m;
}

namespace detail {

Reader::Reader(const Document& doc, int64_t budget) : doc_(doc), size_(doc.Size()), budget_(budget) {
  // With room for kWindows entries reserved, the emplace_back in View never reallocates the vector
  // under spans already handed out.
  wins_.reserve(kWindows);
}

// The span points into a window or into big_, so it holds only until a later read reuses that
// storage; copy values out first. It may be shorter than asked, at the end of the document or
// after a short read, so callers test its size.
Result<std::span<const uint8_t>> Reader::View(int64_t start, int64_t length) {
  if (start < 0 || start > size_ || length < 0) {
    // Let the document word the refusal.
    auto r = doc_.Range(start, length);
    if (!r) return Fail(std::move(r.error()));
    return std::span<const uint8_t>();
  }
  length = std::min(length, size_ - start);
  if (length == 0) return std::span<const uint8_t>();
  for (Window& w : wins_) {
    // Written as subtractions so that no sum of start and length can overflow.
    if (start >= w.start && start - w.start <= int64_t(w.bytes.size()) &&
        length <= int64_t(w.bytes.size()) - (start - w.start)) {
      w.used = ++clock_;
      return std::span<const uint8_t>(w.bytes).subspan(size_t(start - w.start), size_t(length));
    }
  }
  // Window hits are free. A miss is charged the clamped length, not the wider fill, and a refusal
  // also zeroes the budget so that every later miss fails too.
  if (length > budget_) {
    exhausted_ = true;
    budget_ = 0;
    return Fail("read budget exhausted");
  }
  budget_ -= length;
  if (length <= kWindow) {
    int64_t fill = std::min(kWindow, size_ - start);
    auto r = doc_.Range(start, fill);
    if (r) {
      Window* w = nullptr;
      if (wins_.size() < kWindows) {
        w = &wins_.emplace_back();
      } else {
        // The smallest stamp marks the least recently used window, which is overwritten.
        w = &*std::min_element(wins_.begin(), wins_.end(),
                               [](const Window& a, const Window& b) { return a.used < b.used; });
      }
      w->start = start;
      w->bytes = std::move(*r);
      w->used = ++clock_;
      return std::span<const uint8_t>(w->bytes).first(std::min(size_t(length), w->bytes.size()));
    }
    // The wider window may fail where the exact read works (a file that
    // shrank after opening); fall back to the read as asked.
  }
  auto r = doc_.Range(start, length);
  if (!r) return Fail(std::move(r.error()));
  big_ = std::move(*r);
  return std::span<const uint8_t>(big_);
}

Result<Bytes> Reader::Range(int64_t start, int64_t length) {
  auto v = View(start, length);
  if (!v) return Fail(std::move(v.error()));
  return Bytes(v->begin(), v->end());
}

Result<uint8_t> Reader::At(int64_t offset) {
  if (offset < 0 || offset >= size_) return doc_.At(offset);
  auto v = View(offset, 1);
  if (!v) return Fail(std::move(v.error()));
  if (v->empty()) return Fail("offset out of range");
  return (*v)[0];
}

Field Ctx::Node(std::string name, std::string type, int64_t offset, int64_t length, std::string value) {
  ++nodes_;
  // Measured before the moves below empty the strings.
  text_ += int64_t(name.size() + type.size() + value.size());
  Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  f.Offset = offset;
  f.Length = length;
  f.Value = std::move(value);
  return f;
}

// The returned reference lasts only until the next child is added to the same parent, as the
// vector may grow.
Field& Ctx::Add(Field& parent, std::string name, std::string type, int64_t offset, int64_t length,
                std::string value) {
  parent.Children.push_back(Node(std::move(name), std::move(type), offset, length, std::move(value)));
  return parent.Children.back();
}

bool Ctx::Full() { return nodes_ >= kMaxNodes || text_ >= kMaxTextBytes || r.Exhausted(); }

std::string Ctx::CutNote() const {
  if (nodes_ >= kMaxNodes) return Sprintf("tree cut short: more than %d nodes", kMaxNodes);
  if (text_ >= kMaxTextBytes) return Sprintf("tree cut short: more than %d MiB of names and values", kMaxTextBytes >> 20);
  if (r.Exhausted()) return Sprintf("tree cut short: more than %d MiB read", kMaxReadBytes >> 20);
  return {};
}

ParseResult Finish(Ctx& ctx, ParseResult res) {
  if (res.Root) {
    std::string note = ctx.CutNote();
    if (!note.empty()) res.Root->Note = std::move(note);
  }
  return res;
}

ParseResult NoTree(Error e) { return ParseResult{std::nullopt, std::move(e)}; }
ParseResult Partial(Field root, Error e) { return ParseResult{std::move(root), std::move(e)}; }
ParseResult Tree(Field root) { return ParseResult{std::move(root), std::nullopt}; }

namespace {
template <class T>
T Get(std::span<const uint8_t> b, size_t at, bool big) {
  constexpr size_t n = sizeof(T);
  // Reading past the end gives 0, the same as a stored 0, so a caller that cares must check the
  // size first. Testing at on its own keeps the subtraction from wrapping.
  if (at > b.size() || b.size() - at < n) return 0;
  T v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Takes the most significant byte first: for bytes 34 12, little-endian picks index 1 then 0
    // and gives 0x1234, big-endian gives 0x3412.
    size_t k = big ? i : n - 1 - i;
    v = T(v << 8) | T(b[at + k]);
  }
  return v;
}
}  // namespace

uint16_t LE16(std::span<const uint8_t> b, size_t at) { return Get<uint16_t>(b, at, false); }
uint32_t LE32(std::span<const uint8_t> b, size_t at) { return Get<uint32_t>(b, at, false); }
uint64_t LE64(std::span<const uint8_t> b, size_t at) { return Get<uint64_t>(b, at, false); }
uint16_t BE16(std::span<const uint8_t> b, size_t at) { return Get<uint16_t>(b, at, true); }
uint32_t BE32(std::span<const uint8_t> b, size_t at) { return Get<uint32_t>(b, at, true); }
uint64_t BE64(std::span<const uint8_t> b, size_t at) { return Get<uint64_t>(b, at, true); }

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs two operands of the same sign, so the sign of b tells which end was passed.
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

std::string CString(std::span<const uint8_t> b) {
  auto z = std::find(b.begin(), b.end(), uint8_t(0));
  return std::string(b.begin(), z);
}

std::string HexPairs(std::span<const uint8_t> b) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string UTCTime(int64_t sec) {
  // Days and seconds of the day with floor division, then the civil date of
  // the proleptic Gregorian calendar; valid over the whole int64 range.
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Second -1 gives day 0 and rem -1, corrected to day -1 and 86399, which is 23:59:59 on
  // 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Years are counted from 1 March, so a leap day falls at the end of its year. Day 0 gives z
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1, and the step
  // for January and February raises 1969 to 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

std::string FlagWord(std::string_view hexFormat, uint64_t value, std::span<const BitName> names) {
  std::string set;
  for (const BitName& n : names) {
    // Bits without a name show only in the number.
    if (value & n.bit) {
      if (!set.empty()) set += '|';
      set += n.name;
    }
  }
  std::string out = Sprintf(hexFormat, value);
  if (!set.empty()) out += " (" + set + ")";
  return out;
}

}  // namespace detail
}  // namespace tq::keelmaw::parsers
