#pragma once
// What the carve driver and its validators share: a buffered reader over the
// document, finders that share window scans between the hits of one row, and
// a memo that lets walks which merge into one chain stop at the merge.
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "keelmaw/analysis/analysis.hpp"

namespace tq::keelmaw::analysis::carve {

// Reads through Document::Range in blocks; a short span only where the
// document ends, nullopt where Range fails.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}
  std::optional<std::span<const uint8_t>> Get(int64_t p, size_t n);
  const Document& Doc() const { return doc_; }

 private:
  static constexpr size_t kBlock = 1 << 16;
  const Document& doc_;
  int64_t start_ = -1;
  Bytes buf_;
  bool at_end_ = false;  // the block reaches the document's end
};

// First occurrence of a needle at or after x ending by limit, for queries
// whose x and limit mostly grow, so a row's hits share one forward scan.
class NextFinder {
 public:
  explicit NextFinder(Bytes needle) : needle_(std::move(needle)) {}
  // -1 when there is none; nullopt on a read error.
  std::optional<int64_t> Next(const Document& doc, int64_t x, int64_t limit);

 private:
  std::optional<int64_t> Scan(const Document& doc, int64_t from, int64_t limit);
  Bytes needle_;
  bool valid_ = false;
  int64_t a_ = 0, b_ = 0, q_ = -1;
};

// Last occurrence of a needle in [x, limit) for queries whose x and limit
// grow: each new query scans only what the previous did not.
class LastFinder {
 public:
  explicit LastFinder(Bytes needle) : needle_(std::move(needle)) {}
  std::optional<int64_t> Last(const Document& doc, int64_t x, int64_t limit);

 private:
  Bytes needle_;
  bool valid_ = false;
  int64_t a_ = 0, b_ = 0, q_ = -1;
};

// A walk's terminal outcome: an absolute position and a validator-specific code.
struct WalkEnd {
  int64_t pos = 0;
  int code = 0;
};
// A step either moves to the next position (with the bytes it looked at) or ends.
struct Next {
  int64_t pos;
  int64_t cost = 1;
};
using StepResult = std::variant<Next, WalkEnd>;

// Remembers, for some positions of earlier walks, what the chain from there
// does: either it ends (where, in how many steps), or it runs on for a known
// number of steps to a known position without ending (the walk that learnt
// it ran out of budget there). A later walk that meets such a position jumps
// to the end or to the place where the earlier one stopped and goes on from
// there, so walks along one chain share its steps whether or not they end
// within their budget: a run's steps stay linear in the chain's length.
class ChainMemo {
 public:
  // With stop_at_budget, a walk that uses up its budget ends where it stands
  // ({that position, exhausted.code}), as the formats whose walk simply stops
  // there want; once a run has spent kMaxExactSteps on stepping to that exact
  // place the rest end as `exhausted` itself.
  template <class F>
  WalkEnd Walk(int64_t p0, int64_t budget, WalkEnd exhausted, F&& step, bool stop_at_budget = false);
  // Steps taken by the step functions of this memo's walks (tests compare it
  // across input sizes).
  int64_t StepsTaken() const { return taken_; }

 private:
  struct Entry {
    WalkEnd end;      // where the chain ends (ended), or the position `steps` on (open)
    int64_t steps;    // steps from here to `end`
    bool ended;
  };
  static constexpr size_t kMaxEntries = 1 << 20;
  static constexpr int64_t kMaxExactSteps = int64_t(8) << 20;
  std::unordered_map<int64_t, Entry> at_;
  int64_t exact_steps_ = 0;
  int64_t taken_ = 0;
};

template <class F>
WalkEnd ChainMemo::Walk(int64_t p0, int64_t budget, WalkEnd exhausted, F&& step, bool stop_at_budget) {
  const bool exact = stop_at_budget && exact_steps_ <= kMaxExactSteps;
  std::vector<std::pair<int64_t, int64_t>> marks;  // (position, steps taken before it)
  int64_t steps = 0, cost = 0, own = 0;
  int64_t p = p0;
  // What the walk learnt of the chain from p0: it ends at `known` after
  // `known_steps`, or (not ended) it reaches `known.pos` after them.
  bool ended = false;
  WalkEnd known;
  int64_t known_steps = 0;
  marks.emplace_back(p, 0);
  while (true) {
    if (steps >= budget) {
      known = WalkEnd{p, 0};
      known_steps = steps;
      break;
    }
    if (steps > 0) {
      auto it = at_.find(p);
      if (it != at_.end()) {
        const Entry e = it->second;
        // An exact walk that would run out inside a known stretch must step
        // to the very place; every other walk takes what is known.
        const bool within = steps + e.steps <= budget;
        if (e.ended && (within || !exact)) {
          ended = true;
          known = e.end;
          known_steps = steps + e.steps;
          break;
        }
        if (!e.ended && e.steps > 0 && (within || !exact)) {
          if (!within) {  // runs out unended inside the stretch
            known = e.end;
            known_steps = steps + e.steps;
            break;
          }
          marks.emplace_back(p, steps);
          p = e.end.pos;
          steps += e.steps;
          marks.emplace_back(p, steps);
          cost = 0;
          continue;
        }
      }
      if ((steps & 63) == 0 || cost >= (1 << 16)) {
        marks.emplace_back(p, steps);
        cost = 0;
      }
    }
    StepResult r = step(p);
    ++own;
    if (auto* end = std::get_if<WalkEnd>(&r)) {
      ended = true;
      known = *end;
      known_steps = steps + 1;
      break;
    }
    const Next& n = std::get<Next>(r);
    p = n.pos;
    cost += n.cost;
    ++steps;
  }
  taken_ += own;
  if (exact) exact_steps_ += own;
  for (auto [q, s] : marks) {
    if (q == known.pos && !ended) continue;  // no entry that jumps to itself
    auto it = at_.find(q);
    if (it == at_.end() && at_.size() >= kMaxEntries) continue;
    at_[q] = Entry{known, known_steps - s, ended};
  }
  if (ended && known_steps <= budget) return known;
  // Ran out. Where it stood is known when it stopped exactly at the budget.
  if (exact && !ended && known_steps == budget) return WalkEnd{known.pos, exhausted.code};
  return exhausted;
}

// Per-run state of the validators.
struct Ctx {
  Ctx(const Document& d, int64_t e, Signal s) : doc(d), reader(d), E(e), size(d.Size()), sig(std::move(s)) {}
  const Document& doc;
  Reader reader;
  int64_t E;
  int64_t size;  // the document's size when the run began
  Signal sig;    // long checks give up when it fires; the driver reports it
  // Work shared between the hits of a row (and rows with one validator).
  ChainMemo png, jpeg, rar4, rar5, ogg, mp3, mp4;
  NextFinder gif_trailer{Bytes{0x3b}};
  NextFinder gzip_name{Bytes{0x00}}, gzip_comment{Bytes{0x00}};
  LastFinder zip_eocd{Bytes{0x50, 0x4b, 0x05, 0x06}};
  LastFinder pdf_eof{Bytes{'%', '%', 'E', 'O', 'F'}};
  struct BzState {
    bool valid = false;
    int64_t a = 0, b = 0, t = -1;
    int j = 0;
  } bz;
  // Inflate work left for the gzip checks of this run.
  int64_t gzip_in_budget = 0, gzip_out_budget = 0;
};

struct Verdict {
  int64_t length = 0;  // 0 or less: not valid
  double confidence = 0;
};
using Validator = Verdict (*)(Ctx&, int64_t candidate);

Verdict ValidatePNG(Ctx&, int64_t);
Verdict ValidateJPEG(Ctx&, int64_t);
Verdict ValidateGIF(Ctx&, int64_t);
Verdict ValidateZIP(Ctx&, int64_t);
Verdict ValidatePDF(Ctx&, int64_t);
Verdict ValidateELF(Ctx&, int64_t);
Verdict ValidatePE(Ctx&, int64_t);
Verdict ValidateGZIP(Ctx&, int64_t);
Verdict ValidateBzip2(Ctx&, int64_t);
Verdict Validate7z(Ctx&, int64_t);
Verdict ValidateRAR(Ctx&, int64_t);
Verdict ValidateRIFF(Ctx&, int64_t);
Verdict ValidateMachO(Ctx&, int64_t);
Verdict ValidateID3(Ctx&, int64_t);
Verdict ValidateOgg(Ctx&, int64_t);
Verdict ValidateMatroska(Ctx&, int64_t);
Verdict ValidateFLAC(Ctx&, int64_t);
Verdict ValidateBMP(Ctx&, int64_t);
Verdict ValidateMP4(Ctx&, int64_t);
Verdict ValidateSQLite(Ctx&, int64_t);

// MPEG audio frame length of a 4-byte header (0 when it is not one).
int64_t MP3FrameLen(uint8_t b0, uint8_t b1, uint8_t b2);
// EBML element size at pos: width 0 on failure.
struct EbmlSize {
  int width = 0;
  uint64_t value = 0;
  bool unknown = false;
};
EbmlSize ReadEbmlSize(std::span<const uint8_t> b, size_t pos);

}  // namespace tq::keelmaw::analysis::carve
