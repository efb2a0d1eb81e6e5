// One spectrogram picture of an audio file, written as PNG, as `sox FILE -n
// spectrogram -o OUT` writes its own.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keelmaw/spectrogram/spectrogram.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_media AUDIO OUT.png\n");
    return 2;
  }
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(argv[1], "rb")) {
    std::fseek(f, 0, SEEK_END);
    data.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
  }
  auto r = tq::keelmaw::spectrogram::AudioSpectrogramPNG(data, argv[1], {});
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(r->Data.data()), std::streamsize(r->Data.size()));
  return 0;
}
