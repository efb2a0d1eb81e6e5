// The metadata scan over arbitrary bytes (PNG, JPEG, GIF walks and EXIF).
#include "../support/memdoc.hpp"
#include "keelmaw/stego/stego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (doc) (void)tq::keelmaw::stego::ScanMetadata(*doc);
  return 0;
}
