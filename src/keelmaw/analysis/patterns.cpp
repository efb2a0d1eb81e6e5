// Many patterns over one text: sets find which patterns match at all, so
// the exact matches are looked for only where some are.
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis::detail {

namespace {

// The engine gives a set's program a quarter of its budget in instructions
// of 16 bytes; half of that is planned for, as a set's program is a little
// larger than the sum of its patterns' own.
constexpr int64_t kSetProgramBudget = kPatternSetMem / 4 / 16 / 2;

}  // namespace

PatternBatch::PatternBatch(const std::vector<std::shared_ptr<const re2::RE2>>& patterns) {
  sources_.reserve(patterns.size());
  std::vector<size_t> group;
  int64_t insts = 0;
  for (size_t i = 0; i < patterns.size(); ++i) {
    sources_.push_back(patterns[i]->pattern());
    const int64_t size = patterns[i]->ProgramSize();
    if (size < 0 || size > kSetProgramBudget) {
      loose_.push_back(i);
      continue;
    }
    if (!group.empty() && (group.size() >= kMaxSetPatterns || insts + size > kSetProgramBudget)) {
      Build(std::move(group));
      group.clear();
      insts = 0;
    }
    if (sets_.size() >= kMaxPatternSets) {
      loose_.push_back(i);
      continue;
    }
    group.push_back(i);
    insts += size;
  }
  if (!group.empty()) Build(std::move(group));
}

void PatternBatch::Build(std::vector<size_t> members) {
  re2::RE2::Options opt;
  opt.set_encoding(re2::RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  opt.set_max_mem(kPatternSetMem);
  auto set = std::make_unique<re2::RE2::Set>(opt, re2::RE2::UNANCHORED);
  Group g;
  for (size_t m : members) {
    if (set->Add(re2::StringPiece(sources_[m]), nullptr) < 0) {
      loose_.push_back(m);
    } else {
      g.members.push_back(m);
    }
  }
  if (g.members.empty()) return;
  if (!set->Compile()) {
    loose_.insert(loose_.end(), g.members.begin(), g.members.end());
    return;
  }
  g.set = std::move(set);
  sets_.push_back(std::move(g));
}

void PatternBatch::Flag(std::string_view text, std::vector<char>& flags) {
  flags.assign(sources_.size(), 0);
  for (size_t i : loose_) flags[i] = 1;
  std::vector<int> hit;
  const re2::StringPiece sp(text.data(), text.size());
  for (size_t g = 0; g < sets_.size();) {
    re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
    if (!sets_[g].set->Match(sp, &hit, &info) && info.kind != re2::RE2::Set::kNoError) {
      // The set's cache could not hold its states: its patterns go alone
      // from here on, this text included.
      for (size_t m : sets_[g].members) {
        loose_.push_back(m);
        flags[m] = 1;
      }
      sets_.erase(sets_.begin() + ptrdiff_t(g));
      continue;
    }
    for (int h : hit) flags[sets_[g].members[size_t(h)]] = 1;
    hit.clear();
    ++g;
  }
}

Status PatternBatch::FindAll(size_t i, std::string_view text, size_t limit, std::vector<Match>& out) const {
  auto re = Compile(sources_[i]);
  if (!re) return Fail(re.error());
  detail::FindAll(**re, text, limit, out);
  return Ok();
}

}  // namespace tq::keelmaw::analysis::detail
