#pragma once
// Helpers shared by the analyses of this package.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelmaw/analysis/analysis.hpp"

namespace tq::keelmaw::analysis::detail {

inline Status CheckSignal(const Signal& sig) {
  if (sig.stop_requested()) return Fail(Error::Kind(kCanceledKind, kCanceledText));
  return Ok();
}

// The end of [start, start+length) with a negative length meaning "to the
// document's end"; saturates instead of overflowing.
int64_t RangeEnd(const Document& doc, int64_t start, int64_t length);

// First 32 bytes as lower-case hex.
std::string Sample(std::span<const uint8_t> bytes);

// Compiles in Latin-1 mode; the error is the engine's own text.
Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

// Escapes every byte as a regular-expression literal that matches that byte.
std::string QuoteLiteral(std::span<const uint8_t> bytes);

// Leftmost non-overlapping matches of text (empty matches right after a
// match are skipped), at most limit; each as (position, length).
struct Match {
  size_t pos, len;
};
void FindAll(const re2::RE2& re, std::string_view text, size_t limit, std::vector<Match>& out);

// Byte needles of one run, found in one pass: a trie with failure
// links (transitions kept sparse, the root's dense), each state listing the
// needles that end there and linking to the nearest shorter state that
// ends some needle.
class NeedleAutomaton {
 public:
  void Add(std::span<const uint8_t> needle, int id) {
    int32_t s = 0;
    for (uint8_t c : needle) {
      int32_t t = Child(s, c);
      if (t < 0) {
        t = int32_t(nodes_.size());
        nodes_.emplace_back();
        nodes_[size_t(s)].next.emplace_back(c, t);
      }
      s = t;
    }
    nodes_[size_t(s)].outs.push_back(id);
  }
  void Build() {
    for (int c = 0; c < 256; ++c) root_[c] = std::max<int32_t>(0, Child(0, uint8_t(c)));
    std::vector<int32_t> queue;
    for (auto& [c, t] : nodes_[0].next) queue.push_back(t);
    for (size_t i = 0; i < queue.size(); ++i) {
      const int32_t u = queue[i];
      for (auto& [c, v] : nodes_[size_t(u)].next) {
        queue.push_back(v);
        int32_t f = nodes_[size_t(u)].fail;
        int32_t g = -1;
        while (true) {
          g = f == 0 ? (root_[c] != v ? root_[c] : 0) : Child(f, c);
          if (g >= 0 || f == 0) break;
          f = nodes_[size_t(f)].fail;
        }
        Node& nv = nodes_[size_t(v)];
        nv.fail = std::max<int32_t>(g, 0);
        const Node& nf = nodes_[size_t(nv.fail)];
        nv.dict = nf.outs.empty() ? nf.dict : nv.fail;
      }
    }
  }
  bool Empty() const { return nodes_.size() == 1; }
  // f(id, end) for every needle ending at end (exclusive) in data.
  template <class F>
  void Run(std::span<const uint8_t> data, F&& f) const {
    int32_t s = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      const uint8_t c = data[i];
      while (true) {
        if (s == 0) {
          s = root_[c];
          break;
        }
        int32_t t = Child(s, c);
        if (t >= 0) {
          s = t;
          break;
        }
        s = nodes_[size_t(s)].fail;
      }
      for (int32_t d = s; d > 0; d = nodes_[size_t(d)].dict) {
        for (int id : nodes_[size_t(d)].outs) f(id, i + 1);
        if (nodes_[size_t(d)].dict == d) break;
      }
    }
  }

 private:
  struct Node {
    std::vector<std::pair<uint8_t, int32_t>> next;
    std::vector<int> outs;
    int32_t fail = 0;
    int32_t dict = 0;  // 0: none
  };
  int32_t Child(int32_t s, uint8_t c) const {
    for (auto& [b, t] : nodes_[size_t(s)].next)
      if (b == c) return t;
    return -1;
  }
  std::vector<Node> nodes_ = std::vector<Node>(1);
  int32_t root_[256] = {};
};

// The patterns of one run matched together. Sets of them (at most
// kMaxPatternSets, each of at most kMaxSetPatterns patterns and
// kPatternSetMem bytes) walk a text once and say which patterns match
// somewhere in it; only those are then matched alone, each by a matcher
// built for that one text, so no engine cache outlives its text. A pattern
// no set can take (the sets full, or a set that cannot be built or runs out
// of memory) is matched alone on every text: the answer stays exact.
class PatternBatch {
 public:
  // The compiled patterns give their source text and program size; the
  // batch keeps neither them nor their caches.
  explicit PatternBatch(const std::vector<std::shared_ptr<const re2::RE2>>& patterns);
  size_t Size() const { return sources_.size(); }
  // flags[i] (resized to Size()) answers whether pattern i may match in text:
  // true for every pattern that does; false only for one that does not.
  void Flag(std::string_view text, std::vector<char>& flags);
  // FindAll of pattern i over text.
  Status FindAll(size_t i, std::string_view text, size_t limit, std::vector<Match>& out) const;
  size_t Sets() const { return sets_.size(); }
  size_t Loose() const { return loose_.size(); }

 private:
  struct Group {
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<size_t> members;
  };
  void Build(std::vector<size_t> members);
  std::vector<std::string> sources_;
  std::vector<Group> sets_;
  std::vector<size_t> loose_;
};

// One step-walked search with a compiled pattern (shared by the rules).
Result<std::vector<SearchHit>> SearchCompiled(const Signal& sig, const Document& doc, int64_t start, int64_t length,
                                              const re2::RE2& re, int max);

}  // namespace tq::keelmaw::analysis::detail
