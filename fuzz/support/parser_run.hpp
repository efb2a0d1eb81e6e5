#pragma once
// Runs one structure parser over a fuzz input as a working copy and turns
// the tree into its map form, as the workbench would.
#include "core/json.hpp"
#include "keelmaw/parsers/parsers.hpp"
#include "memdoc.hpp"

namespace tq::fuzzing {

template <class F>
int RunParser(const uint8_t* data, size_t size, F&& parse) {
  auto doc = DocumentOf(data, size);
  if (!doc) return 0;
  auto result = parse(*doc);
  // Stored text is shown as its bytes, so the dump replaces invalid UTF-8.
  if (result.Root) (void)tq::DumpJSON(result.Root->ToMap());
  return 0;
}

}  // namespace tq::fuzzing
