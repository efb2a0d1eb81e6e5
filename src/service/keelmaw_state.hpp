// The workbench's state held by the Service: start-up puts an empty one in
// place before any call is served; the Keelmaw operations (keelmaw*.cpp) own
// what it holds.
//
// Contract:
// - `mu` serialises the state reads, the edits and every tool the dispatcher
//   runs under it; the case archive and the spectrogram runners take the
//   working copy's reference under `mu` and run without it.
// - `doc` and `cmp` are replaced whole by a load and never closed; a runner
//   that took a reference keeps its Document alive after a replacement.
// - Bounds of an answer (keelmaw_internal.hpp): no "max" parameter of a list
//   passes 100,000 (kMaxListed), the signature scan's 50,000; a "strings"
//   answer holds at most 16 MiB of values; the analyses, readers and
//   scanner bound their own lists (their headers) and say "truncated" when
//   they cut one. An answer whose JSON text would pass 64 MiB
//   (kMaxToolReply) fails its call, and a tool that runs out of memory fails
//   with "<tool>: out of memory"; the program and the page's connection go
//   on either way.
#pragma once

#include <memory>
#include <mutex>

#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::service {

struct KeelmawState {
  std::mutex mu;
  std::shared_ptr<::tq::keelmaw::document::Document> doc;  // the working copy
  std::shared_ptr<::tq::keelmaw::document::Document> cmp;  // the compare file

  // The state record; call with `mu` held.
  tq::Json stateLocked() const;
  // One tool by id with `mu` held (the dispatcher's inner step).
  tq::Result<tq::Json> runToolLocked(const std::string& tool, const tq::Json& params);
};

}  // namespace tq::service
