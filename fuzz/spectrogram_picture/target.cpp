// The picture decoders (PNG, JPEG, GIF) and the grid and synthesis behind
// them, at small settings so each input stays quick.
#include "keelmaw/spectrogram/spectrogram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::keelmaw::spectrogram;
  std::span<const uint8_t> in(data, size);
  auto pic = detail::decodePicture(in);
  if (pic) (void)ImageToWAV(in, EncodeOptions{0.25, 8000, 0, 0, 16, 16, false, true, 0});
  return 0;
}
