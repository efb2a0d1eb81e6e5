/*
 * Presents a file on disk as an editable byte sequence without ever writing to it. Edits live in a
 * paged overlay that keeps only bytes differing from the file, and reads fetch file bytes and lay
 * the overlay on top. Each edit also goes onto a run-compressed history stack, from which undo
 * moves one byte record at a time to a redo stack; a new edit empties the redo stack. One shared
 * mutex guards the document: reads take it shared, edits exclusive. Edits check limits and memory,
 * then read the file, and only then change overlay and history.
 */
#include "keelmaw/document/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/checked.hpp"
#include "core/format.hpp"

namespace tq::keelmaw::document {

namespace {

// Lowers the first letter so the text reads well after a prefix: "No such file or directory"
// becomes "no such file or directory". A second capital suggests an acronym, and then the text is
// left alone.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = char(s[0] - 'A' + 'a');
  }
  return s;
}

// The error number is a parameter so that a caller can save errno before a cleanup call such as
// close overwrites it.
Error PathError(const char* op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

const char* KindName(detail::Kind k) {
  switch (k) {
    case detail::Kind::Set: return "set";
    case detail::Kind::Fill: return "fill";
    case detail::Kind::Xor: return "xor";
    case detail::Kind::Copy: return "copy";
  }
  return "";
}

}  // namespace

// Accepts both slash styles and a leading drive letter, whatever the platform. "C:\dir\a.bin"
// gives "a.bin", "a/b/" gives "b", an empty path or a bare "C:" gives ".", and a path made only of
// separators gives "/".
std::string BaseName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  if (path.empty()) return ".";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && is_sep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.size();
  while (i > 0 && !is_sep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

namespace detail {

// ---- ByteSeq / OpStack -----------------------------------------------------

void ByteSeq::Push(uint8_t b) {
  if (uniform_) {
    if (n_ == 0 || b == u_) {
      u_ = b;
      ++n_;
      return;
    }
    v_.assign(n_, u_);
    uniform_ = false;
  }
  v_.push_back(b);
  ++n_;
}

// Adds n bytes from p, or n copies of fill when p is null. The whole block is compared before
// anything changes, so a block matching the current value costs no storage.
void ByteSeq::Append(const uint8_t* p, size_t n, uint8_t fill) {
  if (n == 0) return;
  if (uniform_) {
    // An empty sequence has no value of its own yet, so the first incoming byte becomes the one to
    // compare with.
    uint8_t u = n_ == 0 ? (p ? p[0] : fill) : u_;
    bool same = true;
    if (p) {
      for (size_t i = 0; i < n && same; ++i) same = p[i] == u;
    } else {
      same = fill == u;
    }
    if (same) {
      u_ = u;
      n_ += n;
      return;
    }
    v_.assign(n_, u_);
    uniform_ = false;
  }
  if (p) {
    v_.insert(v_.end(), p, p + n);
  } else {
    v_.insert(v_.end(), n, fill);
  }
  n_ += n;
}

// The sequence must not be empty, since the count is lowered without a check.
void ByteSeq::Pop() {
  --n_;
  if (uniform_) return;
  v_.pop_back();
  if (n_ == 0) {
    // Once emptied, the sequence returns to the counted form and gives up its buffer; swapping
    // with a fresh vector frees the capacity, which clear() would not.
    std::vector<uint8_t>().swap(v_);
    // Shrinking only above 64 KiB and below a quarter full keeps a long series of pops from
    // reallocating again and again.
    uniform_ = true;
  } else if (v_.capacity() > (size_t(1) << 16) && v_.size() * 4 < v_.capacity()) {
    v_.shrink_to_fit();
  }
}

// Joins the record to the top run when the kind matches and the offset continues it by one in the
// run's direction. Offsets 10, 9, 8 make one run with step -1. Repeating an offset or leaving a
// gap starts a new run.
void OpStack::Push(int64_t off, uint8_t old_b, uint8_t new_b, Kind kind) {
  if (!runs_.empty()) {
    OpRun& r = runs_.back();
    if (r.kind == kind) {
      bool joins = false;
      // A run of one record has no direction yet; its second record sets it.
      if (r.Count() == 1 && (off == r.first + 1 || off == r.first - 1)) {
        r.step = off > r.first ? 1 : -1;
        joins = true;
      } else if (r.Count() > 1 && off == r.LastOffset() + r.step) {
        joins = true;
      }
      if (joins) {
        const size_t before = RunHeap(r);
        r.olds.Push(old_b);
        r.news.Push(new_b);
        heap_ += RunHeap(r) - before;
        ++len_;
        return;
      }
    }
  }
  OpRun r;
  r.first = off;
  r.kind = kind;
  r.olds.Push(old_b);
  r.news.Push(new_b);
  // The array's own capacity is taken out before push_back and put back after, because the push
  // may reallocate it.
  heap_ -= runs_.capacity() * sizeof(OpRun);
  runs_.push_back(std::move(r));
  heap_ += runs_.capacity() * sizeof(OpRun) + RunHeap(runs_.back());
  ++len_;
}

// Equivalent to pushing the records one by one in rising order, but appends in bulk. A null news
// means every new byte is new_fill.
void OpStack::PushRange(int64_t start, std::span<const uint8_t> olds, const uint8_t* news, uint8_t new_fill,
                        Kind kind) {
  if (olds.empty()) return;
  // The first record goes through Push so it may join the run below it.
  Push(start, olds[0], news ? news[0] : new_fill, kind);
  OpRun& r = runs_.back();
  size_t rest = olds.size() - 1;
  if (rest == 0) return;
  if (r.Count() == 1) r.step = 1;
  // The first record may have joined a falling run, where bulk appending would give the rest wrong
  // offsets. With a run at 10 and a range starting at 9, the step is -1, so offset 10 must go
  // through Push and open a new run.
  if (r.step != 1) {
    for (size_t i = 1; i < olds.size(); ++i) Push(start + int64_t(i), olds[i], news ? news[i] : new_fill, kind);
    return;
  }
  const size_t before = RunHeap(r);
  r.olds.Append(olds.data() + 1, rest, 0);
  r.news.Append(news ? news + 1 : nullptr, rest, new_fill);
  heap_ += RunHeap(r) - before;
  len_ += int64_t(rest);
}

// Reads the newest record without removing it. The stack must not be empty; callers test Empty()
// first.
void OpStack::Top(int64_t& off, uint8_t& old_b, uint8_t& new_b, Kind& kind) const {
  const OpRun& r = runs_.back();
  off = r.LastOffset();
  old_b = r.olds.Back();
  new_b = r.news.Back();
  kind = r.kind;
}

// Takes one record off the top run and drops the run once it is empty, so the top run always has a
// record for Top to read. The stack must not be empty.
void OpStack::Pop() {
  OpRun& r = runs_.back();
  const size_t before = RunHeap(r);
  r.olds.Pop();
  r.news.Pop();
  heap_ = heap_ - before + RunHeap(r);
  if (r.Count() == 0) {
    heap_ -= RunHeap(r);
    runs_.pop_back();
  }
  --len_;
}

void OpStack::Clear() {
  // Swapping releases the array's capacity too, which makes a heap count of zero correct.
  std::vector<OpRun>().swap(runs_);
  len_ = 0;
  heap_ = 0;
}

size_t OpStack::HeapBytes() const { return heap_; }

// ---- Overlay ----------------------------------------------------------------

namespace {
inline bool TestBit(const uint64_t* bits, int64_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
inline void SetBit(uint64_t* bits, int64_t i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
inline void ClearBit(uint64_t* bits, int64_t i) { bits[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
constexpr int64_t kWords = kPageSize / 64;

// The index sits above the byte, so sorting the packed numbers sorts by index: index 3 with byte
// AB is 3AB. Searching for an index with byte 0 therefore finds its entry whatever byte it holds.
inline uint32_t Entry(int64_t i, uint8_t b) { return uint32_t(i) << 8 | b; }
inline int64_t EntryIndex(uint32_t e) { return int64_t(e >> 8); }
// First entry whose index is at least i.
inline std::vector<uint32_t>::const_iterator FindEntry(const std::vector<uint32_t>& v, int64_t i) {
  return std::lower_bound(v.begin(), v.end(), Entry(i, 0));
}
}  // namespace

// The last page may be cut short by the end of the document. Uniform pages rely on this to avoid
// claiming bytes past the end.
int64_t Overlay::PageLen(int64_t page) const { return std::min(kPageSize, size_ - page * kPageSize); }

// Both arrays are allocated before the page is touched, so a failed allocation leaves it as it
// was. The count stays the same, since only the form changes.
void Overlay::ToDense(Page& p, int64_t page) {
  if (p.mode == Page::Mode::Dense) return;
  auto bytes = std::make_unique<uint8_t[]>(kPageSize);
  auto present = std::make_unique<uint64_t[]>(kWords);
  if (p.mode == Page::Mode::Uniform) {
    int64_t n = PageLen(page);
    std::memset(bytes.get(), p.value, size_t(n));
    for (int64_t i = 0; i < n; ++i) SetBit(present.get(), i);
  } else {
    for (uint32_t e : p.entries) {
      bytes[EntryIndex(e)] = uint8_t(e);
      SetBit(present.get(), EntryIndex(e));
    }
    std::vector<uint32_t>().swap(p.entries);
  }
  p.bytes = std::move(bytes);
  p.present = std::move(present);
  p.mode = Page::Mode::Dense;
}

// A dense page that has thinned out goes back to entries.
void Overlay::MaybeSparse(Page& p) {
  // The limit is a quarter of the size at which a sparse page turns dense, so edits hovering
  // around one threshold do not convert the page back and forth. Empty pages are left for the
  // caller to erase.
  if (p.mode != Page::Mode::Dense || p.count == 0 || p.count > kSparseMax / 4) return;
  std::vector<uint32_t> entries;
  entries.reserve(p.count);
  for (int64_t i = 0; i < kPageSize; ++i)
    if (TestBit(p.present.get(), i)) entries.push_back(Entry(i, p.bytes[i]));
  p.entries = std::move(entries);
  p.bytes.reset();
  p.present.reset();
  p.mode = Page::Mode::Sparse;
}

void Overlay::SetWholePage(int64_t page, uint8_t value) {
  Page& p = pages_[page];
  p.bytes.reset();
  p.present.reset();
  std::vector<uint32_t>().swap(p.entries);
  p.mode = Page::Mode::Uniform;
  p.value = value;
  p.count = uint32_t(PageLen(page));
}

// Stores one byte, changing the page's form when needed. A uniform page goes dense on a different
// value, a sparse one when its entries are full. The count rises only for an index not held
// before.
void Overlay::PutIn(Page& p, int64_t page, int64_t i, uint8_t b) {
  if (p.mode == Page::Mode::Uniform) {
    if (p.value == b) return;
    ToDense(p, page);
  }
  if (p.mode == Page::Mode::Sparse) {
    auto it = FindEntry(p.entries, i);
    if (it != p.entries.end() && EntryIndex(*it) == i) {
      p.entries[size_t(it - p.entries.begin())] = Entry(i, b);
      return;
    }
    if (p.entries.size() < kSparseMax) {
      p.entries.insert(it, Entry(i, b));
      ++p.count;
      return;
    }
    ToDense(p, page);
  }
  if (!TestBit(p.present.get(), i)) {
    SetBit(p.present.get(), i);
    ++p.count;
  }
  p.bytes[i] = b;
}

// Returns whether the page still holds anything. A page left empty must be removed by the caller,
// because IsDirty asks only whether the overlay is empty.
bool Overlay::EraseIn(Page& p, int64_t page, int64_t i) {
  if (p.mode == Page::Mode::Uniform) ToDense(p, page);
  if (p.mode == Page::Mode::Sparse) {
    auto it = FindEntry(p.entries, i);
    if (it != p.entries.end() && EntryIndex(*it) == i) {
      p.entries.erase(it);
      --p.count;
    }
  } else if (TestBit(p.present.get(), i)) {
    ClearBit(p.present.get(), i);
    --p.count;
  }
  return p.count > 0;
}

// Leaves out untouched when the offset has no patch. Document::Set depends on this: it presets the
// file's byte and lets Get replace it.
bool Overlay::Get(int64_t off, uint8_t& out) const {
  auto it = pages_.find(off / kPageSize);
  if (it == pages_.end()) return false;
  const Page& p = it->second;
  int64_t i = off % kPageSize;
  switch (p.mode) {
    case Page::Mode::Uniform:
      out = p.value;
      return true;
    case Page::Mode::Sparse: {
      auto e = FindEntry(p.entries, i);
      if (e == p.entries.end() || EntryIndex(*e) != i) return false;
      out = uint8_t(*e);
      return true;
    }
    case Page::Mode::Dense:
      if (!TestBit(p.present.get(), i)) return false;
      out = p.bytes[i];
      return true;
  }
  return false;
}

// An estimate of one page's memory, zero if the page is absent. The fixed 48 bytes stand for the
// map node around it.
size_t Overlay::PageHeap(int64_t page) const {
  auto it = pages_.find(page);
  if (it == pages_.end()) return 0;
  const Page& p = it->second;
  size_t n = sizeof(Page) + 48;  // map node
  if (p.mode == Page::Mode::Dense) n += kPageSize + kWords * sizeof(uint64_t);
  return n + p.entries.capacity() * sizeof(uint32_t);
}

template <class F>
void Overlay::Touch(int64_t page, F&& f) {
  // The page is looked up by number before and after the change, because the callback may create
  // it or erase it.
  const size_t before = PageHeap(page);
  f();
  heap_ = heap_ - before + PageHeap(page);
}

void Overlay::Put(int64_t off, uint8_t b) {
  int64_t page = off / kPageSize;
  Touch(page, [&] { PutIn(pages_[page], page, off % kPageSize, b); });
}

void Overlay::Erase(int64_t off) {
  int64_t page = off / kPageSize;
  auto it = pages_.find(page);
  if (it == pages_.end()) return;
  Touch(page, [&] {
    if (!EraseIn(it->second, page, off % kPageSize)) {
      pages_.erase(it);
    } else {
      MaybeSparse(it->second);
    }
  });
}

// Overwrites only the patched positions, so out must already hold the file's bytes for the range
// beginning at start.
void Overlay::Apply(int64_t start, std::span<uint8_t> out) const {
  if (pages_.empty() || out.empty()) return;
  int64_t end = start + int64_t(out.size());
  for (auto it = pages_.lower_bound(start / kPageSize); it != pages_.end(); ++it) {
    int64_t base = it->first * kPageSize;
    if (base >= end) break;
    const Page& p = it->second;
    int64_t lo = std::max(start, base) - base;
    int64_t hi = std::min(end, base + kPageSize) - base;
    uint8_t* dst = out.data() + (base - start);  // dst[i] is offset base + i
    switch (p.mode) {
      case Page::Mode::Uniform:
        std::memset(dst + lo, p.value, size_t(hi - lo));
        break;
      case Page::Mode::Sparse:
        for (auto e = FindEntry(p.entries, lo); e != p.entries.end() && EntryIndex(*e) < hi; ++e)
          dst[EntryIndex(*e)] = uint8_t(*e);
        break;
      case Page::Mode::Dense:
        // The presence bitmap a word at a time, skipping empty words.
        for (int64_t i = lo; i < hi;) {
          uint64_t word = p.present[i >> 6] >> (i & 63);
          if (word == 0) {
            // Jumps to the next word boundary. With i = 70 the rest of word 1 is empty, so i
            // becomes (70 | 63) + 1 = 128.
            i = (i | 63) + 1;
            continue;
          }
          i += __builtin_ctzll(word);
          // The set bit found may lie in the same word but past the requested range.
          if (i >= hi) break;
          dst[i] = p.bytes[i];
          ++i;
        }
        break;
    }
  }
}

// Cuts the range at page boundaries and accounts for each page separately. The file span must hold
// the original bytes, without patches, as they decide what needs storing.
void Overlay::WritePages(int64_t start, std::span<const uint8_t> file, const uint8_t* values, uint8_t value) {
  int64_t end = start + int64_t(file.size());
  int64_t o = start;
  while (o < end) {
    int64_t page = o / kPageSize;
    int64_t base = page * kPageSize;
    int64_t hi = std::min(end, base + kPageSize);
    Touch(page, [&] { WritePage(page, o, hi, file.data() + (o - start), values ? values + (o - start) : nullptr, value); });
    o = hi;
  }
}

// Both pointers are already moved to offset o, so index 0 is the first byte written in this page
// and not the page's own start.
void Overlay::WritePage(int64_t page, int64_t o, int64_t hi, const uint8_t* f, const uint8_t* v, uint8_t value) {
  const int64_t base = page * kPageSize;
  const int64_t n = hi - o;
  auto byte_at = [&](int64_t i) { return v ? v[i] : value; };
  // A page wholly covered by one value that differs from every file byte
  // is kept as that value alone.
  if (o == base && n == PageLen(page)) {
    uint8_t u = byte_at(0);
    bool one = true;
    for (int64_t i = 0; i < n && one; ++i) one = byte_at(i) == u && f[i] != u;
    if (one) {
      SetWholePage(page, u);
      return;
    }
  }
  int64_t puts = 0;
  for (int64_t i = 0; i < n; ++i) puts += byte_at(i) != f[i];
  auto it = pages_.find(page);
  // Writing the file's own bytes to an untouched page must not leave an empty page behind.
  if (it == pages_.end() && puts == 0) return;
  Page& p = it != pages_.end() ? it->second : pages_[page];
  // The sum counts replaced bytes twice, so it is an upper bound. Going dense early spares the
  // loop from shifting sorted entries on each insertion.
  if (p.count + uint64_t(puts) > kSparseMax) ToDense(p, page);
  for (int64_t i = 0; i < n; ++i) {
    int64_t k = o - base + i;
    uint8_t b = byte_at(i);
    // A byte equal to the file's is removed, not stored. This keeps the overlay an exact
    // difference, which the dirty flag and patch counts rest on.
    if (b == f[i]) {
      EraseIn(p, page, k);
    } else {
      PutIn(p, page, k, b);
    }
  }
  // Checked only after the loop, since a page emptied halfway may be filled again by later bytes.
  if (p.count == 0) {
    pages_.erase(page);
  } else {
    MaybeSparse(p);
  }
}

void Overlay::FillRange(int64_t start, std::span<const uint8_t> file, uint8_t value) {
  WritePages(start, file, nullptr, value);
}

// The values must be as long as the file span, because only the latter's length is used.
void Overlay::WriteRange(int64_t start, std::span<const uint8_t> file, std::span<const uint8_t> values) {
  WritePages(start, file, values.data(), 0);
}

template <class F>
void Overlay::ForEach(F&& f) const {
  for (const auto& [page, p] : pages_) {
    int64_t base = page * kPageSize;
    int64_t n = PageLen(page);
    // Every form is walked by rising index and the pages by rising number, so offsets come out in
    // order. Patches and PatchRuns need that order.
    switch (p.mode) {
      case Page::Mode::Uniform:
        for (int64_t i = 0; i < n; ++i) f(base + i, p.value);
        break;
      case Page::Mode::Sparse:
        for (uint32_t e : p.entries) f(base + EntryIndex(e), uint8_t(e));
        break;
      case Page::Mode::Dense:
        for (int64_t i = 0; i < n; ++i)
          if (TestBit(p.present.get(), i)) f(base + i, p.bytes[i]);
        break;
    }
  }
}

size_t Overlay::HeapBytes() const { return heap_; }

int64_t Overlay::Count() const {
  int64_t n = 0;
  for (const auto& [page, p] : pages_) n += p.count;
  return n;
}

}  // namespace detail

// ---- Document -------------------------------------------------------------------

Document::Document(std::string path, std::string name, int64_t size)
    : name_(std::move(name)), path_(std::move(path)), size_(size), patch_(size) {}

// Records the path and the size found now; no contents are read and no descriptor is kept. Later
// reads open the path again but go on using this size.
Result<std::shared_ptr<Document>> Document::Open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("document path is a directory");
  return std::shared_ptr<Document>(new Document(path, BaseName(path), int64_t(st.st_size)));
}

// Reads the file's own bytes, without patches, and takes no lock itself. Its callers hold mu_
// already.
Status Document::ReadInto(int64_t start, std::span<uint8_t> out) const {
  const int64_t length = int64_t(out.size());
  if (!RangeWithin(start, length, size_)) return Fail("range invalid");
  if (length == 0) return Ok();
  // Non-blocking, so a file replaced by a FIFO (or a device) cannot stop
  // the open; only a regular file gives the bytes the size was taken from.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path_ + ": the file is no longer a regular file");
  }
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, size_t(length - done), off_t(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path_, err));
    }
    if (n == 0) break;
    done += n;
  }
  ::close(fd);
  // The file shrank since it was opened: what it no longer holds reads as 0.
  if (done < length) std::memset(out.data() + done, 0, size_t(length - done));
  return Ok();
}

Result<Bytes> Document::ReadFile(int64_t start, int64_t length) const {
  if (!RangeWithin(start, length, size_)) return Fail("range invalid");
  Bytes buf;
  // The length can be large, so running out of memory is reported as an error and not thrown.
  try {
    buf.resize(size_t(length));
  } catch (const std::bad_alloc&) {
    return Failf("cannot allocate %d bytes to read %s", length, path_);
  }
  if (auto st = ReadInto(start, buf); !st) return Fail(std::move(st.error()));
  return buf;
}

std::string Document::Name() const {
  std::shared_lock lock(mu_);
  return name_;
}

int64_t Document::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

Result<uint8_t> Document::At(int64_t offset) const {
  std::shared_lock lock(mu_);
  if (offset < 0 || offset >= size_) return Fail("offset out of range");
  uint8_t b;
  // A patched byte is answered from memory, without opening the file.
  if (patch_.Get(offset, b)) return b;
  auto f = ReadFile(offset, 1);
  if (!f) return Fail(std::move(f.error()));
  return (*f)[0];
}

Result<Bytes> Document::Range(int64_t start, int64_t length) const {
  std::shared_lock lock(mu_);
  if (start < 0 || start > size_) return Fail("range start out of bounds");
  if (length < 0) return Fail("negative range");
  // Reads are clipped at the end, unlike edits, which are refused: in a document of 100 bytes, 50
  // from offset 90 gives 10.
  length = std::min(length, size_ - start);
  if (length == 0) return Bytes{};
  auto buf = ReadFile(start, length);
  if (!buf) return buf;
  patch_.Apply(start, *buf);
  return buf;
}

bool Document::IsDirty() const {
  std::shared_lock lock(mu_);
  // Setting a byte back to the file's value makes the document clean again, even though the
  // history still holds both edits.
  return !patch_.Empty();
}

namespace {
// What one edit may add at most: the history keeps the old bytes (and, for
// XOR and copy, the new ones); the overlay a dense page per touched page.
constexpr size_t kSetWorst = 4096 + 1024;
// For 1,000,000 bytes with new bytes kept this gives 3,000,000 + 250,000 + 65,536 = 3,315,536. The
// quarter leaves room for the presence bitmaps, which take an eighth.
size_t RangeWorst(int64_t length, bool keepsNew) {
  auto n = static_cast<size_t>(length);
  return n * (keepsNew ? 3 : 2) + n / 4 + 65536;
}
}  // namespace

namespace {
// A copy of an edit's buffer, or a clear refusal when memory runs out.
Result<Bytes> CopyFor(const Bytes& b, std::string_view word) {
  try {
    return b;
  } catch (const std::bad_alloc&) {
    return Failf("cannot allocate %d bytes for %s", b.size(), word);
  }
}
}  // namespace

// Returns the byte visible before the edit, which may itself be a patch. The file's byte is read
// as well, to decide between storing a patch and removing one.
Result<uint8_t> Document::Set(int64_t offset, uint8_t value) {
  std::unique_lock lock(mu_);
  if (offset < 0 || offset >= size_) return Fail("offset out of range");
  if (auto st = Reserve(kSetWorst, "set"); !st) return Fail(std::move(st.error()));
  auto f = ReadFile(offset, 1);
  if (!f) return Fail(std::move(f.error()));
  uint8_t file_b = (*f)[0];
  uint8_t prev = file_b;
  patch_.Get(offset, prev);
  if (value == file_b) {
    patch_.Erase(offset);
  } else {
    patch_.Put(offset, value);
  }
  history_.Push(offset, prev, value, detail::Kind::Set);
  redo_.Clear();
  // A worst-case charge is added instead of measuring again for each byte; Reserve measures when
  // the sum reaches the limit.
  charged_ += kSetWorst;
  return prev;
}

Status Document::SetBytes(int64_t offset, std::span<const uint8_t> values) {
  if (values.empty()) return Ok();
  std::unique_lock lock(mu_);
  const auto length = int64_t(values.size());
  if (offset < 0 || offset >= size_ || length > size_ - offset) return Fail("offset out of range");
  if (length > kMaxEditLength) return Fail("set range exceeds 256 MiB limit");
  if (auto st = Reserve(RangeWorst(length, true), "set"); !st) return st;
  auto file = ReadFile(offset, length);
  if (!file) return Fail(std::move(file.error()));
  auto prev_copy = CopyFor(*file, "set");
  if (!prev_copy) return Fail(std::move(prev_copy.error()));
  // Two buffers are needed: prev becomes the visible bytes for the history, while file stays as
  // read for WriteRange to compare with.
  Bytes prev = std::move(*prev_copy);
  patch_.Apply(offset, prev);
  history_.PushRange(offset, prev, values.data(), 0, detail::Kind::Set);
  patch_.WriteRange(offset, *file, values);
  redo_.Clear();
  charged_ = MemoryUsageLocked();
  return Ok();
}

Status Document::CheckEdit(int64_t start, int64_t length, std::string_view word) const {
  if (!RangeWithin(start, length, size_)) return Failf("%s range invalid", word);
  if (length > kMaxEditLength) return Failf("%s range exceeds 256 MiB limit", word);
  return Ok();
}


// Tests whether an edit fits, but charges nothing; the caller updates charged_ afterwards. The
// running charge may be too high, so it is replaced by the measured use before an edit is refused.
Status Document::Reserve(size_t worst, std::string_view word) {
  if (charged_ + worst > kMaxEditMemory) charged_ = MemoryUsageLocked();
  if (charged_ + worst > kMaxEditMemory)
    return Failf("%s would take edit memory past %d MiB", word, kMaxEditMemory >> 20);
  return Ok();
}

Status Document::Fill(int64_t start, int64_t length, uint8_t value) {
  std::unique_lock lock(mu_);
  if (auto st = CheckEdit(start, length, "fill"); !st) return st;
  if (auto st = Reserve(RangeWorst(length, false), "fill"); !st) return st;
  auto file = ReadFile(start, length);
  if (!file) return Fail(std::move(file.error()));
  auto prev_copy = CopyFor(*file, "fill");
  if (!prev_copy) return Fail(std::move(prev_copy.error()));
  Bytes prev = std::move(*prev_copy);
  patch_.Apply(start, prev);
  history_.PushRange(start, prev, nullptr, value, detail::Kind::Fill);
  patch_.FillRange(start, *file, value);
  redo_.Clear();
  charged_ = MemoryUsageLocked();
  return Ok();
}

// The key starts at the first byte of the range, not at offset 0 of the document. With a
// three-byte key, the fifth byte of the range uses key[1]. The operation works on the visible
// bytes, so applying it twice restores them.
Status Document::XOR(int64_t start, int64_t length, std::span<const uint8_t> key) {
  if (key.empty()) return Fail("empty key");
  std::unique_lock lock(mu_);
  if (auto st = CheckEdit(start, length, "xor"); !st) return st;
  if (auto st = Reserve(RangeWorst(length, true), "xor"); !st) return st;
  auto file = ReadFile(start, length);
  if (!file) return Fail(std::move(file.error()));
  auto next_copy = CopyFor(*file, "xor");
  if (!next_copy) return Fail(std::move(next_copy.error()));
  Bytes next = std::move(*next_copy);
  patch_.Apply(start, next);
  auto prev_copy = CopyFor(next, "xor");
  if (!prev_copy) return Fail(std::move(prev_copy.error()));
  Bytes prev = std::move(*prev_copy);
  for (size_t i = 0, k = 0; i < next.size(); ++i) {
    next[i] ^= key[k];
    if (++k == key.size()) k = 0;
  }
  history_.PushRange(start, prev, next.data(), 0, detail::Kind::Xor);
  patch_.WriteRange(start, *file, next);
  redo_.Clear();
  charged_ = MemoryUsageLocked();
  return Ok();
}

Status Document::Copy(int64_t src, int64_t length, int64_t dst) {
  std::unique_lock lock(mu_);
  if (auto st = CheckEdit(src, length, "copy source"); !st) return st;
  if (auto st = CheckEdit(dst, length, "copy destination"); !st) return st;
  if (auto st = Reserve(RangeWorst(length, true), "copy"); !st) return st;
  // The source is captured in full before anything is written, so overlapping ranges copy
  // correctly: bytes 0 to 3 copied to offset 2 arrive as they were before the edit.
  auto buf = ReadFile(src, length);
  if (!buf) return Fail(std::move(buf.error()));
  patch_.Apply(src, *buf);
  auto file = ReadFile(dst, length);
  if (!file) return Fail(std::move(file.error()));
  auto prev_copy = CopyFor(*file, "copy");
  if (!prev_copy) return Fail(std::move(prev_copy.error()));
  Bytes prev = std::move(*prev_copy);
  patch_.Apply(dst, prev);
  history_.PushRange(dst, prev, buf->data(), 0, detail::Kind::Copy);
  patch_.WriteRange(dst, *file, *buf);
  redo_.Clear();
  charged_ = MemoryUsageLocked();
  return Ok();
}

// Moves one record between the stacks and applies its old or new byte. The record keeps its old
// and new bytes in the same roles on both stacks; only the flag picks the side. A fill of 100
// bytes thus takes 100 calls to undo. The caller holds the exclusive lock.
bool Document::MoveTop(detail::OpStack& from, detail::OpStack& to, bool undo) {
  if (from.Empty()) return false;
  int64_t off;
  uint8_t old_b, new_b;
  detail::Kind kind;
  from.Top(off, old_b, new_b, kind);
  auto f = ReadFile(off, 1);
  if (!f) return false;  // the record stays: a later try may read the file again
  uint8_t want = undo ? old_b : new_b;
  if (want == (*f)[0]) {
    patch_.Erase(off);
  } else {
    patch_.Put(off, want);
  }
  from.Pop();
  to.Push(off, old_b, new_b, kind);
  charged_ += kSetWorst;
  return true;
}

bool Document::Undo() {
  std::unique_lock lock(mu_);
  return MoveTop(history_, redo_, true);
}

bool Document::Redo() {
  std::unique_lock lock(mu_);
  return MoveTop(redo_, history_, false);
}

// Drops the history together with the patches, so a revert cannot itself be undone.
void Document::Revert() {
  std::unique_lock lock(mu_);
  patch_.Clear();
  history_.Clear();
  redo_.Clear();
  charged_ = MemoryUsageLocked();
}

std::map<int64_t, uint8_t> Document::Patches() const {
  std::shared_lock lock(mu_);
  std::map<int64_t, uint8_t> out;
  patch_.ForEach([&](int64_t off, uint8_t b) { out.emplace_hint(out.end(), off, b); });
  return out;
}

std::vector<std::pair<int64_t, uint8_t>> Document::PatchList() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<int64_t, uint8_t>> out;
  out.reserve(size_t(patch_.Count()));
  patch_.ForEach([&](int64_t off, uint8_t b) { out.emplace_back(off, b); });
  return out;
}

std::vector<std::pair<int64_t, int64_t>> Document::PatchRuns() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<int64_t, int64_t>> out;
  patch_.ForEach([&](int64_t off, uint8_t) {
    // Each pair is a half-open range. Patches at 5, 6, 7 and 9 give (5, 8) and (9, 10).
    if (!out.empty() && out.back().second == off) {
      ++out.back().second;
    } else {
      out.emplace_back(off, off + 1);
    }
  });
  return out;
}

bool Document::PatchByte(int64_t offset, uint8_t& out) const {
  std::shared_lock lock(mu_);
  return patch_.Get(offset, out);
}

int64_t Document::PatchCount() const {
  std::shared_lock lock(mu_);
  return patch_.Count();
}

int64_t Document::HistoryLen() const {
  std::shared_lock lock(mu_);
  return history_.Len();
}

int64_t Document::RedoLen() const {
  std::shared_lock lock(mu_);
  return redo_.Len();
}

namespace {
std::optional<EditOp> TopOf(const detail::OpStack& s) {
  if (s.Empty()) return std::nullopt;
  EditOp op;
  detail::Kind k;
  s.Top(op.Offset, op.Old, op.New, k);
  op.Kind = KindName(k);
  return op;
}
}  // namespace

std::optional<EditOp> Document::LastEdit() const {
  std::shared_lock lock(mu_);
  return TopOf(history_);
}

std::optional<EditOp> Document::NextRedo() const {
  std::shared_lock lock(mu_);
  return TopOf(redo_);
}

// A negative length means up to the end, a negative start counts as 0, and a length reaching past
// the end is clipped. A start at or beyond the end succeeds without calling fn.
Status Document::ForEachChunk(int64_t start, int64_t length, const ChunkFunc& fn) const {
  int64_t size = Size();
  int64_t pos = start < 0 ? 0 : start;
  int64_t end = size;
  // Comparing with size - pos avoids adding a huge length to pos, which could overflow.
  if (length >= 0 && pos <= size && length <= size - pos) end = pos + length;
  if (pos >= end) return Ok();
  // One buffer serves every chunk: each chunk is read as Range would read
  // it, under its own read lock, but without a fresh zeroed allocation.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(std::min(kChunkSize, end - pos))]);
  if (!buf) return Fail("cannot allocate a chunk buffer");
  while (pos < end) {
    int64_t chunk_end = end - pos > kChunkSize ? pos + kChunkSize : end;
    std::span<uint8_t> chunk(buf.get(), size_t(chunk_end - pos));
    {
      std::shared_lock lock(mu_);
      if (auto st = ReadInto(pos, chunk); !st) return st;
      patch_.Apply(pos, chunk);
    }
    // The lock is released before the callback, so edits may happen between chunks and the chunks
    // need not form one snapshot. The span is valid only during the call, as the next chunk reuses
    // the buffer.
    if (auto st = fn(pos, chunk); !st) return st;
    pos = chunk_end;
  }
  return Ok();
}

size_t Document::MemoryUsage() const {
  std::shared_lock lock(mu_);
  return MemoryUsageLocked();
}

// For callers that already hold mu_: locking it again on the same thread is not allowed for a
// shared mutex.
size_t Document::MemoryUsageLocked() const { return patch_.HeapBytes() + history_.HeapBytes() + redo_.HeapBytes(); }

}  // namespace tq::keelmaw::document
