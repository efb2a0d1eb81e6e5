#pragma once
// Scratch state of one Scan, reachable by the validators that run inside it.
//
// Validators stay pure functions of (data, offset): what they keep here is only
// what an earlier candidate of the same scan already proved about the same
// bytes (where a chain of headers ends, where the valid records stand), so a
// validator answers the same with or without a context. Its purpose is to keep a
// scan linear when many candidates would otherwise walk the same chain again.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {

// What a walk from one position found: a value such as an end position and a
// count of records from that position on.
struct WalkEnd {
  int64_t end = 0;
  int64_t count = 0;
  int kind = 0;
};

enum class WalkKind : int {
  Tar, Cpio, ZipLocal, Jffs2Little, Jffs2Big, Zstd, Lz4, Lz4Sum, Lzop, LzopSum, Lzfse, Png, Jpeg, Gif, Count
};

class ScanContext {
 public:
  explicit ScanContext(ByteView data);
  // A context whose decompression budget is the given one.
  ScanContext(ByteView data, int64_t budget);
  ~ScanContext();
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;

  // The context of the scan running on this thread over exactly these bytes, or null.
  static ScanContext* For(ByteView data);

  std::unordered_map<int64_t, WalkEnd>& Walks(WalkKind k) { return walks_[static_cast<int>(k)]; }

  // Lazily computed sorted position lists, one per key.
  std::vector<int64_t>* Positions(int key) {
    auto it = positions_.find(key);
    return it == positions_.end() ? nullptr : &it->second;
  }
  std::vector<int64_t>& SetPositions(int key, std::vector<int64_t> v) { return positions_[key] = std::move(v); }

  // The last answer of a "first position at or after" search, per key: a later
  // query that falls between its start and its answer has the same answer, so a
  // scan whose candidates move forward searches each stretch of bytes once.
  struct NextCache {
    int64_t from = -1;
    int64_t answer = -1;  // -1: nothing at or after `from`
  };
  NextCache& Next(int key) { return next_[key]; }

  // Decompression budget shared by every candidate of the scan, in bytes of
  // input read plus output produced. Take() answers how much a validator may
  // spend now; Spend() records what it used.
  // Find identifiers, drawn from the random source in blocks.
  std::string NewID();

  int64_t Available() const { return budget_; }
  void Spend(int64_t n) { budget_ = n >= budget_ ? 0 : budget_ - n; }

  // A clock-free measure of the scan's cost: bytes searched and checksummed,
  // records walked and validators called (decoding is bounded by the budget). Tests compare it across
  // input sizes to catch work that grows faster than the input.
  void AddWork(int64_t n) { work_ += n; }
  int64_t Work() const { return work_; }

 private:
  ByteView data_;
  ScanContext* previous_;
  std::unordered_map<int64_t, WalkEnd> walks_[static_cast<int>(WalkKind::Count)];
  std::unordered_map<int, std::vector<int64_t>> positions_;
  std::unordered_map<int, NextCache> next_;
  int64_t budget_;
  int64_t work_ = 0;
  std::vector<uint8_t> pool_;
  size_t poolPos_ = 0;
};

}  // namespace tq::keelmaw::scrydle
