// Summaries of a document: positional diff, windowed entropy, the checksums
// and digests in one pass, plausible timestamps, and the overview.
#include <openssl/evp.h>
#include <zlib.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.hpp"
#include "core/time.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

using namespace detail;

// ---- diff -----------------------------------------------------------------

void to_json(Json& j, const DiffRegion& r) { j = Json{{"offset", r.Offset}, {"length", r.Length}, {"kind", r.Kind}}; }
void to_json(Json& j, const DiffBlock& b) {
  j = Json{{"offset", b.Offset},       {"length", b.Length},       {"changedBytes", b.ChangedBytes},
           {"editBytes", b.EditBytes}, {"addBytes", b.AddBytes},   {"removeBytes", b.RemoveBytes},
           {"similarity", b.Similarity}};
}
// regionCount and blockCount are full totals and can exceed the lengths of the two lists once
// truncated is set.
void to_json(Json& j, const DiffResult& r) {
  j = Json{{"regions", r.Regions},     {"regionCount", r.RegionCount}, {"blocks", r.Blocks},
           {"blockCount", r.BlockCount}, {"blockSize", kDiffBlockSize}, {"editBytes", r.EditBytes},
           {"addBytes", r.AddBytes},   {"removeBytes", r.RemoveBytes},   {"aSize", r.ASize},
           {"bSize", r.BSize},         {"truncated", r.Truncated}};
}

namespace {

// The values index kKindNames, so both must keep the same order. kNone means that no region is
// open and is never reported.
enum DiffKind { kNone = 0, kEdit, kRemove, kAdd };
const char* const kKindNames[] = {"", "edit", "remove", "add"};

// What closed regions become: the kept lists (at most kMaxDiffRegions
// regions and kMaxDiffBlocks blocks), the sums per kind and the counts, all
// built as the regions close, so the lists never grow past their bounds.
struct DiffSink {
  DiffResult& res;
  // The compared range and the origin of the block grid. DiffContext fills the struct by position,
  // so the order of these members matters.
  int64_t start = 0, end = 0, grid0 = 0;
  void Region(int64_t off, int64_t len, int kind) {
    // Counts and byte sums go on after the lists are full; only the stored entries are capped.
    ++res.RegionCount;
    if (res.Regions.size() < size_t(kMaxDiffRegions)) res.Regions.push_back({off, len, kKindNames[kind]});
    else res.Truncated = true;
    if (kind == kEdit) res.EditBytes += len;
    else if (kind == kAdd) res.AddBytes += len;
    else res.RemoveBytes += len;
    // Regions come in offset order, so the block a region ends in is the
    // last one touched; only that one may still grow.
    int64_t pos = off, rend = off + len;
    // Splits the region over the blocks it touches. Were the block size 256, a region at 250 of
    // length 10 would add 6 bytes to the block at 0 and 4 to the one at 256.
    while (pos < rend) {
      int64_t bi = (pos - grid0) / kDiffBlockSize;
      int64_t bstart = grid0 + bi * kDiffBlockSize;
      // The first and last blocks are clipped to the compared range, so their similarity is
      // measured against the bytes that were really compared.
      int64_t cs = std::max(bstart, start), ce = std::min(bstart + kDiffBlockSize, end);
      // A different offset means the region has moved on to a new block, so the pending one is
      // final and can be written out.
      if (!have || last.Offset != cs) {
        Flush();
        last = {cs, ce - cs, 0, 0, 0, 0, 0};
        have = true;
      }
      int64_t o = std::min(rend, ce) - pos;
      last.ChangedBytes += o;
      if (kind == kEdit) last.EditBytes += o;
      else if (kind == kAdd) last.AddBytes += o;
      else last.RemoveBytes += o;
      pos += o;
    }
  }
  // Writes out the pending block, if there is one. It must run once more after the last region.
  // Blocks without changes never become pending and so are not listed.
  void Flush() {
    if (!have) return;
    have = false;
    ++res.BlockCount;
    // With 64 changed bytes in a block of 256 the similarity is 0.75. The length is never zero, as
    // a block is opened only for a position inside the range.
    last.Similarity = 1.0 - double(last.ChangedBytes) / double(last.Length);
    if (res.Blocks.size() < size_t(kMaxDiffBlocks)) res.Blocks.push_back(last);
    else res.Truncated = true;
  }
  // Meaningful only while have is true.
  DiffBlock last;
  bool have = false;
};

// Regions being built position by position; runs continue across steps.
struct RegionBuilder {
  DiffSink& out;
  int kind = kNone;
  int64_t start = 0;
  // Adds a run at pos. Runs must come in rising order of position; one that differs in kind or
  // leaves a gap closes the open region first.
  void Run(int64_t pos, int64_t len, int k) {
    if (len <= 0) return;
    // A difference that crosses a step boundary arrives as two touching runs of one kind and is
    // joined here into one region.
    if (k == kind && k != kNone && cur_end == pos) {
      cur_end = pos + len;
      return;
    }
    Close();
    if (k != kNone) {
      kind = k;
      start = pos;
      cur_end = pos + len;
    }
  }
  void Close() {
    if (kind != kNone) out.Region(start, cur_end - start, kind);
    // The reset makes a second Close do nothing, so callers can close without checking.
    kind = kNone;
  }
  // One past the last position of the open region.
  int64_t cur_end = 0;
};

// Length of the common prefix of a and b.
size_t CommonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t x, y;
    // Compares eight bytes at a time; memcpy allows any alignment. When a word differs, the byte
    // loop below finds the exact place within it.
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

Result<DiffResult> DiffContext(Signal sig, const Document& a, const Document& b, int64_t start, int64_t length) {
  DiffResult res;
  res.ASize = a.Size();
  res.BSize = b.Size();
  int64_t larger = std::max(res.ASize, res.BSize);
  int64_t end = larger;
  if (length >= 0) {
    int64_t e;
    // If start plus length overflows, end keeps its value at the end of the larger document.
    if (!__builtin_add_overflow(start, length, &e)) end = std::min(larger, e);
  }
  // Rounds start down to a multiple of the block size, for negative values too: with blocks of
  // 256, 300 gives 256 and -1 gives -256. Blocks thus keep the same offsets wherever the range
  // begins.
  int64_t grid0 = start >= 0 ? start / kDiffBlockSize * kDiffBlockSize : -((-start + kDiffBlockSize - 1) / kDiffBlockSize) * kDiffBlockSize;
  DiffSink sink{res, start, end, grid0};
  RegionBuilder rb{sink};
  for (int64_t s = start; s < end;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    // Comparing the remaining distance avoids an overflow that s + kStepSize could cause near the
    // top of the range.
    int64_t se = end - s > kStepSize ? s + kStepSize : end;
    Bytes ab, bb;
    if (s < res.ASize) {
      auto r = a.Range(s, std::min(se, res.ASize) - s);
      if (!r) return Fail(r.error());
      ab = std::move(*r);
    } else if (s < 0) {
      return Fail("range start out of bounds");
    }
    if (s < res.BSize) {
      auto r = b.Range(s, std::min(se, res.BSize) - s);
      if (!r) return Fail(r.error());
      bb = std::move(*r);
    }
    int64_t n = se - s;
    int64_t na = int64_t(ab.size()), nb = int64_t(bb.size());
    int64_t both = std::min(na, nb);
    int64_t i = 0;
    int64_t since = 0;
    while (i < both) {
      // The signal is looked at after every 4096 or more compared bytes, because a test per run
      // would be costly where short runs alternate.
      if (since >= 4096) {
        since = 0;
        if (auto st = CheckSignal(sig); !st) return Fail(st.error());
      }
      size_t eq = CommonPrefix(ab.data() + i, bb.data() + i, size_t(both - i));
      if (eq > 0) {
        // Equal bytes end the open region, so two edits with a single equal byte between them stay
        // separate.
        rb.Close();
        i += int64_t(eq);
        since += int64_t(eq);
        continue;
      }
      int64_t j = i;
      while (j < both && ab[size_t(j)] != bb[size_t(j)]) ++j;
      rb.Run(s + i, j - i, kEdit);
      since += j - i;
      i = j;
    }
    // Past the shorter document's end within the step.
    if (na > nb) rb.Run(s + nb, na - nb, kRemove);
    // Bytes that only b has count as added, those that only a has as removed. When a step begins
    // past the end of a, na is 0 and the whole step is an addition.
    if (nb > na) rb.Run(s + na, nb - na, kAdd);
    int64_t covered = std::max(na, nb);
    if (covered < n) rb.Close();  // neither document has these positions
    s = se;
  }
  // Close hands the last region to the sink and Flush then writes the last block. In the reverse
  // order that block would be left pending.
  rb.Close();
  sink.Flush();
  return res;
}

Result<DiffResult> Diff(const Document& a, const Document& b, int64_t start, int64_t length) {
  return DiffContext(Signal{}, a, b, start, length);
}

// ---- entropy --------------------------------------------------------------

void to_json(Json& j, const EntropyResult& r) {
  j = Json{{"windowSize", r.WindowSize}, {"step", r.Step}, {"samples", r.Samples}, {"offsets", r.Offsets},
           {"mean", r.Mean},             {"min", r.Min},   {"max", r.Max},         {"highCount", r.HighCount},
           {"truncated", r.Truncated}};
}

namespace {

// Gives bits per byte, from 0 for a single value to 8 for an even spread; two values of equal
// share give 1.
double EntropyOfCounts(const uint64_t* counts, uint64_t n) {
  if (n == 0) return 0;
  double h = 0;
  double dn = double(n);
  for (int v = 0; v < 256; ++v) {
    // Zero counts are skipped because 0 times log2(0) is not a number.
    if (counts[v] == 0) continue;
    double p = double(counts[v]) / dn;
    h -= p * std::log2(p);
  }
  return h;
}

// Overwrites out and does not add to it, so callers that sum several pieces use a separate table
// for each.
void Count(std::span<const uint8_t> bytes, uint64_t* out) {
  uint32_t c[4][256] = {};
  size_t i = 0, n = bytes.size();
  const uint8_t* d = bytes.data();
  // Four tables break the dependency between equal neighbouring bytes.
  while (n - i >= 4 && n - i < (size_t(1) << 32)) {
    ++c[0][d[i]];
    ++c[1][d[i + 1]];
    ++c[2][d[i + 2]];
    ++c[3][d[i + 3]];
    i += 4;
    // Leaves the fast loop after 1 GiB, so the 32-bit counters cannot overflow. The remaining
    // bytes are counted one by one into the 64-bit table.
    if ((i & ((size_t(1) << 30) - 1)) == 0) break;
  }
  for (int v = 0; v < 256; ++v) out[v] = uint64_t(c[0][v]) + c[1][v] + c[2][v] + c[3][v];
  for (; i < n; ++i) ++out[d[i]];
}

}  // namespace

double ShannonEntropy(std::span<const uint8_t> bytes) {
  uint64_t counts[256] = {};
  // Pieces of 1 GiB keep each call of Count within its fast loop.
  for (size_t off = 0; off < bytes.size(); off += size_t(1) << 30) {
    uint64_t part[256] = {};
    Count(bytes.subspan(off, std::min(bytes.size() - off, size_t(1) << 30)), part);
    for (int v = 0; v < 256; ++v) counts[v] += part[v];
  }
  return EntropyOfCounts(counts, bytes.size());
}

Result<EntropyResult> EntropyContext(Signal sig, const Document& doc, int64_t start, int64_t length, int64_t window,
                                     int64_t step) {
  if (length < 0) length = doc.Size() - start;
  if (window <= 0) window = 4096;
  // Without a step the windows lie side by side and do not overlap.
  if (step <= 0) step = window;
  EntropyResult res;
  res.WindowSize = window;
  res.Step = step;
  if (length <= 0) return res;
  // A range shorter than the window becomes one window of its own length, and the result reports
  // that size. The step stays as it was: 100 bytes with the defaults give window 100, step 4096
  // and one sample.
  if (length < window) res.WindowSize = window = length;
  int64_t end = RangeEnd(doc, start, length);
  // Windows are served from a block of at least 1 MiB and twice the
  // window, read again whenever the next window is not inside it. Inside a
  // block, overlapping windows slide: the bytes that leave and the bytes
  // that enter change the counts, so small steps cost no more than the
  // bytes walked.
  const int64_t block = std::max<int64_t>(kStepSize, 2 * std::min<int64_t>(window, kStepSize));
  // Counts of the bytes from slide_start up to slide_end, valid only while sliding is true.
  uint64_t slide[256] = {};
  int64_t slide_start = 0, slide_end = 0;
  bool sliding = false;
  int64_t big_work = 0;
  // c * log2(c) for every count a window can hold: H = log2(n) - sum/n.
  std::vector<double> clogc;
  if (window <= kStepSize) {
    // One value can fill the window, so the table runs up to window itself. Entry 0 stays 0, which
    // is the right term for a value that does not occur.
    clogc.resize(size_t(window) + 1);
    for (size_t c = 1; c < clogc.size(); ++c) clogc[c] = double(c) * std::log2(double(c));
  }
  Bytes buf;
  int64_t buf_start = 0;
  bool have = false;
  double sum = 0;
  for (int64_t pos = start; pos < end;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    // Tested before the next window is measured, so Truncated is set only when a window was still
    // due.
    if (int64_t(res.Samples.size()) >= kMaxEntropySamples) {
      res.Truncated = true;
      break;
    }
    int64_t wlen = std::min(window, end - pos);
    double h;
    if (window > kStepSize) {
      // A large window is counted in steps so that only one step is held.
      uint64_t counts[256] = {};
      uint64_t n = 0;
      // Limits the bytes read when large windows overlap heavily. The test comes before the
      // addition, so the first window is always measured and the last may pass the limit.
      if (big_work > kMaxEntropyWork) {
        res.Truncated = true;
        break;
      }
      big_work += wlen;
      for (int64_t q = pos; q < pos + wlen;) {
        auto r = doc.Range(q, std::min(kStepSize, pos + wlen - q));
        if (!r) return Fail(r.error());
        uint64_t part[256] = {};
        Count(*r, part);
        for (int v = 0; v < 256; ++v) counts[v] += part[v];
        n += r->size();
        if (int64_t(r->size()) < std::min(kStepSize, pos + wlen - q)) break;  // the document ended
        q += kStepSize;
        if (auto st = CheckSignal(sig); !st) return Fail(st.error());
      }
      h = EntropyOfCounts(counts, n);
    } else {
      // The window is served from the buffer if it lies wholly inside, or if the last read came
      // back short, in which case reading again would bring no more bytes.
      bool inside = have && pos >= buf_start &&
                    (pos + wlen <= buf_start + int64_t(buf.size()) ||
                     (int64_t(buf.size()) < std::min(block, end - buf_start) && pos <= buf_start + int64_t(buf.size())));
      if (!inside) {
        auto r = doc.Range(pos, std::min(block, end - pos));
        if (!r) return Fail(r.error());
        buf = std::move(*r);
        buf_start = pos;
        have = true;
        // Sliding takes the departing bytes from the buffer, and a new buffer no longer holds
        // them, so the counts must start afresh.
        sliding = false;
      }
      int64_t off = pos - buf_start;
      // The bytes really present for this window; fewer than wlen after a short read, and possibly
      // none.
      int64_t avail = std::max<int64_t>(0, std::min<int64_t>(wlen, int64_t(buf.size()) - off));
      const uint8_t* d = buf.data();
      const int64_t wend = pos + avail;
      // Sliding needs a window that moved forward, still touches the old one and does not end
      // before it. With window 4096 and step 16, the move from 0 to 16 removes bytes 0 to 15 and
      // adds 4096 to 4111.
      if (sliding && pos >= slide_start && pos <= slide_end && wend >= slide_end) {
        for (int64_t q = slide_start; q < pos; ++q) --slide[d[q - buf_start]];
        for (int64_t q = slide_end; q < wend; ++q) ++slide[d[q - buf_start]];
      } else {
        std::fill(std::begin(slide), std::end(slide), 0);
        Count(std::span<const uint8_t>(d + off, size_t(avail)), slide);
        sliding = true;
      }
      slide_start = pos;
      slide_end = wend;
      const uint64_t* counts = slide;
      h = 0;
      if (avail > 0) {
        double sum = 0;
        for (int v = 0; v < 256; ++v) sum += clogc[counts[v]];
        // Four bytes made of two values, twice each, give a sum of 4 and so 2 - 4/4 = 1 bit. Using
        // avail and not the window size keeps a short last window correct.
        h = std::log2(double(avail)) - sum / double(avail);
        if (h < 0) h = 0;  // rounding when a single value fills the window
      }
    }
    res.Samples.push_back(h);
    res.Offsets.push_back(pos);
    sum += h;
    // The maximum is 8 bits, so this counts windows close to random, as compressed or encrypted
    // data usually is.
    if (h >= 7.5) ++res.HighCount;
    int64_t next;
    // Ends the loop when the next position would overflow, where wrapping to a negative one would
    // keep it running.
    if (__builtin_add_overflow(pos, step, &next)) break;
    pos = next;
  }
  if (!res.Samples.empty()) {
    res.Mean = sum / double(res.Samples.size());
    res.Min = *std::min_element(res.Samples.begin(), res.Samples.end());
    res.Max = *std::max_element(res.Samples.begin(), res.Samples.end());
  }
  return res;
}

Result<EntropyResult> Entropy(const Document& doc, int64_t start, int64_t length, int64_t window, int64_t step) {
  return EntropyContext(Signal{}, doc, start, length, window, step);
}

// ---- hashes ---------------------------------------------------------------

void to_json(Json& j, const HashResult& r) {
  j = Json{{"length", r.Length}, {"crc32", r.CRC32}, {"md5", r.MD5}, {"sha1", r.SHA1}, {"sha256", r.SHA256}, {"sha512", r.SHA512}};
}

namespace {

// One digest or checksum fed in order.
class Hasher {
 public:
  // A null md selects CRC-32 instead of a digest. A failed setup is kept in ok_ and shows up only
  // when Final returns nullopt, so Update needs no result.
  explicit Hasher(const EVP_MD* md) : md_(md) {
    if (md_ != nullptr) {
      ctx_ = EVP_MD_CTX_new();
      ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1;
    } else {
      crc_ = crc32(0, Z_NULL, 0);
    }
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  // The context is owned by this object, and a copy would free it twice.
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(const uint8_t* p, size_t n) {
    if (md_ == nullptr) {
      while (n > 0) {
        // The length argument of zlib's crc32 is a uInt, so longer input is passed in pieces of at
        // most 1 GiB.
        uInt k = uInt(std::min<size_t>(n, 1u << 30));
        crc_ = crc32(crc_, p, k);
        p += k;
        n -= k;
      }
    } else if (ok_) {
      ok_ = EVP_DigestUpdate(ctx_, p, n) == 1;
    }
  }
  // Call it once, after the last Update, since it finishes the digest context. The checksum is
  // padded to eight hex digits.
  std::optional<std::string> Final() {
    if (md_ == nullptr) return Sprintf("%08x", uint32_t(crc_));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return std::nullopt;
    return HexEncode(std::span<const uint8_t>(out, n));
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_ = nullptr;
  bool ok_ = false;
  uLong crc_ = 0;
};

// Feeds batches of chunks to one thread per hasher, so the read is shared
// and the digests run side by side. Two batches alternate: the reader fills
// one while the hashers work on the other.
class ParallelFeed {
 public:
  static constexpr size_t kBatch = size_t(4) << 20;
  explicit ParallelFeed(std::vector<Hasher*> hs) : hashers_(std::move(hs)) {
    // A batch is free when its count equals the number of hashers. Both start that way, so the
    // first Publish does not wait.
    done_[0] = done_[1] = hashers_.size();  // both batches free
    for (auto& b : batch_) b.reserve(kBatch);
    // A thread that cannot start (no memory for its stack) leaves the feed
    // unusable; the threads already running are stopped and joined.
    try {
      // Threads start in the constructor body, when the mutex and the condition variables declared
      // below them already exist.
      for (size_t i = 0; i < hashers_.size(); ++i) {
        threads_.emplace_back([this, i] { Work(i); });
      }
    } catch (const std::exception&) {
      {
        std::lock_guard lk(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      for (auto& t : threads_) t.join();
      threads_.clear();
      // Makes the Finish call in the destructor do nothing, as the threads are already joined.
      // Callers must test ok() before they add data.
      finished_ = true;
      ok_ = false;
    }
  }
  ~ParallelFeed() { Finish(); }
  bool ok() const { return ok_; }

  // Copies the bytes, so the caller's span may be reused after the call. With empty batches, 6 MiB
  // leave one full batch of 4 MiB published and 2 MiB in the next.
  void Add(std::span<const uint8_t> c) {
    while (!c.empty()) {
      Bytes& b = batch_[fill_];
      size_t k = std::min(c.size(), kBatch - b.size());
      b.insert(b.end(), c.begin(), c.begin() + ptrdiff_t(k));
      c = c.subspan(k);
      if (b.size() == kBatch) Publish();
    }
  }
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (!batch_[fill_].empty()) Publish();
    {
      std::unique_lock lk(mu_);
      // Waits until both batches are digested before it asks the threads to stop. Only after the
      // joins below may the caller read the hashers' results.
      done_cv_.wait(lk, [&] { return done_[0] == hashers_.size() && done_[1] == hashers_.size(); });
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Publish() {
    std::unique_lock lk(mu_);
    size_t which = fill_;
    // The count is reset before the new generation is announced, both under the lock, so no hasher
    // can report a batch whose count still holds the old value.
    done_[which] = 0;
    ++gen_;
    cv_.notify_all();
    // Wait until the other batch is free before filling it.
    size_t other = 1 - which;
    // Keeps the reader at most one batch ahead. No hasher can fall two generations behind, so a
    // batch is not refilled while one still reads it.
    done_cv_.wait(lk, [&] { return done_[other] == hashers_.size(); });
    batch_[other].clear();
    fill_ = other;
  }
  void Work(size_t i) {
    uint64_t seen = 0;
    while (true) {
      size_t which;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || gen_ > seen; });
        // After a stop, batches already published are still worked through; the thread leaves only
        // when none is left.
        if (gen_ <= seen) return;
        ++seen;
        // The reader starts with batch 0 and alternates, so generation 1 is batch 0, generation 2
        // is batch 1 and generation 3 is batch 0 again.
        which = size_t((seen - 1) % 2);
      }
      // Read without the lock, which holds because the reader does not touch this batch until
      // every hasher has counted it as done.
      const Bytes& b = batch_[which];
      hashers_[i]->Update(b.data(), b.size());
      {
        std::lock_guard lk(mu_);
        ++done_[which];
      }
      done_cv_.notify_all();
    }
  }

  std::vector<Hasher*> hashers_;
  std::vector<std::thread> threads_;
  Bytes batch_[2];
  size_t fill_ = 0;
  size_t done_[2] = {0, 0};  // hashers done with each batch's latest contents
  // Number of batches published so far; each thread compares it with its own count to see whether
  // there is new work.
  uint64_t gen_ = 0;
  bool stop_ = false, finished_ = false, ok_ = true;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
};

}  // namespace

Result<HashResult> Hashes(const Document& doc, int64_t start, int64_t length) {
  // A negative start means 0 (as in ForEachChunk); one past the end is an
  // error, not an empty range.
  if (start > doc.Size()) return Fail("range start out of bounds");
  int64_t from = start < 0 ? 0 : start;
  if (length < 0) length = doc.Size() - from;
  Hasher crc(nullptr), md5(EVP_md5()), sha1(EVP_sha1()), sha256(EVP_sha256()), sha512(EVP_sha512());
  // The order must match outs further down, where results are assigned by index.
  std::vector<Hasher*> all = {&crc, &md5, &sha1, &sha256, &sha512};
  int64_t total = 0;
  Status st;
  // Used only to choose between threads and a plain loop; the length reported comes from the bytes
  // actually delivered.
  int64_t span = std::min(std::max<int64_t>(length, 0), std::max<int64_t>(doc.Size() - from, 0));
  // Declared after the hashers, so it is destroyed first and its threads are joined before the
  // objects they use go away.
  std::optional<ParallelFeed> feed;
  if (span >= int64_t(2 * ParallelFeed::kBatch)) {
    feed.emplace(all);
    // If the threads could not start, the plain loop below does the same work in this thread.
    if (!feed->ok()) feed.reset();
  }
  if (feed) {
    st = doc.ForEachChunk(start, std::max<int64_t>(length, 0), [&](int64_t, std::span<const uint8_t> c) -> Status {
      feed->Add(c);
      total += int64_t(c.size());
      return Ok();
    });
    // Runs even when the read failed, so the threads are finished before the status is looked at
    // and before Final is called.
    feed->Finish();
  } else {
    st = doc.ForEachChunk(start, std::max<int64_t>(length, 0), [&](int64_t, std::span<const uint8_t> c) -> Status {
      for (Hasher* h : all) h->Update(c.data(), c.size());
      total += int64_t(c.size());
      return Ok();
    });
  }
  if (!st) return Fail(st.error());
  HashResult r;
  r.Length = total;
  std::string* outs[5] = {&r.CRC32, &r.MD5, &r.SHA1, &r.SHA256, &r.SHA512};
  for (size_t i = 0; i < all.size(); ++i) {
    auto v = all[i]->Final();
    if (!v) return Fail("digest failed");
    *outs[i] = std::move(*v);
  }
  return r;
}

// ---- timestamps -----------------------------------------------------------

void to_json(Json& j, const TimestampHit& h) {
  j = Json{{"kind", h.Kind}, {"offset", h.Offset}, {"length", h.Length}, {"iso", h.ISO}, {"unix", h.Unix}};
}
void to_json(Json& j, const TimestampResult& r) {
  // Starting from an object makes a scan without hits give {} and not null.
  Json counts = Json::object();
  for (const auto& [k, n] : r.Counts) counts[k] = n;
  j = Json{{"hits", r.Hits}, {"counts", std::move(counts)}, {"truncated", r.Truncated}};
}

Result<TimestampResult> ScanTimestamps(const Document& doc, int64_t start, int64_t length, int max) {
  if (length < 0) length = doc.Size() - start;
  if (max <= 0) max = 20000;
  // The accepted range in Unix seconds, both ends included, applied to each kind after conversion.
  // A signed 32-bit value stops at 2147483647, below kHi, so 32-bit hits are bounded by their type
  // instead.
  constexpr int64_t kLo = 631152000, kHi = 2556057600;
  constexpr int64_t k1601 = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
  constexpr int64_t k1899 = 2209161600;   // seconds from 1899-12-30 to 1970-01-01
  TimestampResult res;
  int64_t end = RangeEnd(doc, start, length);
  auto hit = [&](const char* kind, int64_t off, int64_t width, int64_t unix) {
    res.Hits.push_back({kind, off, width, Time::FromUnix(unix).UTC().RFC3339(), unix});
    ++res.Counts[kind];
  };
  for (int64_t s = start; s < end && int(res.Hits.size()) < max;) {
    int64_t se = end - s > kStepSize ? s + kStepSize : end;
    // Up to 7 bytes beyond the step are read so that an 8-byte value starting near its end is
    // complete. The loop still stops at se, so no position is tested twice.
    auto buf = doc.Range(s, std::min<int64_t>(se + 7, end) - s);
    if (!buf) return Fail(buf.error());
    const uint8_t* d = buf->data();
    int64_t n = int64_t(buf->size());
    for (int64_t i = 0; s + i < se && int(res.Hits.size()) < max; i += 4) {
      if (i + 4 > n) break;
      int32_t le, be;
      uint32_t ule = uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16 | uint32_t(d[i + 3]) << 24;
      uint32_t ube = uint32_t(d[i]) << 24 | uint32_t(d[i + 1]) << 16 | uint32_t(d[i + 2]) << 8 | uint32_t(d[i + 3]);
      memcpy(&le, &ule, 4);
      memcpy(&be, &ube, 4);
      // One position yields at most one hit, and the order of the tests decides which: 32-bit
      // little-endian, 32-bit big-endian, then the three 8-byte forms.
      if (le >= kLo && le <= kHi) {
        hit("unix_le", s + i, 4, le);
        continue;
      }
      if (be >= kLo && be <= kHi) {
        hit("unix_be", s + i, 4, be);
        continue;
      }
      if (i + 8 > n) continue;
      uint64_t v = 0;
      for (int k = 7; k >= 0; --k) v = v << 8 | d[i + k];
      // A FILETIME counts 100 ns units from 1601: 133444736000000000 gives 13344473600 seconds,
      // and less k1601 that is 1700000000.
      int64_t ft = int64_t(v / 10000000) - k1601;
      if (ft >= kLo && ft <= kHi) {
        hit("filetime_le", s + i, 8, ft);
        continue;
      }
      // The same epoch counted in microseconds, so 13344473600000000 also gives 1700000000.
      int64_t wk = int64_t(v / 1000000) - k1601;
      if (wk >= kLo && wk <= kHi) {
        hit("webkit_le", s + i, 8, wk);
        continue;
      }
      double days;
      memcpy(&days, &v, 8);
      // Comparisons with a NaN are false, so this test also drops such patterns and keeps the
      // conversion to an integer within range. A value of 45000.5 days gives 3888043200 seconds,
      // or 1678881600 in Unix time.
      if (days > 2 && days < 75000) {
        int64_t t = int64_t(days * 86400) - k1899;
        if (t >= kLo && t <= kHi) hit("ole_le", s + i, 8, t);
      }
    }
    s = se;
  }
  // Set as soon as max is reached, without looking for a further hit.
  res.Truncated = int(res.Hits.size()) >= max;
  return res;
}

// ---- overview -------------------------------------------------------------

Result<Json> Overview(const Document& doc) {
  int64_t size = doc.Size();
  // The hashes cover the whole document, while the passes below read only a prefix of limited
  // size. If one of them fails, no overview is returned.
  auto hashes = Hashes(doc, 0, size);
  if (!hashes) return Fail(hashes.error());
  int64_t eb = std::min(size, kOverviewEntropyBytes);
  auto ent = EntropyContext(Signal{}, doc, 0, eb, 4096, 0);
  if (!ent) return Fail(ent.error());
  int64_t sb = std::min(size, kOverviewStringsBytes);
  // Only counts are reported: the strings are counted as they are found.
  std::map<std::string, int64_t> by_encoding;
  int64_t string_total = 0;
  auto strs = ForEachStringContext(Signal{}, doc, 0, sb, 4, {}, 5000, [&](StringItem&& it) {
    ++string_total;
    ++by_encoding[it.Encoding];
    return true;
  });
  if (!strs) return Fail(strs.error());
  auto iocs = ExtractIOCsContext(Signal{}, doc, 0, sb, 5);
  if (!iocs) return Fail(iocs.error());
  int64_t cb = std::min(size, kOverviewCarveBytes);
  auto carve = CarveContext(Signal{}, doc, 0, cb, 128);
  if (!carve) return Fail(carve.error());

  Json by_enc = Json::object();
  // Encodings that did not occur are left out, unlike the IOC totals further down, which list
  // every kind in the table with 0 for those not found.
  for (const char* e : {"ascii", "utf16le", "utf16be"}) {
    if (auto it = by_encoding.find(e); it != by_encoding.end()) by_enc[e] = it->second;
  }
  Json by_kind = Json::object();
  int64_t valid = 0;
  for (const auto& f : *carve) {
    by_kind[f.Kind] = by_kind.value(f.Kind, 0) + 1;
    if (f.Status == "valid") ++valid;
  }
  Json ioc_totals = Json::object();
  for (const auto& c : IOCTable()) {
    auto it = iocs->Totals.find(c.Name);
    ioc_totals[c.Name] = it == iocs->Totals.end() ? 0 : it->second;
  }
  // The samples themselves are left out, and "limits" tells how many bytes each pass was given, so
  // a reader can tell counts for a prefix from counts for the whole document.
  return Json{
      {"name", doc.Name()},
      {"size", size},
      {"hashes", *hashes},
      {"entropy",
       Json{{"windowSize", ent->WindowSize}, {"step", ent->Step}, {"mean", ent->Mean}, {"min", ent->Min},
            {"max", ent->Max}, {"highCount", ent->HighCount}}},
      {"strings", Json{{"total", string_total}, {"byEncoding", std::move(by_enc)}}},
      {"iocs", std::move(ioc_totals)},
      {"carve", Json{{"total", carve->size()}, {"valid", valid}, {"byKind", std::move(by_kind)}}},
      {"limits", Json{{"entropyBytes", eb}, {"stringsBytes", sb}, {"iocBytes", sb}, {"carveBytes", cb}}},
  };
}

}  // namespace tq::keelmaw::analysis
