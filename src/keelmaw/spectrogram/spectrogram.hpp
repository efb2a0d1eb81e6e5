#pragma once
// Pictures in sound: a picture turned into a WAV whose spectrogram shows it,
// the same signal mixed into existing audio, and the spectrogram of a WAV or
// MP3 file drawn as a PNG.
//
// Contract
// - Threads: pure functions over byte buffers; no state, so concurrent calls
//   are safe (each call owns its decoder handles).
// - Bounds: 64 MiB of picture input and 24,000,000 pixels (checked from the
//   header, before the pixels are decoded); the grid is sampled while the
//   picture decodes, so JPEG and GIF pictures hold one row at a time, and a
//   PNG whose header declares more pixels than its file could hold is
//   refused before its buffer exists; 128 MiB of audio input and 64 MiB
//   of WAV sample data or decoded MP3 PCM; an insertion builds at most
//   kMaxInsertSamples samples (a WAV carrier is counted from its header,
//   before it is decoded); the spectrogram runs at most 2400 transforms
//   of at most 8192 points.
// - The FFT is our own radix-2 transform: the picture's levels are defined by
//   that exact transform, and at these sizes it is fast enough.
#include <cstdint>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tq::keelmaw::spectrogram {

inline constexpr int64_t kMaxImageInput = int64_t(64) << 20;
inline constexpr int64_t kMaxPixels = 24000000;
inline constexpr int64_t kMaxAudioInput = int64_t(128) << 20;
inline constexpr int64_t kMaxAudioData = int64_t(64) << 20;
inline constexpr int64_t kMaxInsertSamples = int64_t(16) << 20;

struct EncodeOptions {
  double DurationSec = 0;
  int SampleRate = 0;
  double MinHz = 0;
  double MaxHz = 0;
  int Bins = 0;
  int Columns = 0;
  bool Invert = false;
  bool PreserveAspectRatio = false;
  double Gain = 0;
};

struct InsertOptions {
  double DurationSec = 0;
  int SampleRate = 0;
  double MinHz = 0;
  double MaxHz = 0;
  int Bins = 0;
  int Columns = 0;
  bool Invert = false;
  bool PreserveAspectRatio = false;
  double Gain = 0;
  double StartSec = 0;
  double MixLevel = 0;
};

struct ViewOptions {
  int FFTSize = 0;
  int Height = 0;
  int MaxWidth = 0;
  double AspectRatio = 0;
  double MinHz = 0;
  double MaxHz = 0;
  double Brightness = 0;
  double Contrast = 0;
};

struct Output {
  Bytes Data;    // WAV or PNG bytes
  Json Summary;  // the summary map
};

struct Audio {
  int SampleRate = 0;
  int Channels = 0;
  std::vector<double> Samples;  // interleaved, nominally -1..1
};

Result<Output> ImageToWAV(std::span<const uint8_t> image, EncodeOptions opts);
Result<Output> InsertImageIntoAudio(std::span<const uint8_t> image, std::span<const uint8_t> carrier,
                                    const std::string& carrier_name, InsertOptions opts);
Result<Output> AudioSpectrogramPNG(std::span<const uint8_t> audio, const std::string& name, ViewOptions opts);
Result<Audio> DecodeAudio(std::span<const uint8_t> data, const std::string& name);

namespace detail {

// A decoded picture as 8-bit straight RGBA, row by row (the amplitude is
// taken from its 16-bit premultiplied form, computed per sampled pixel).
struct Picture {
  std::string format;  // "png", "jpeg" or "gif"
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// Receives a picture's rows as they are decoded (GIF interlacing delivers
// them out of order), so a caller can keep only the rows it samples.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The size is known from the header; an error stops the decode.
  virtual Status Begin(const std::string& format, int width, int height) = 0;
  // Row y as width * 4 bytes of 8-bit straight RGBA.
  virtual void Row(int y, const uint8_t* rgba) = 0;
};
// JPEG and GIF hold one row at a time; PNG decodes whole, after a header
// whose size the file could not hold has been refused.
Status decodePictureRows(std::span<const uint8_t> data, RowSink& sink);
// The whole picture (for tests and tools that want every pixel).
Result<Picture> decodePicture(std::span<const uint8_t> data);
Result<Bytes> encodePNG(int width, int height, const std::vector<uint8_t>& rgba);
Result<Bytes> encodeWAV(int rate, int channels, const std::vector<double>& samples);
void fft(std::vector<double>& re, std::vector<double>& im);
int nearestPowerOfTwo(int v);
EncodeOptions normalizeEncodeOptions(EncodeOptions o, int width, int height);
ViewOptions normalizeViewOptions(ViewOptions o, int rate);
void palette(double v, uint8_t rgb[3]);

}  // namespace detail

}  // namespace tq::keelmaw::spectrogram
