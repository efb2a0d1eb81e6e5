// WAV and MP3 decoding and the spectrogram picture, at small settings.
#include <string>

#include "keelmaw/spectrogram/spectrogram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::keelmaw::spectrogram;
  std::span<const uint8_t> in(data, size);
  const std::string name = size > 0 && data[0] % 2 ? "a.mp3" : "a.wav";
  (void)AudioSpectrogramPNG(in, name, ViewOptions{256, 64, 64, 1, 0, 0, 1, 1});
  return 0;
}
