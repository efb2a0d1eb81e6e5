// The LZWDecode filter over arbitrary bytes.
#include "keelmaw/pdf/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tq::keelmaw::pdf::ApplyFilter("LZWDecode", std::span<const uint8_t>(data, size));
  return 0;
}
