#pragma once
// The working copy of one local file: the file's bytes as they are on disk
// with an overlay of edited bytes and a byte-level undo/redo history.
//
// The file is never written and never held open or in memory: each read
// opens it, reads at the offset and closes it, so a later change of the file
// shows in later reads. The overlay and both stacks are kept as runs, so a
// large fill costs memory in proportion to the runs and to the bytes that
// really differ, while every count the outside sees stays per byte.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"

namespace tq::keelmaw::document {

// Chunk size of ForEachChunk.
inline constexpr int64_t kChunkSize = 65536;
// Largest range one Fill, XOR or Copy may touch: each reads its whole range
// into memory first, so a bigger edit is refused instead of exhausting memory.
inline constexpr int64_t kMaxEditLength = int64_t(256) << 20;
// Budget for the whole bookkeeping (overlay plus both stacks): an edit whose
// worst case would pass it is refused and leaves the document unchanged.
inline constexpr size_t kMaxEditMemory = size_t(512) << 20;

// One undo record for one byte.
struct EditOp {
  int64_t Offset = 0;
  uint8_t Old = 0;
  uint8_t New = 0;
  std::string Kind;  // "set", "fill", "xor" or "copy"
  bool operator==(const EditOp&) const = default;
};

using ChunkFunc = std::function<Status(int64_t offset, std::span<const uint8_t> chunk)>;

namespace detail {

enum class Kind : uint8_t { Set, Fill, Xor, Copy };

// A sequence of bytes that stays one value while it can.
class ByteSeq {
 public:
  size_t Size() const { return n_; }
  uint8_t At(size_t i) const { return uniform_ ? u_ : v_[i]; }
  uint8_t Back() const { return At(n_ - 1); }
  void Push(uint8_t b);
  // Appends n bytes, or n copies of `fill` when p is null.
  void Append(const uint8_t* p, size_t n, uint8_t fill);
  void Pop();
  size_t HeapBytes() const { return v_.capacity(); }

 private:
  bool uniform_ = true;
  uint8_t u_ = 0;
  size_t n_ = 0;
  std::vector<uint8_t> v_;
};

// Consecutive records whose offsets step by +1 or -1.
struct OpRun {
  int64_t first = 0;  // offset of record 0
  int step = 1;
  Kind kind = Kind::Set;
  ByteSeq olds;
  ByteSeq news;
  size_t Count() const { return olds.Size(); }
  int64_t LastOffset() const { return first + step * int64_t(Count() - 1); }
};

// A stack of single-byte records stored as runs.
class OpStack {
 public:
  void Push(int64_t off, uint8_t old_b, uint8_t new_b, Kind kind);
  // Records for offsets start, start+1, ...; news null means every new byte is new_fill.
  void PushRange(int64_t start, std::span<const uint8_t> olds, const uint8_t* news, uint8_t new_fill, Kind kind);
  bool Empty() const { return runs_.empty(); }
  int64_t Len() const { return len_; }
  // The top record; the stack must not be empty.
  void Top(int64_t& off, uint8_t& old_b, uint8_t& new_b, Kind& kind) const;
  void Pop();
  void Clear();
  // Kept up to date by every change, so asking costs nothing.
  size_t HeapBytes() const;

 private:
  static size_t RunHeap(const OpRun& r) { return r.olds.HeapBytes() + r.news.HeapBytes(); }
  std::vector<OpRun> runs_;
  int64_t len_ = 0;
  size_t heap_ = 0;
};

// Overlay in fixed pages. A page holds one value over its whole span, a few
// scattered bytes as sorted (index, byte) entries, or dense bytes with a
// presence bitmap once it has many entries.
inline constexpr int64_t kPageSize = 4096;
inline constexpr size_t kSparseMax = 512;

struct Page {
  enum class Mode : uint8_t { Sparse, Dense, Uniform } mode = Mode::Sparse;
  uint8_t value = 0;                    // uniform
  uint32_t count = 0;                   // bytes present
  std::vector<uint32_t> entries;        // sparse: index << 8 | byte, by index
  std::unique_ptr<uint8_t[]> bytes;     // dense
  std::unique_ptr<uint64_t[]> present;  // dense, kPageSize bits
};

class Overlay {
 public:
  explicit Overlay(int64_t size = 0) : size_(size) {}
  bool Empty() const { return pages_.empty(); }
  bool Get(int64_t off, uint8_t& out) const;
  void Put(int64_t off, uint8_t b);
  void Erase(int64_t off);
  // Writes every entry inside [start, start + out.size()) over out.
  void Apply(int64_t start, std::span<uint8_t> out) const;
  // Sets [start, start + n) to the value, except where it equals the file's
  // byte, whose entry is removed.
  void FillRange(int64_t start, std::span<const uint8_t> file, uint8_t value);
  // As FillRange with one new byte per offset.
  void WriteRange(int64_t start, std::span<const uint8_t> file, std::span<const uint8_t> values);
  void Clear() {
    pages_.clear();
    heap_ = 0;
  }
  template <class F>
  void ForEach(F&& f) const;
  size_t HeapBytes() const;
  int64_t Count() const;

 private:
  int64_t PageLen(int64_t page) const;
  void ToDense(Page& p, int64_t page);
  void MaybeSparse(Page& p);
  void PutIn(Page& p, int64_t page, int64_t i, uint8_t b);
  // False when the page became empty (the caller drops it).
  bool EraseIn(Page& p, int64_t page, int64_t i);
  void SetWholePage(int64_t page, uint8_t value);
  // values null: every byte is `value`.
  void WritePages(int64_t start, std::span<const uint8_t> file, const uint8_t* values, uint8_t value);
  // [o, hi) of one page, f and v pointing at o's bytes.
  void WritePage(int64_t page, int64_t o, int64_t hi, const uint8_t* f, const uint8_t* v, uint8_t value);
  // Heap bytes of one page (0 when absent); Touch keeps heap_ right across f.
  size_t PageHeap(int64_t page) const;
  template <class F>
  void Touch(int64_t page, F&& f);
  std::map<int64_t, Page> pages_;  // page index -> page
  int64_t size_;
  size_t heap_ = 0;  // the sum of PageHeap over the pages
};

}  // namespace detail

class Document {
 public:
  // Stats the path; reads no byte of the file.
  static Result<std::shared_ptr<Document>> Open(const std::string& path);

  std::string Name() const;
  const std::string& Path() const { return path_; }
  int64_t Size() const;
  Result<uint8_t> At(int64_t offset) const;
  Result<Bytes> Range(int64_t start, int64_t length) const;
  bool IsDirty() const;

  Result<uint8_t> Set(int64_t offset, uint8_t value);
  // As Set for each byte in ascending order (one record a byte), with one
  // read of the file for the whole run; nothing changes on a failure.
  Status SetBytes(int64_t offset, std::span<const uint8_t> values);
  Status Fill(int64_t start, int64_t length, uint8_t value);
  Status XOR(int64_t start, int64_t length, std::span<const uint8_t> key);
  Status Copy(int64_t src, int64_t length, int64_t dst);
  // False when there is nothing to undo or the file byte cannot be read; in
  // the latter case the record stays where it was.
  bool Undo();
  bool Redo();
  void Revert();

  // A copy of the overlay, one entry per differing byte.
  std::map<int64_t, uint8_t> Patches() const;
  // The same entries in offset order as a flat list (16 bytes an entry).
  std::vector<std::pair<int64_t, uint8_t>> PatchList() const;
  // The overlay's offsets as sorted, disjoint [start, end) runs (16 bytes a
  // run: a whole-file fill is one), and one overlay byte by offset.
  std::vector<std::pair<int64_t, int64_t>> PatchRuns() const;
  bool PatchByte(int64_t offset, uint8_t& out) const;
  // The number of entries Patches would hold, without building it.
  int64_t PatchCount() const;
  int64_t HistoryLen() const;
  int64_t RedoLen() const;
  // The top record of each stack, when there is one (for views and tests).
  std::optional<EditOp> LastEdit() const;
  std::optional<EditOp> NextRedo() const;

  // Walks [start, start+length) in chunks; a negative start means 0 and a
  // negative length means to the end. The lock is taken per chunk only and
  // not held across the callback. A chunk's bytes are valid during its call.
  Status ForEachChunk(int64_t start, int64_t length, const ChunkFunc& fn) const;

  // Heap bytes held by the overlay and both stacks.
  size_t MemoryUsage() const;

 private:
  Document(std::string path, std::string name, int64_t size);
  // One open, positioned read and close of the file's bytes at start.
  Status ReadInto(int64_t start, std::span<uint8_t> out) const;
  Result<Bytes> ReadFile(int64_t start, int64_t length) const;
  Status CheckEdit(int64_t start, int64_t length, std::string_view word) const;
  // Refuses an edit that could take the bookkeeping past kMaxEditMemory.
  Status Reserve(size_t worst, std::string_view word);
  size_t MemoryUsageLocked() const;
  bool MoveTop(detail::OpStack& from, detail::OpStack& to, bool undo);

  mutable std::shared_mutex mu_;
  std::string name_;
  std::string path_;
  int64_t size_;
  detail::Overlay patch_;
  detail::OpStack history_;
  detail::OpStack redo_;
  // An upper bound of MemoryUsage, so single-byte sets need no recount.
  size_t charged_ = 0;
};

// The last element of a path; both separators count and a volume name is dropped.
std::string BaseName(std::string_view path);

}  // namespace tq::keelmaw::document
