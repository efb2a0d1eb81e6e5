// The appended-data analysis over arbitrary bytes.
#include "../support/memdoc.hpp"
#include "keelmaw/stego/stego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (doc) (void)tq::keelmaw::stego::AnalyseAppended(*doc);
  return 0;
}
