#pragma once
// Line-oriented patch scripts performed through a Document's own edits, so
// every changed byte lands on its undo history.
//
//   set OFFSET HEX...     fill START LEN BYTE
//   xor START LEN KEY     copy SRC LEN DST
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::keelmaw::patch {

struct Step {
  std::string Op;                 // first word, lower-cased
  std::vector<std::string> Args;  // the other words, as typed
  int Line = 0;                   // counting every line from 1
  std::string Source;             // the line untrimmed
};

// Bounds: Parse holds about the script's text twice plus ~200 bytes a step,
// and a plan adds one small map a step, so callers refuse long scripts first
// with CheckScriptSteps (one pass, no allocation): "patch script has more
// than %d steps". Apply reads the file once per step (a `set` of any length
// included) and adds one undo record a byte, kept as runs by the document.
inline constexpr size_t kMaxApplySteps = 1000000;
inline constexpr size_t kMaxPlanSteps = 100000;  // a longer plan would pass the reply limit
Status CheckScriptSteps(std::string_view script, size_t max_steps);

// Never fails; blank lines and lines starting with "#" or "//" are skipped.
std::vector<Step> Parse(std::string_view script);

struct PlanResult {
  std::vector<Json> Summaries;  // one per step that passed
  Status Err;                   // the first failure, if any
};

// Checks every step against the document without changing it.
PlanResult Plan(const document::Document& doc, const std::vector<Step>& steps);

// Plans, then performs the steps in order. A document error ends the run;
// steps performed before it stay performed (and on the undo history).
Status Apply(document::Document& doc, const std::vector<Step>& steps);

}  // namespace tq::keelmaw::patch
