// Option rules, picture grid, synthesis, WAV reading and writing, and the
// spectrogram picture.
#include "keelmaw/spectrogram/spectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "core/format.hpp"

namespace tq::keelmaw::spectrogram {

// Gives MP3 input the same Audio shape that decodeWAV builds, so DecodeAudio can return either one
// and the callers that mix or draw need not know the source.
Result<Audio> decodeMP3(std::span<const uint8_t> data);

namespace {

constexpr double kPi = std::numbers::pi;

// A value that is not a number takes the lower bound: every clamped value
// ends up inside [lo, hi], so no later cast or index sees NaN.
double clampFloat(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) return lo;
  if (v > hi) return hi;
  return v;
}
int clampInt(int v, int lo, int hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

using Grid = std::vector<std::vector<double>>;

// What imageGrid hands to synthesize. The options travel with the grid because they are the
// normalised ones: Bins and Columns here are the grid's real dimensions, while the caller's
// originals may still be zero.
struct GridResult {
  // Indexed [bin][column], with bin 0 the lowest frequency and so the bottom of the picture.
  Grid grid;
  EncodeOptions opts;
  std::string format;
  int width = 0, height = 0;
};

// From 8-bit straight RGBA through its 16-bit premultiplied form.
double pixelAmplitude(const uint8_t* px8, bool invert) {
  // Multiplying by 257 widens 8 bits to 16 exactly, as 255 * 257 = 65535. The product on the next
  // lines peaks at 65535 * 65535, which still fits in 32 unsigned bits.
  const uint32_t A = px8[3] * 257u;
  uint32_t px[3];
  for (int k = 0; k < 3; ++k) px[k] = px8[k] * 257u * A / 65535u;
  const double a = A / 65535.0;
  // The smallest non-zero alpha gives 1/255, about 0.0039, so this drops only fully transparent
  // pixels.
  if (a <= 0.001) return 0;
  const double L = (0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]) / 65535.0;
  double v = invert ? 1 - L : L;
  // Weighting by alpha after the inversion matters: a transparent pixel has L = 0, which inverts
  // to 1, and without the factor it would sound at full strength.
  v = clampFloat(v * a, 0, 1);
  // The power darkens mid tones slightly and leaves 0 and 1 in place. An opaque grey of 128 has v
  // = 0.502 and comes out near 0.453.
  return std::pow(v, 1.15);
}

// Samples the grid while the picture decodes: only the grid is kept.
struct GridSink : detail::RowSink {
  // The caller's raw options, to be set before decoding starts; Begin reads them once and
  // everything later uses g.opts.
  EncodeOptions in;
  GridResult g;
  std::vector<std::vector<int>> rowsAt;  // picture line -> grid rows that sample it
  std::vector<int> xs;                   // grid column -> picture column

  // Options are normalised here and not earlier because the default bins and columns and the
  // aspect rule depend on the picture size. The two lookup tables are built once, so Row does no
  // coordinate arithmetic.
  Status Begin(const std::string& format, int W, int H) override {
    g.opts = detail::normalizeEncodeOptions(in, W, H);
    g.format = format;
    g.width = W;
    g.height = H;
    const int bins = g.opts.Bins, cols = g.opts.Columns;
    g.grid.assign(size_t(bins), std::vector<double>(size_t(cols), 0.0));
    rowsAt.assign(size_t(H), {});
    for (int r = 0; r < bins; ++r) {
      int y = std::min(int(std::floor((bins - r - 1 + 0.5) * H / bins)), H - 1);
      // A line shorter pictures reuse may feed several bins, and a tall picture has lines that
      // feed none, hence a list for each line.
      rowsAt[size_t(y)].push_back(r);
    }
    xs.resize(size_t(cols));
    // The same centre sampling across the width: 64 columns over W = 100 make column 0 read pixel
    // 0 and column 63 read pixel 99.
    for (int c = 0; c < cols; ++c) xs[size_t(c)] = std::min(int(std::floor((c + 0.5) * W / cols)), W - 1);
    return Ok();
  }
  // Each line finds its own bins through rowsAt, so lines may arrive in any order. A line outside
  // the announced height is ignored, since it has no entry in the table.
  void Row(int y, const uint8_t* rgba) override {
    if (y < 0 || size_t(y) >= rowsAt.size()) return;
    for (int r : rowsAt[size_t(y)])
      for (size_t c = 0; c < xs.size(); ++c)
        g.grid[size_t(r)][c] = pixelAmplitude(rgba + size_t(xs[c]) * 4, g.opts.Invert);
  }
};

// Checks the input size, then lets the decoder drive a GridSink. The result is the filled grid
// together with the options it was sampled under.
Result<GridResult> imageGrid(std::span<const uint8_t> image, EncodeOptions o) {
  if (image.empty()) return Fail("image file is empty");
  if (int64_t(image.size()) > kMaxImageInput)
    return Failf("image input is too large: %d bytes exceeds %d bytes", image.size(), kMaxImageInput);
  GridSink sink;
  sink.in = o;
  if (auto st = detail::decodePictureRows(image, sink); !st) return std::unexpected(st.error());
  // The size keeps its initial 0 if Begin was never reached, so this also catches a decode that
  // reported success without delivering a picture.
  if (sink.g.width <= 0 || sink.g.height <= 0) return Fail("image has no pixels");
  return std::move(sink.g);
}

// Plays the grid as a bank of sine oscillators, one for each bin, with the columns spread evenly
// over the duration. The grid must have exactly o.Bins rows of o.Columns values, which holds when
// both come from one GridResult.
std::vector<double> synthesize(const Grid& grid, const EncodeOptions& o) {
  const int64_t N = std::max<int64_t>(1, std::llround(o.SampleRate * o.DurationSec));
  const int bins = o.Bins, cols = o.Columns;
  std::vector<double> step(static_cast<size_t>(bins)), phase(static_cast<size_t>(bins), 0.0);
  for (int r = 0; r < bins; ++r) {
    // Bins are spaced linearly and include both ends: 5 bins from 200 to 1000 Hz give 200, 400,
    // 600, 800 and 1000.
    double f = bins == 1 ? o.MinHz : o.MinHz + (double(r) / (bins - 1)) * (o.MaxHz - o.MinHz);
    // Phase advance for one sample in radians. Normalised frequencies reach at most half the
    // sample rate, so a step is at most pi.
    step[size_t(r)] = 2 * kPi * f / o.SampleRate;
  }
  std::vector<double> out(static_cast<size_t>(N));
  for (int64_t s = 0; s < N; ++s) {
    // Position on the column axis, with the first sample on the first column and the last on the
    // last. With 3 columns and N = 5, sample 3 gives x = 1.5, halfway between columns 1 and 2.
    double x = N == 1 ? 0 : double(s) * (cols - 1) / double(N - 1);
    int c0 = int(std::floor(x));
    // On the last column there is no right neighbour, so c1 falls back to the same column and the
    // index stays inside the row.
    int c1 = std::min(c0 + 1, cols - 1);
    c0 = std::min(c0, cols - 1);
    double t = x - c0;
    double sum = 0, total = 0;
    for (int r = 0; r < bins; ++r) {
      const auto& row = grid[size_t(r)];
      // Fading linearly between neighbouring columns avoids a jump in amplitude, which would be
      // heard as a click.
      double amp = (1 - t) * row[size_t(c0)] + t * row[size_t(c1)];
      // A near-silent bin is skipped before its phase moves, so its oscillator pauses and later
      // resumes from the phase where it stopped.
      if (amp < 0.002) continue;
      double& ph = phase[size_t(r)];
      ph += step[size_t(r)];
      // One subtraction is enough because a step never exceeds pi. Keeping the phase small
      // preserves the precision of sin over millions of samples.
      if (ph > 2 * kPi) ph -= 2 * kPi;
      sum += amp * std::sin(ph);
      total += amp;
    }
    // Crowded columns are damped by the root of their summed amplitude, so they do not dominate
    // the peak used below: a total of 4 halves the sum. Sparse columns with a total up to 1 stay
    // as they are.
    out[size_t(s)] = total > 1 ? sum / std::sqrt(total) : sum;
  }
  double peak = 0;
  for (double v : out) peak = std::max(peak, std::abs(v));
  // Scales the loudest sample to Gain. An all-black picture has peak 0 and stays silent, without a
  // division by zero.
  if (peak > 0)
    for (double& v : out) v *= o.Gain / peak;
  // A ramp of 10 ms at each end, 441 samples at 44100 Hz, so the sound does not start or stop
  // abruptly.
  int64_t F = o.SampleRate / 100;
  // Shortens the ramps to half the signal when they would otherwise overlap and attenuate the
  // middle twice.
  if (F > 0 && N != 0 && N < 2 * F) F = N / 2;
  for (int64_t j = 0; j < F; ++j) {
    double k = double(j) / double(F);
    out[size_t(j)] *= k;
    out[size_t(N - 1 - j)] *= k;
  }
  return out;
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A view of the sample data inside the caller's buffer; nothing is copied, so that buffer must
// outlive it. Take one from parseWAV, which makes sure that align is not zero and that a frame has
// room for every channel.
struct WavStream {
  uint16_t tag = 0, channels = 0, align = 0, bits = 0;
  uint32_t rate = 0;
  std::span<const uint8_t> data;
  // Whole frames only: the division drops an incomplete frame at the end of the data.
  size_t frames() const { return data.size() / align; }
  // Stored floats that are not finite (NaN, infinities) count as silence.
  double sample(size_t i, size_t j) const {
    const double v = raw(i, j);
    return std::isfinite(v) ? v : 0;
  }
  double raw(size_t i, size_t j) const {
    // Frames are align bytes apart, which may be more than the channels need; any padding sits
    // after the last channel and is never read.
    const uint8_t* s = data.data() + i * align + j * (bits / 8);
    // WAV stores 8-bit samples unsigned with 128 as silence, unlike the wider integer formats,
    // which are signed.
    if (tag == 1 && bits == 8) return (int(s[0]) - 128) / 128.0;
    if (tag == 1 && bits == 16) return int16_t(le16(s)) / 32768.0;
    // The three bytes go into the top of a 32-bit word and the arithmetic shift brings them down
    // with the sign. FF FF FF becomes FFFFFF00, which is -256, and then -1.
    if (tag == 1 && bits == 24)
      return (int32_t(uint32_t(s[0]) << 8 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 24) >> 8) / 8388608.0;
    if (tag == 1 && bits == 32) return int32_t(le32(s)) / 2147483648.0;
    if (tag == 3 && bits == 32) {
      float f;
      // Copied bytewise because the data may start at any address, where reading through a float
      // pointer would not be valid.
      std::memcpy(&f, s, 4);
      return f;
    }
    if (tag == 3 && bits == 64) {
      double v;
      std::memcpy(&v, s, 8);
      return v;
    }
    return 0;
  }
  // The mean of the channels of frame i (the frame itself for mono).
  double mono(size_t i) const {
    if (channels == 1) return sample(i, 0);
    double sum = 0;
    for (size_t j = 0; j < channels; ++j) sum += sample(i, j);
    return sum / channels;
  }
};

// Walks the whole chunk list before judging the file, so fmt and data may come in either order
// with other chunks between them. If a chunk repeats, the last one counts.
Result<WavStream> parseWAV(std::span<const uint8_t> d) {
  if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
    return Fail("not a WAV file");
  std::span<const uint8_t> fmt, data;
  bool haveFmt = false, haveData = false;
  uint64_t p = 12;
  while (p + 8 <= d.size()) {
    const uint32_t size = le32(d.data() + p + 4);
    // Computed in 64 bits, so a size near 4 GiB cannot wrap round and pass the bounds check.
    const uint64_t end = p + 8 + uint64_t(size);
    if (end > d.size()) return Fail("invalid WAV chunk size");
    std::span<const uint8_t> body = d.subspan(size_t(p + 8), size);
    if (std::memcmp(d.data() + p, "fmt ", 4) == 0) {
      fmt = body;
      haveFmt = true;
    } else if (std::memcmp(d.data() + p, "data", 4) == 0) {
      data = body;
      haveData = true;
    }
    // Chunks are padded to an even length that the size field does not count. A chunk at 12 with
    // size 5 ends at 25 and the next begins at 26.
    p = end + (size & 1);
  }
  if (!haveFmt || fmt.size() < 16 || !haveData || data.empty()) return Fail("WAV is missing fmt or data chunk");
  WavStream w;
  w.tag = le16(fmt.data());
  w.channels = le16(fmt.data() + 2);
  w.rate = le32(fmt.data() + 4);
  w.align = le16(fmt.data() + 12);
  w.bits = le16(fmt.data() + 14);
  w.data = data;
  // align is the divisor in frames(), and with at least one channel this test keeps it at 1 or
  // more.
  if (w.channels == 0 || w.channels > 8 || w.rate == 0 || w.align < w.channels)
    return Fail("unsupported WAV stream parameters");
  if (int64_t(data.size()) > kMaxAudioData) return Fail("audio data is too large to decode safely");
  // Ensures that the last channel's sample lies inside its frame: two channels of 16 bits need
  // align to be at least 4.
  if (w.bits < 8 || w.align < w.channels * (w.bits / 8)) return Fail("unsupported WAV bit depth");
  // The rate is later stored as an int, where a larger value would turn negative.
  if (w.rate > uint32_t(INT32_MAX)) w.rate = uint32_t(INT32_MAX);
  return w;
}

Result<Audio> decodeWAV(std::span<const uint8_t> d) {
  auto w = parseWAV(d);
  if (!w) return std::unexpected(w.error());
  Audio a;
  a.SampleRate = int(w->rate);
  a.Channels = w->channels;
  const size_t frames = w->frames();
  a.Samples.resize(frames * w->channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t j = 0; j < w->channels; ++j) a.Samples[i * w->channels + j] = w->sample(i, j);
  return a;
}

bool isMP3(std::span<const uint8_t> d, const std::string& name) {
  size_t dot = name.rfind('.');
  // A dot followed by a slash belongs to a directory: "a.mp3/track" has no extension here and is
  // judged by its bytes.
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
    std::string ext = name.substr(dot);
    for (auto& c : ext) c = char(std::tolower(uint8_t(c)));
    if (ext == ".mp3") return true;
  }
  if (d.size() >= 3 && d[0] == 'I' && d[1] == 'D' && d[2] == '3') return true;
  // MPEG audio frames open with eleven set bits: the whole first byte and the top three bits of
  // the second.
  return d.size() >= 3 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0;
}

// In place: frame i's mean is written at i, never past what is still read.
std::vector<double> toMono(Audio&& a) {
  // Mono needs no work and its buffer is handed over as it is. The test also keeps a channel count
  // of 0 away from the division.
  if (a.Channels <= 1) return std::move(a.Samples);
  const size_t frames = a.Samples.size() / size_t(a.Channels);
  std::vector<double>& m = a.Samples;
  for (size_t i = 0; i < frames; ++i) {
    double s = 0;
    for (int j = 0; j < a.Channels; ++j) s += m[i * size_t(a.Channels) + size_t(j)];
    m[i] = s / a.Channels;
  }
  m.resize(frames);
  return std::move(m);
}

}  // namespace

namespace detail {

// Zero or negative settings mean "use the default", and the result is then clamped. The order
// matters: the sample rate fixes nyq, nyq bounds MinHz, and MinHz bounds MaxHz.
EncodeOptions normalizeEncodeOptions(EncodeOptions o, int width, int height) {
  if (o.DurationSec <= 0) o.DurationSec = 5;
  o.DurationSec = clampFloat(o.DurationSec, 0.25, 60);
  if (o.SampleRate <= 0) o.SampleRate = 44100;
  o.SampleRate = clampInt(o.SampleRate, 8000, 96000);
  const double nyq = o.SampleRate / 2.0;
  if (o.MinHz <= 0) o.MinHz = 200;
  // Also replaces an upper limit that is not above the lower one. At 44100 Hz the default is
  // 20000; at 8000 Hz it is 4000 - 200 = 3800.
  if (o.MaxHz <= o.MinHz) o.MaxHz = std::min(nyq - 200, 20000.0);
  o.MinHz = clampFloat(o.MinHz, 20, nyq - 100);
  o.MaxHz = clampFloat(o.MaxHz, o.MinHz + 100, nyq - 50);
  if (o.PreserveAspectRatio && width > 0 && height > 0) {
    // Scales the band by height over width. A 200 by 100 picture over 200 to 10200 Hz keeps half
    // the band and ends at 5200 Hz.
    o.MaxHz = o.MinHz + (double(height) / width) * (o.MaxHz - o.MinHz);
    o.MaxHz = clampFloat(o.MaxHz, o.MinHz + 100, nyq - 50);
  }
  // The default follows the picture within a narrower range than an explicit value may use: a
  // height of 1000 gives 192 bins, though 384 can be requested.
  if (o.Bins <= 0) o.Bins = clampInt(height, 48, 192);
  o.Bins = clampInt(o.Bins, 16, 384);
  if (o.Columns <= 0) o.Columns = clampInt(width, 64, 1024);
  o.Columns = clampInt(o.Columns, 16, 2048);
  if (o.Gain <= 0) o.Gain = 0.85;
  o.Gain = clampFloat(o.Gain, 0.05, 1);
  return o;
}

// The loop finds the first power p that is not below v, then p and p / 2 are compared by distance.
// For 3000, 2048 is 952 away and 4096 is 1096 away, so 2048 wins; a tie such as 3072 goes down.
int nearestPowerOfTwo(int v) {
  int p = 1;
  while (p < v) p <<= 1;
  return (v - p / 2 <= p - v) ? std::max(1, p / 2) : p;
}

// Follows the same default-then-clamp scheme as the encode options, but 0 is a valid MinHz here,
// so only negative values are replaced.
ViewOptions normalizeViewOptions(ViewOptions o, int rate) {
  const double nyq = rate / 2.0;
  if (o.FFTSize <= 0) o.FFTSize = 2048;
  // Clamping first keeps the rounded size in range, since 256 and 8192 are themselves powers of
  // two. fft depends on this rounding.
  o.FFTSize = nearestPowerOfTwo(clampInt(o.FFTSize, 256, 8192));
  if (o.Height <= 0) o.Height = 512;
  o.Height = clampInt(o.Height, 64, 1024);
  if (o.MaxWidth <= 0) o.MaxWidth = 1400;
  o.MaxWidth = clampInt(o.MaxWidth, 64, 2400);
  if (o.AspectRatio <= 0) o.AspectRatio = 1;
  o.AspectRatio = clampFloat(o.AspectRatio, 0.25, 4);
  if (o.MinHz < 0) o.MinHz = 0;
  if (o.MaxHz <= o.MinHz) o.MaxHz = nyq;
  o.MinHz = clampFloat(o.MinHz, 0, nyq - 10);
  o.MaxHz = clampFloat(o.MaxHz, o.MinHz + 10, nyq);
  if (o.Brightness <= 0) o.Brightness = 1;
  o.Brightness = clampFloat(o.Brightness, 0.1, 4);
  if (o.Contrast <= 0) o.Contrast = 1;
  o.Contrast = clampFloat(o.Contrast, 0.1, 4);
  return o;
}

// Transforms in place. Both vectors must have the same length and that length must be a power of
// two. The output is not scaled, so the caller divides by n.
void fft(std::vector<double>& re, std::vector<double>& im) {
  const size_t n = re.size();
  // Puts the input in bit-reversed order. j counts upwards with its carry running from the top bit
  // down: for n = 8 it goes 0, 4, 2, 6 as i goes 0 to 3.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is met twice, once from either side; swapping only when i < j stops the second
    // visit from undoing the first.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // Merges finished transforms of half the length into ones of length len, until one covers all n
  // points.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * kPi / double(len);
    const double wr = std::cos(ang), wi = std::sin(ang);
    for (size_t i = 0; i < n; i += len) {
      double cr = 1, ci = 0;
      for (size_t k = 0; k < len / 2; ++k) {
        const size_t a = i + k, b = i + k + len / 2;
        // Both parts are computed before any write, because the lines below overwrite re[b] and
        // im[b].
        const double tr = re[b] * cr - im[b] * ci, ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        // Turns the factor by one more step of ang. nr holds the new real part back because the
        // next line still needs the old cr.
        const double nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

void palette(double v, uint8_t rgb[3]) {
  static const uint8_t stops[10][3] = {{68, 1, 84},    {72, 40, 120},  {62, 73, 137},  {49, 104, 142}, {38, 130, 142},
                                       {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37}};
  v = clampFloat(v, 0, 1);
  int k = int(std::floor(9 * v));
  // Only v = 1 gets here. It has no following stop to blend with, so the last colour is copied
  // directly.
  if (k >= 9) {
    std::memcpy(rgb, stops[9], 3);
    return;
  }
  // The fraction between two stops. v = 0.5 gives 4.5, so k = 4 and t = 0.5, which blends to 34,
  // 144, 139 after truncation. Only three bytes are written; alpha is left to the caller.
  const double t = 9 * v - k;
  for (int c = 0; c < 3; ++c) rgb[c] = uint8_t(int(stops[k][c] + (stops[k + 1][c] - stops[k][c]) * t));
}

// Writes a 44-byte header and 16-bit PCM. samples is interleaved and should hold a multiple of
// channels.
Result<Bytes> encodeWAV(int rate, int channels, const std::vector<double>& samples) {
  if (rate <= 0 || channels <= 0) return Fail("invalid audio parameters");
  const uint64_t dataBytes = uint64_t(samples.size()) * 2;
  // Adding the 44-byte header to this limit gives 4294967295, so both 32-bit size fields can hold
  // their values.
  if (dataBytes > 4294967251ull) return Fail("audio is too large for a WAV file");
  Bytes out(44 + dataBytes);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
  };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, uint32_t(dataBytes + 36));
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, uint16_t(channels));
  put32(24, uint32_t(rate));
  put32(28, uint32_t(rate) * uint32_t(channels) * 2);
  put16(32, uint16_t(channels * 2));
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, uint32_t(dataBytes));
  for (size_t i = 0; i < samples.size(); ++i) {
    // Clamping comes before the conversion, so loud samples flatten at full scale and do not wrap
    // to the opposite sign. Scaling by 32767 keeps +1 within int16_t.
    const double v = clampFloat(samples[i], -1, 1) * 32767;
    const int16_t s = int16_t(std::lround(v));
    put16(44 + 2 * i, uint16_t(s));
  }
  return out;
}

}  // namespace detail

Result<Audio> DecodeAudio(std::span<const uint8_t> data, const std::string& name) {
  if (data.empty()) return Fail("audio file is empty");
  if (int64_t(data.size()) > kMaxAudioInput)
    return Failf("audio input is too large: %d bytes exceeds %d bytes", data.size(), kMaxAudioInput);
  if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WAVE", 4) == 0)
    return decodeWAV(data);
  // Reached only when the WAV signature is absent, so a WAV file named .mp3 is still read as WAV.
  if (isMP3(data, name)) return decodeMP3(data);
  return Fail("unsupported audio format: load a WAV or MP3 file");
}

Result<Output> ImageToWAV(std::span<const uint8_t> image, EncodeOptions opts) {
  auto g = imageGrid(image, opts);
  if (!g) return std::unexpected(g.error());
  auto samples = synthesize(g->grid, g->opts);
  auto wav = detail::encodeWAV(g->opts.SampleRate, 1, samples);
  if (!wav) return std::unexpected(wav.error());
  // The summary reports the normalised options, so callers see the values that shaped the sound
  // and not the zeros they may have passed.
  const auto& o = g->opts;
  Json s = Json::object();
  s["mode"] = "image-to-wav";
  s["imageFormat"] = g->format;
  s["imageWidth"] = g->width;
  s["imageHeight"] = g->height;
  s["imageAspect"] = double(g->height) / g->width;
  s["durationSec"] = o.DurationSec;
  s["sampleRate"] = o.SampleRate;
  s["minHz"] = o.MinHz;
  s["maxHz"] = o.MaxHz;
  s["bins"] = o.Bins;
  s["columns"] = o.Columns;
  s["preserveAR"] = o.PreserveAspectRatio;
  s["wavBytes"] = wav->size();
  return Output{std::move(*wav), std::move(s)};
}

Result<Output> InsertImageIntoAudio(std::span<const uint8_t> image, std::span<const uint8_t> carrier,
                                    const std::string& carrier_name, InsertOptions in) {
  // A WAV carrier is counted from its header before its samples exist.
  if (carrier.size() >= 12 && std::memcmp(carrier.data(), "RIFF", 4) == 0 &&
      std::memcmp(carrier.data() + 8, "WAVE", 4) == 0) {
    // A carrier that does not parse falls through on purpose: DecodeAudio parses it again below
    // and returns the error.
    if (auto w = parseWAV(carrier); w && int64_t(w->frames()) * w->channels > kMaxInsertSamples) {
      return Failf("insertion needs %d samples, more than the %d this tool builds",
                   int64_t(w->frames()) * w->channels, kMaxInsertSamples);
    }
  }
  auto audio = DecodeAudio(carrier, carrier_name);
  if (!audio) return std::unexpected(audio.error());
  // Filled by position, so the order must match the fields of EncodeOptions. The rate comes from
  // the carrier, not from in.SampleRate, because the signal is added to it frame by frame.
  EncodeOptions e{in.DurationSec, audio->SampleRate, in.MinHz, in.MaxHz, in.Bins, in.Columns,
                  in.Invert, in.PreserveAspectRatio, in.Gain};
  auto g = imageGrid(image, e);
  if (!g) return std::unexpected(g.error());
  auto sig = synthesize(g->grid, g->opts);
  // Written as a negated comparison so that NaN, like zero and negative levels, selects 0.35.
  double mix = !(in.MixLevel > 0) ? 0.35 : std::min(in.MixLevel, 1.0);
  double start = in.StartSec > 0 ? in.StartSec : 0.0;  // NaN counts as 0
  const int ch = audio->Channels;
  const double sd = std::round(double(audio->SampleRate) * start);
  // Stays in double until the limits have passed: a huge or infinite start time then fails the
  // checks below, while casting it to size_t first would be undefined.
  const double needFrames = sd + double(sig.size());
  if (double(ch) * needFrames * 2 > 4294967251.0) return Fail("audio is too large for a WAV file");
  if (double(ch) * needFrames > double(kMaxInsertSamples))
    return Failf("insertion needs %d samples, more than the %d this tool builds", int64_t(double(ch) * needFrames),
                 kMaxInsertSamples);
  const size_t S = size_t(sd), frames = audio->Samples.size() / size_t(ch);
  auto& out = audio->Samples;
  // Grows the carrier only when the picture runs past its end, and fills any gap with silence.
  // With 1000 carrier frames, S = 1500 and 2000 signal frames, the result has 3500 frames.
  out.resize(std::max(frames, S + sig.size()) * size_t(ch), 0.0);
  for (size_t i = 0; i < sig.size(); ++i)
    for (int j = 0; j < ch; ++j) out[(S + i) * size_t(ch) + size_t(j)] += sig[i] * mix;
  // The sum can exceed full scale. Carrier and picture are then turned down together, which keeps
  // their balance: a peak of 1.4 scales everything by 0.7. Quieter results are not raised.
  double peak = 0;
  for (double v : out) peak = std::max(peak, std::abs(v));
  if (peak > 0.98)
    for (double& v : out) v *= 0.98 / peak;
  auto wav = detail::encodeWAV(audio->SampleRate, ch, out);
  if (!wav) return std::unexpected(wav.error());
  const auto& o = g->opts;
  Json s = Json::object();
  s["mode"] = "insert-into-audio";
  s["imageFormat"] = g->format;
  s["imageWidth"] = g->width;
  s["imageHeight"] = g->height;
  s["imageAspect"] = double(g->height) / g->width;
  s["carrierSampleRate"] = audio->SampleRate;
  s["carrierChannels"] = ch;
  s["startSec"] = start;
  s["mixLevel"] = mix;
  s["durationSec"] = o.DurationSec;
  s["minHz"] = o.MinHz;
  s["maxHz"] = o.MaxHz;
  s["bins"] = o.Bins;
  s["columns"] = o.Columns;
  s["preserveAR"] = o.PreserveAspectRatio;
  s["wavBytes"] = wav->size();
  return Output{std::move(*wav), std::move(s)};
}

Result<Output> AudioSpectrogramPNG(std::span<const uint8_t> data, const std::string& name, ViewOptions opts) {
  // Repeats the checks of DecodeAudio because the WAV path below never calls it.
  if (data.empty()) return Fail("audio file is empty");
  if (int64_t(data.size()) > kMaxAudioInput)
    return Failf("audio input is too large: %d bytes exceeds %d bytes", data.size(), kMaxAudioInput);
  // A WAV is read in place: only the frames the picture looks at are decoded.
  int rate = 0, channels = 0;
  size_t count = 0;
  std::vector<double> decoded;
  std::optional<WavStream> wav;
  if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WAVE", 4) == 0) {
    auto w = parseWAV(data);
    if (!w) return std::unexpected(w.error());
    wav = *w;
    rate = int(w->rate);
    channels = w->channels;
    count = w->frames();
  } else {
    auto audio = DecodeAudio(data, name);
    if (!audio) return std::unexpected(audio.error());
    rate = audio->SampleRate;
    channels = audio->Channels;
    decoded = toMono(std::move(*audio));
    count = decoded.size();
  }
  if (count == 0) return Fail("audio contains no samples");
  auto mono = [&](size_t i) { return wav ? wav->mono(i) : decoded[i]; };
  const ViewOptions o = detail::normalizeViewOptions(opts, rate);
  const size_t n = size_t(o.FFTSize);
  const size_t hop = std::max<size_t>(1, n / 4);
  // Counts the windows that fit completely, a quarter window apart: 10240 samples with n = 2048
  // give 8192 / 512 + 1 = 17. Shorter audio gets one window, padded with zeros.
  const size_t frames = count > n ? (count - n) / hop + 1 : 1;
  // Never wider than the number of windows, so short audio makes a narrow picture and does not
  // repeat columns.
  const int width = std::max(1, int(std::min<size_t>(size_t(o.MaxWidth), frames)));
  const int height = clampInt(int(std::lround(o.Height * o.AspectRatio)), 32, 4096);
  std::vector<double> window(n);
  // A Hamming window: it tapers each block towards its ends, which limits the leakage of strong
  // tones into distant bins.
  for (size_t i = 0; i < n; ++i) window[i] = n == 1 ? 1 : 0.54 - 0.46 * std::cos(2 * kPi * double(i) / double(n - 1));
  std::vector<int> bins(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    // The top line is MaxHz and the bottom line is MinHz, matching the upright picture that the
    // encoder lays out.
    double f = o.MinHz + (height == 1 ? 0 : (double(height - y - 1) / (height - 1))) * (o.MaxHz - o.MinHz);
    // Bin b stands for b * rate / n Hz: 1000 Hz at 44100 Hz with n = 2048 is bin 46. The clamp
    // keeps MaxHz = nyq, which maps to n / 2, on the last bin below it.
    bins[size_t(y)] = clampInt(int(std::lround(f * double(n) / rate)), 0, int(n / 2) - 1);
  }
  std::vector<float> levels(size_t(width) * size_t(height));
  float top = -std::numeric_limits<float>::infinity();
  bool any = false;
  std::vector<double> re(n), im(n);
  for (int c = 0; c < width; ++c) {
    // Spreads the columns over the whole recording, with the first and last windows always
    // included. With 83 windows and 64 columns, column 1 takes window 1 and column 63 takes window
    // 82.
    size_t k = (width == 1 || frames == 1) ? 0 : size_t(std::llround(double(c) * double(frames - 1) / double(width - 1)));
    const size_t at = k * hop;
    for (size_t i = 0; i < n; ++i) {
      re[i] = at + i < count ? mono(at + i) * window[i] : 0;
      // fft leaves its results in both arrays, so the imaginary part has to be cleared for every
      // column.
      im[i] = 0;
    }
    detail::fft(re, im);
    for (int y = 0; y < height; ++y) {
      const size_t b = size_t(bins[size_t(y)]);
      // Huge stored floats can overflow the transform; a level stays finite.
      double db = 20 * std::log10(1e-10 + std::hypot(re[b], im[b]) / double(n));
      // The negated test catches NaN as well as infinity. The 1e-10 above handles the other end:
      // digital silence becomes -200 dB and not minus infinity.
      if (!(db < 1e6)) db = 1e6;
      const float lv = float(db);
      levels[size_t(y) * size_t(width) + size_t(c)] = lv;
      if (!any || lv > top) top = lv;
      any = true;
    }
  }
  if (!any) top = -80;
  // Colours are relative to the loudest level in the picture, which is known only after the last
  // column; that is why levels are stored first and coloured in a second pass.
  const double floorDb = top - 80;
  std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < levels.size(); ++i) {
    // Maps the top 80 dB onto 0 to 1. With top at -20 dB, a level of -60 gives 0.5 and anything at
    // or below -100 gives 0.
    double v = clampFloat((levels[i] - floorDb) / 80, 0, 1);
    // Contrast stretches around the middle and brightness then multiplies, so the order shows: 0.7
    // with contrast 2 and brightness 0.5 becomes 0.9, then 0.45.
    v = clampFloat((v - 0.5) * o.Contrast + 0.5, 0, 1);
    v = clampFloat(v * o.Brightness, 0, 1);
    detail::palette(v, &rgba[4 * i]);
    rgba[4 * i + 3] = 255;
  }
  auto png = detail::encodePNG(width, height, rgba);
  if (!png) return std::unexpected(png.error());
  Json s = Json::object();
  s["mode"] = "audio-to-spectrogram";
  s["durationSec"] = double(count) / rate;
  s["sampleRate"] = rate;
  s["channels"] = channels;
  s["minHz"] = o.MinHz;
  s["maxHz"] = o.MaxHz;
  s["fftSize"] = o.FFTSize;
  s["width"] = width;
  s["height"] = height;
  s["aspectRatio"] = o.AspectRatio;
  s["dynamicRange"] = 80;
  s["pngBytes"] = png->size();
  return Output{std::move(*png), std::move(s)};
}

}  // namespace tq::keelmaw::spectrogram
