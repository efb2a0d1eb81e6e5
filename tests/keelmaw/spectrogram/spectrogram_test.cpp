// Option rules, WAV reading and writing, synthesis, and the spectrogram of
// real audio from sox and lame: a pure tone peaks on its own row, and a
// picture sent through audio and back keeps its shape.
#include <zlib.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/spectrogram/spectrogram.hpp"
#include "support/formats/helpers.hpp"

namespace tq::keelmaw::spectrogram {
namespace {

using tq::testing::ReadAll;
using tq::testing::ShellQuote;
using tq::testing::TempDir;
using tq::testing::WriteAll;

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
bool Have(const std::string& t) { return Sh("command -v " + t) == 0; }
std::span<const uint8_t> B(const std::string& s) { return AsBytes(s); }

std::string Err(const auto& r) { return r ? std::string("<ok>") : r.error().Text(); }

std::string LE16(uint16_t v) { return {char(v), char(v >> 8)}; }
std::string LE32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string Wav(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, const std::string& data, size_t fmtSize = 16) {
  std::string fmt = LE16(tag) + LE16(ch) + LE32(rate) + LE32(rate * ch * bits / 8) + LE16(uint16_t(ch * ((bits + 7) / 8))) + LE16(bits);
  fmt.resize(fmtSize, '\0');
  std::string body = "WAVE" + std::string("fmt ") + LE32(uint32_t(fmt.size())) + fmt + "data" + LE32(uint32_t(data.size())) + data;
  return "RIFF" + LE32(uint32_t(body.size())) + body;
}

// A PNG of w x h: one colour, or fully transparent.
std::string SolidPNG(int w, int h, uint8_t grey, uint8_t alpha) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = grey, px[i + 3] = alpha;
  auto png = detail::encodePNG(w, h, px);
  EXPECT_TRUE(png);
  return std::string(png->begin(), png->end());
}

TEST(Options, EncodeRules) {
  EncodeOptions d{5, 44100, 200, 20000, 160, 768, true, true, 0.85};
  auto sq = ImageToWAV(B(SolidPNG(32, 32, 255, 255)), d);
  ASSERT_TRUE(sq) << Err(sq);
  EXPECT_EQ(sq->Data.size(), 441044u);
  EXPECT_EQ(sq->Summary["minHz"], 200.0);
  EXPECT_EQ(sq->Summary["maxHz"], 20000.0);
  EXPECT_EQ(sq->Summary.size(), 13u);
  auto wide = detail::normalizeEncodeOptions(d, 64, 32);
  EXPECT_DOUBLE_EQ(wide.MaxHz, 10100);
  auto n = detail::normalizeEncodeOptions(EncodeOptions{0, 8000, 0, 0, 0, 0, false, false, 0}, 10, 10);
  EXPECT_DOUBLE_EQ(n.MinHz, 200);
  EXPECT_DOUBLE_EQ(n.MaxHz, 3800);
  EXPECT_DOUBLE_EQ(n.DurationSec, 5);
  EXPECT_EQ(n.Bins, 48);
  EXPECT_EQ(n.Columns, 64);
  EXPECT_DOUBLE_EQ(n.Gain, 0.85);
  auto hi = detail::normalizeEncodeOptions(EncodeOptions{1, 8000, 5000, 0, 0, 0, false, false, 0}, 10, 10);
  EXPECT_DOUBLE_EQ(hi.MinHz, 3900);
  EXPECT_DOUBLE_EQ(hi.MaxHz, 4000);
  auto big = detail::normalizeEncodeOptions(EncodeOptions{100, 1, 0, 0, 1000, 5000, false, false, 7}, 3000, 3000);
  EXPECT_DOUBLE_EQ(big.DurationSec, 60);
  EXPECT_EQ(big.SampleRate, 8000);
  EXPECT_EQ(big.Bins, 384);
  EXPECT_EQ(big.Columns, 2048);
  EXPECT_DOUBLE_EQ(big.Gain, 1);
}

TEST(Options, ViewRules) {
  EXPECT_EQ(detail::nearestPowerOfTwo(3072), 2048);
  EXPECT_EQ(detail::nearestPowerOfTwo(3073), 4096);
  auto v = detail::normalizeViewOptions(ViewOptions{1000, 1024, 0, 0.1, 0, 0, 0, 0}, 8000);
  EXPECT_EQ(v.FFTSize, 1024);
  EXPECT_DOUBLE_EQ(v.AspectRatio, 0.25);
  EXPECT_DOUBLE_EQ(v.MaxHz, 4000);
  EXPECT_EQ(v.MaxWidth, 1400);
  EXPECT_EQ(detail::normalizeViewOptions(ViewOptions{}, 8000).FFTSize, 2048);
  // Height 1024 with the ratio held at 0.25 gives 256 rows.
  std::string tone;
  for (int i = 0; i < 4000; ++i) tone += LE16(uint16_t(int16_t(10000 * std::sin(i * 0.3))));
  auto png = AudioSpectrogramPNG(B(Wav(1, 1, 8000, 16, tone)), "t.wav", ViewOptions{1000, 1024, 0, 0.1, 0, 0, 0, 0});
  ASSERT_TRUE(png) << Err(png);
  EXPECT_EQ(png->Summary["height"], 256);
  EXPECT_EQ(png->Summary.size(), 12u);
  // Audio shorter than one frame gives one column.
  auto one = AudioSpectrogramPNG(B(Wav(1, 1, 8000, 16, tone.substr(0, 200))), "t.wav", ViewOptions{});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Summary["width"], 1);
  uint8_t rgb[3];
  detail::palette(0, rgb);
  EXPECT_EQ(rgb[0], 68);
  detail::palette(1, rgb);
  EXPECT_EQ(rgb[2], 37);
  detail::palette(0.5, rgb);  // halfway between stops 4 and 5
  EXPECT_EQ(rgb[1], 130 + (158 - 130) / 2);
}

TEST(Synthesis, SilenceFadeAndWAVLayout) {
  auto t = ImageToWAV(B(SolidPNG(20, 20, 255, 0)), EncodeOptions{1, 8000, 0, 0, 0, 0, false, false, 0});
  ASSERT_TRUE(t) << Err(t);
  auto a = DecodeAudio(t->Data, "x.wav");
  ASSERT_TRUE(a);
  for (double s : a->Samples) ASSERT_EQ(s, 0);
  auto w = ImageToWAV(B(SolidPNG(20, 20, 255, 255)), EncodeOptions{1, 44100, 0, 0, 0, 0, false, false, 0.5});
  ASSERT_TRUE(w);
  const Bytes& d = w->Data;
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "RIFF");
  EXPECT_EQ(d[22], 1);
  EXPECT_EQ(d[24] | d[25] << 8 | d[26] << 16, 44100);
  auto b = DecodeAudio(d, "");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Samples.size(), 44100u);
  EXPECT_EQ(b->Samples.front(), 0);
  EXPECT_EQ(b->Samples.back(), 0);
  double peak = 0;
  for (double s : b->Samples) peak = std::max(peak, std::abs(s));
  EXPECT_NEAR(peak, 0.5, 0.01);
  // The fade covers 441 samples at each end.
  EXPECT_LT(std::abs(b->Samples[100]), 0.5 * 100 / 441.0 + 0.01);
  EXPECT_EQ(Err(detail::encodeWAV(0, 1, {})), "invalid audio parameters");
}

TEST(Decode, WAVAndMP3Rules) {
  const std::string s16 = LE16(16384) + LE16(uint16_t(-16384));
  auto a = DecodeAudio(B(Wav(1, 2, 8000, 16, s16)), "");
  ASSERT_TRUE(a) << Err(a);
  EXPECT_EQ(a->Channels, 2);
  EXPECT_DOUBLE_EQ(a->Samples[0], 0.5);
  EXPECT_DOUBLE_EQ(a->Samples[1], -0.5);
  auto silent12 = DecodeAudio(B(Wav(1, 1, 8000, 12, s16)), "");
  ASSERT_TRUE(silent12);
  for (double v : silent12->Samples) EXPECT_EQ(v, 0);
  auto ext = DecodeAudio(B(Wav(0xFFFE, 1, 8000, 16, s16, 40)), "");
  ASSERT_TRUE(ext);
  for (double v : ext->Samples) EXPECT_EQ(v, 0);
  EXPECT_EQ(Err(DecodeAudio(B(Wav(1, 9, 8000, 16, std::string(36, '\0'))), "")), "unsupported WAV stream parameters");
  std::string cut = Wav(1, 1, 8000, 16, s16);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(Err(DecodeAudio(B(cut), "")), "invalid WAV chunk size");
  EXPECT_EQ(Err(DecodeAudio(B(Wav(1, 1, 8000, 16, "")), "")), "WAV is missing fmt or data chunk");
  EXPECT_EQ(Err(DecodeAudio({}, "")), "audio file is empty");
  EXPECT_EQ(Err(DecodeAudio(B("hello there"), "a.mp3/x")), "unsupported audio format: load a WAV or MP3 file");
  // A .MP3 name is tried as MP3 whatever the bytes; garbage decodes to nothing.
  EXPECT_EQ(Err(DecodeAudio(B(std::string(5000, 'g')), "song.MP3")), "MP3 decoded no samples");
  EXPECT_EQ(Err(AudioSpectrogramPNG(B("RIFF"), "", ViewOptions{})), "unsupported audio format: load a WAV or MP3 file");
  EXPECT_EQ(Err(ImageToWAV({}, {})), "image file is empty");
  EXPECT_TRUE(Err(ImageToWAV(B("not a picture"), EncodeOptions{})).starts_with("decode image config: "));
}

// A stored NaN or infinity once reached the palette as an index of INT_MIN.
TEST(Decode, SamplesThatAreNotFiniteCountAsSilence) {
  std::string f32, f64;
  const float fs[] = {NAN, INFINITY, -INFINITY, 0.5f};
  const double ds[] = {1e308, -1e308, NAN, 0.25};
  for (int i = 0; i < 4096; ++i) {
    f32.append(reinterpret_cast<const char*>(&fs[i % 4]), 4);
    f64.append(reinterpret_cast<const char*>(&ds[i % 4]), 8);
  }
  auto a = DecodeAudio(B(Wav(3, 1, 8000, 32, f32)), "");
  ASSERT_TRUE(a) << Err(a);
  EXPECT_EQ(a->Samples[0], 0);
  EXPECT_EQ(a->Samples[1], 0);
  EXPECT_EQ(a->Samples[3], 0.5);
  for (const std::string* data : {&f32, &f64}) {
    auto png = AudioSpectrogramPNG(B(Wav(3, 1, 8000, data == &f32 ? 32 : 64, *data)), "x.wav",
                                   ViewOptions{256, 64, 64, NAN, NAN, NAN, NAN, NAN});
    ASSERT_TRUE(png) << Err(png);
    EXPECT_GT(png->Summary["width"].get<int>(), 0);
  }
  uint8_t rgb[3];
  detail::palette(NAN, rgb);  // not a number takes the ramp's first stop
  EXPECT_EQ(rgb[0], 68);
  auto n = detail::normalizeViewOptions(ViewOptions{2048, 512, 1400, NAN, 0, 0, NAN, NAN}, 8000);
  EXPECT_DOUBLE_EQ(n.AspectRatio, 0.25);
  EXPECT_DOUBLE_EQ(n.Brightness, 0.1);
}

TEST(Pictures, DimensionsCheckedFromTheHeader) {
  // A PNG whose header declares 20000 x 20000 pixels in a few bytes is
  // refused before any pixel buffer exists (libpng itself refuses 100000).
  std::string png = SolidPNG(1, 1, 0, 255);
  const std::string dims("\x00\x00\x4E\x20\x00\x00\x4E\x20", 8);  // 20000, 20000
  png.replace(16, 8, dims);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[size_t(29 + i)] = char(crc >> (24 - 8 * i));
  EXPECT_EQ(Err(ImageToWAV(B(png), EncodeOptions{})), "image dimensions are too large: 20000x20000 exceeds 24000000 pixels");
  // The same for a GIF's logical screen.
  std::string gif = std::string("GIF89a\xA0\x86\xA0\x86\x00\x00\x00", 13) + ";";
  EXPECT_EQ(Err(ImageToWAV(B(gif), EncodeOptions{})), "image dimensions are too large: 34464x34464 exceeds 24000000 pixels");
  // 4000 x 6000 fits the pixel cap, but a file of a few hundred bytes cannot
  // hold its data: refused before the pixel buffer is made.
  std::string tall = SolidPNG(1, 1, 0, 255);
  tall.replace(16, 8, std::string("\x00\x00\x0F\xA0\x00\x00\x17\x70", 8));
  const uLong crc2 = crc32(0, reinterpret_cast<const Bytef*>(tall.data() + 12), 17);
  for (int i = 0; i < 4; ++i) tall[size_t(29 + i)] = char(crc2 >> (24 - 8 * i));
  EXPECT_EQ(Err(ImageToWAV(B(tall), EncodeOptions{})), "decode image: png: image data too short for its dimensions");
  std::string zero = std::string("GIF89a\x00\x00\x05\x00\x00\x00\x00", 13) + ";";
  EXPECT_EQ(Err(ImageToWAV(B(zero), EncodeOptions{})), "image has no pixels");
}

// Reads our spectrogram PNG back as brightness: the ramp's green channel rises with the level.
struct Shot {
  int w = 0, h = 0;
  std::vector<double> v;
  double at(int x, int y) const { return v[size_t(y) * w + x]; }
};
Shot Brightness(const Bytes& png) {
  auto p = detail::decodePicture(png);
  EXPECT_TRUE(p);
  Shot s{p->width, p->height, {}};
  for (int i = 0; i < s.w * s.h; ++i) s.v.push_back(p->rgba[size_t(i) * 4 + 1] / 255.0);
  return s;
}

TEST(RealAudio, PureTonePeaksOnItsRow) {
  if (!Have("sox") || !Have("lame")) GTEST_SKIP() << "sox or lame missing";
  TempDir t;
  ASSERT_EQ(Sh("sox -n -r 8000 -b 16 -c 1 " + ShellQuote(t / "tone.wav") + " synth 2 sine 1000"), 0);
  ASSERT_EQ(Sh("lame --quiet -b 128 " + ShellQuote(t / "tone.wav") + " " + ShellQuote(t / "tone.mp3")), 0);
  for (const char* f : {"tone.wav", "tone.mp3"}) {
    SCOPED_TRACE(f);
    std::string data = ReadAll(t / f);
    auto r = AudioSpectrogramPNG(B(data), f, ViewOptions{2048, 512, 400, 1, 0, 4000, 1, 1});
    ASSERT_TRUE(r) << Err(r);
    Shot s = Brightness(r->Data);
    const int x = s.w / 2;
    int best = 0;
    for (int y = 0; y < s.h; ++y)
      if (s.at(x, y) > s.at(x, best)) best = y;
    const double f0 = 0 + (double(s.h - best - 1) / (s.h - 1)) * 4000;
    EXPECT_NEAR(f0, 1000, 4000.0 / s.h * 3) << "row " << best;
  }
}

TEST(RealAudio, PictureThroughAudioAndBack) {
  if (!Have("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir t;
  ASSERT_EQ(Sh("/usr/bin/convert -size 64x48 xc:black -fill white -draw 'rectangle 8,8 28,40' -draw 'circle 46,24 56,24' " +
               ShellQuote(t / "p.png")),
            0);
  std::string pic = ReadAll(t / "p.png");
  EncodeOptions e{4, 16000, 500, 7500, 48, 64, false, false, 0.9};
  auto wav = ImageToWAV(B(pic), e);
  ASSERT_TRUE(wav) << Err(wav);
  auto spec = AudioSpectrogramPNG(wav->Data, "p.wav", ViewOptions{512, 96, 128, 1, 500, 7500, 1, 1});
  ASSERT_TRUE(spec) << Err(spec);
  Shot s = Brightness(spec->Data);
  auto src = detail::decodePicture(B(pic));
  ASSERT_TRUE(src);
  // Sample both on the source grid and correlate.
  std::vector<double> a, b;
  for (int gy = 0; gy < 48; ++gy)
    for (int gx = 0; gx < 64; ++gx) {
      a.push_back(src->rgba[(size_t(gy) * 64 + gx) * 4] / 255.0);
      int sx = std::min(s.w - 1, int((gx + 0.5) * s.w / 64));
      int sy = std::min(s.h - 1, int((gy + 0.5) * s.h / 48));
      b.push_back(s.at(sx, sy));
    }
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= a.size();
  mb /= b.size();
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  const double corr = sab / std::sqrt(saa * sbb);
  RecordProperty("correlation", std::to_string(corr));
  EXPECT_GT(corr, 0.75) << corr;  // measured 0.80 with these settings
}

// Every format and GIF interlacing give the grid of the same picture.
TEST(RealAudio, FormatsAndInterlacingAgree) {
  if (!Have("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir t;
  const std::string draw = "-size 40x30 xc:black -fill white -draw 'rectangle 5,5 20,25' ";
  ASSERT_EQ(Sh("/usr/bin/convert " + draw + ShellQuote(t / "a.png")), 0);
  ASSERT_EQ(Sh("/usr/bin/convert " + draw + ShellQuote(t / "a.gif")), 0);
  ASSERT_EQ(Sh("/usr/bin/convert " + draw + "-interlace GIF " + ShellQuote(t / "i.gif")), 0);
  ASSERT_EQ(Sh("/usr/bin/convert " + draw + "-quality 100 " + ShellQuote(t / "a.jpg")), 0);
  EncodeOptions e{0.5, 8000, 0, 0, 30, 40, false, false, 0};
  auto png = ImageToWAV(B(ReadAll(t / "a.png")), e);
  auto gif = ImageToWAV(B(ReadAll(t / "a.gif")), e);
  auto igif = ImageToWAV(B(ReadAll(t / "i.gif")), e);
  auto jpg = ImageToWAV(B(ReadAll(t / "a.jpg")), e);
  ASSERT_TRUE(png && gif && igif && jpg);
  EXPECT_EQ(igif->Summary["imageFormat"], "gif");
  EXPECT_EQ(jpg->Summary["imageFormat"], "jpeg");
  EXPECT_EQ(gif->Data, png->Data);
  EXPECT_EQ(igif->Data, png->Data);
  auto a = DecodeAudio(png->Data, ""), b = DecodeAudio(jpg->Data, "");
  double diff = 0;
  for (size_t i = 0; i < a->Samples.size(); ++i) diff = std::max(diff, std::abs(a->Samples[i] - b->Samples[i]));
  EXPECT_LT(diff, 0.05);  // JPEG's own rounding only
}

TEST(RealAudio, InsertIntoASlowCarrier) {
  if (!Have("sox")) GTEST_SKIP() << "sox missing";
  TempDir t;
  ASSERT_EQ(Sh("sox -n -r 4000 -b 16 -c 2 " + ShellQuote(t / "c.wav") + " synth 1 sine 300 vol 0.5"), 0);
  std::string carrier = ReadAll(t / "c.wav");
  auto r = InsertImageIntoAudio(B(SolidPNG(16, 16, 255, 255)), B(carrier), "c.wav",
                                InsertOptions{1, 0, 0, 0, 0, 0, false, false, 0, 2, 0});
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(r->Summary.size(), 16u);
  EXPECT_EQ(r->Summary["carrierSampleRate"], 4000);
  EXPECT_EQ(r->Summary["carrierChannels"], 2);
  EXPECT_DOUBLE_EQ(r->Summary["mixLevel"].get<double>(), 0.35);
  auto out = DecodeAudio(r->Data, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->SampleRate, 4000);
  EXPECT_EQ(out->Channels, 2);
  // Synthesised at 8000 Hz for 1 s, mixed sample for sample from 2 s: 2 s + 8000 frames.
  EXPECT_EQ(out->Samples.size(), size_t(2) * (8000 + 8000));
  double peak = 0;
  for (double v : out->Samples) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.98 + 1e-4);
}

}  // namespace
}  // namespace tq::keelmaw::spectrogram
