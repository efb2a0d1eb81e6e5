// The carve table and every validator over arbitrary bytes, whole and from
// an offset taken from the input.
#include "../support/memdoc.hpp"
#include "keelmaw/analysis/analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (!doc) return 0;
  (void)tq::keelmaw::analysis::Carve(*doc, 0, -1, 0);
  if (size > 2) (void)tq::keelmaw::analysis::Carve(*doc, data[0] % size, int64_t(size) / 2, 3);
  return 0;
}
