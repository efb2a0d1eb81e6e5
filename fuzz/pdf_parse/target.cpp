// Parse over arbitrary bytes: object scan, cross-reference walk, object streams.
#include "../support/memdoc.hpp"
#include "keelmaw/pdf/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (doc) (void)tq::keelmaw::pdf::Parse(*doc);
  return 0;
}
