// Predictors: the first eight bytes choose predictor, columns, colors and
// bits per component; the rest is the data.
#include "keelmaw/pdf/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  auto u16 = [&](size_t i) { return int64_t(data[i] | data[i + 1] << 8); };
  static const int64_t kBpc[] = {1, 2, 4, 8, 16, 3, 0, 32};
  int64_t predictor = int64_t(data[0] % 18);
  int64_t columns = u16(1) - 8;
  int64_t colors = int64_t(data[3] % 70) - 2;
  int64_t bpc = kBpc[data[4] % 8];
  (void)tq::keelmaw::pdf::ApplyPredictor(std::span<const uint8_t>(data + 8, size - 8), predictor, columns, colors, bpc);
  return 0;
}
