// The inflaters: streams built here with zlib's own deflater, checksums and
// framing errors, and the output cap against streams that expand far past it.
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/transforms/transforms.hpp"

namespace tq::keelmaw::transforms {
namespace {

enum class Wrap { Zlib = 15, Raw = -15, Gzip = 31 };

// Deflates `count` copies of `fill` (streamed, so large outputs stay cheap to build).
Bytes Deflate(Wrap w, size_t count, uint8_t fill = 0, int level = 9) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, int(w), 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> in(1 << 20, fill);
  Bytes out;
  uint8_t buf[1 << 16];
  size_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    size_t n = std::min(left, in.size());
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = in.data();
    zs.avail_in = uInt(n);
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

Bytes DeflateText(Wrap w, std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, int(w), 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, uLong(text.size())) + 64);
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A gzip stream that would expand to `mib` MiB of zeros, built from one
// flushed block repeated (blocks after a full flush stand alone), so it is
// cheap to make however far it reaches.
Bytes GzipBomb(size_t mib) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, int(Wrap::Raw), 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> zeros(1 << 20, 0);
  Bytes block(1 << 16);
  zs.next_in = zeros.data();
  zs.avail_in = uInt(zeros.size());
  zs.next_out = block.data();
  zs.avail_out = uInt(block.size());
  EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
  EXPECT_EQ(zs.avail_in, 0u);
  block.resize(block.size() - zs.avail_out);
  Bytes tail(64);
  zs.next_out = tail.data();
  zs.avail_out = uInt(tail.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  tail.resize(tail.size() - zs.avail_out);
  deflateEnd(&zs);
  Bytes out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  out.reserve(out.size() + block.size() * mib + tail.size() + 8);
  for (size_t i = 0; i < mib; ++i) out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), tail.begin(), tail.end());
  for (int i = 0; i < 8; ++i) out.push_back(0);  // never reached
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Inflate, CapIsExactlySixtyFourMiB) {
  for (Wrap w : {Wrap::Zlib, Wrap::Raw, Wrap::Gzip}) {
    auto fn = w == Wrap::Zlib ? InflateZlib : w == Wrap::Raw ? InflateRaw : InflateGzip;
    auto exact = fn(Deflate(w, kMaxInflateOutput, 0x61));
    ASSERT_TRUE(exact.has_value()) << int(w) << ": " << exact.error().Text();
    EXPECT_EQ(exact->size(), kMaxInflateOutput);
    EXPECT_EQ((*exact)[kMaxInflateOutput - 1], 0x61);
    auto over = fn(Deflate(w, kMaxInflateOutput + 1, 0x61));
    ASSERT_FALSE(over.has_value()) << int(w);
    EXPECT_EQ(over.error().Text(), "decompressed output exceeds 64 MiB limit");
  }
}

TEST(Inflate, BombStopsAtTheCap) {
  // A few MiB of input that would expand to 16 GiB: refused after 64 MiB.
  Bytes bomb = GzipBomb(16384);
  ASSERT_LT(bomb.size(), size_t(32) << 20);
  // The framing is sound: a short one inflates in full.
  Bytes small = GzipBomb(3);
  EXPECT_EQ(InflateRaw(Bytes(small.begin() + 10, small.end() - 8)).value().size(), size_t(3) << 20);
  auto t0 = std::chrono::steady_clock::now();
  auto r = InflateGzip(bomb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "decompressed output exceeds 64 MiB limit");
  // Each format is tried in turn; none gives an unbounded output.
  auto a = Apply(bomb, "inflate", "");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "no decompression succeeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// Every intermediate output of a pipeline is kept, so the budget covers them
// all: a bomb inflated to the cap, then expanding encoders.
TEST(Pipeline, HeldOutputsStayWithinTheBudget) {
  Bytes bomb = Deflate(Wrap::Raw, kMaxInflateOutput, 0x61);
  std::vector<Step> steps = {{"inflate", "raw"}, {"hex.encode", ""}, {"hex.encode", ""}, {"hex.encode", ""}};
  auto r = ApplyPipeline(bomb, steps);
  ASSERT_FALSE(r.Err.has_value());
  // input + 64 MiB + 128 MiB fits; the next hex encode (256 MiB) would not.
  EXPECT_EQ(r.Outputs.size(), 3u);
  EXPECT_EQ(r.Err.error().Text(), "step 3: pipeline output exceeds 256 MiB");
  size_t held = 0;
  for (const auto& o : r.Outputs) held += o.size();
  EXPECT_LE(held, kMaxPipelineOutput);

  std::vector<Step> many(kMaxPipelineSteps + 1, Step{"rot13", ""});
  auto m = ApplyPipeline(Bytes{'a'}, many);
  ASSERT_FALSE(m.Err.has_value());
  EXPECT_EQ(m.Outputs.size(), 1u);
  EXPECT_EQ(m.Err.error().Text(), "pipeline has 65 steps, the limit is 64");
  many.pop_back();
  EXPECT_TRUE(ApplyPipeline(Bytes{'a'}, many).Err.has_value());
}

TEST(Inflate, FramingAndChecksums) {
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
  Bytes z = DeflateText(Wrap::Zlib, text);
  Bytes raw = DeflateText(Wrap::Raw, text);
  Bytes gz = DeflateText(Wrap::Gzip, text);

  // Bytes after the end are ignored by zlib and raw DEFLATE.
  EXPECT_EQ(Text(InflateZlib(Cat(z, ToBytes("junk"))).value()), text);
  EXPECT_EQ(Text(InflateRaw(Cat(raw, ToBytes("junk"))).value()), text);
  // gzip members follow one another; anything else after them fails.
  EXPECT_EQ(Text(InflateGzip(Cat(gz, gz)).value()), text + text);
  EXPECT_FALSE(InflateGzip(Cat(gz, ToBytes("junk"))).has_value());
  EXPECT_FALSE(InflateGzip(Cat(gz, Bytes{0x1f})).has_value());

  Bytes bad_adler = z;
  bad_adler.back() ^= 1;
  Bytes bad_crc = gz;
  bad_crc[gz.size() - 8] ^= 1;
  Bytes bad_len = gz;
  bad_len[gz.size() - 4] ^= 1;
  Bytes bad_method = z;
  bad_method[0] = 0x79;  // method 9, check bits still wrong
  Bytes bad_block = raw;
  bad_block[0] |= 0x06;  // reserved block type 3
  Bytes no_magic = gz;
  no_magic[0] = 0x1e;
  Bytes dict = {0x78, 0xbb, 0x00, 0x00, 0x00, 0x01};  // FDICT set, valid check bits
  ASSERT_EQ(((0x78 << 8) | 0xbb) % 31, 0);

  struct Case {
    const char* name;
    Result<Bytes> got;
    const char* want;
  } cases[] = {
      {"adler", InflateZlib(bad_adler), "zlib: incorrect data check"},
      {"crc", InflateGzip(bad_crc), "gzip: incorrect data check"},
      {"length", InflateGzip(bad_len), "gzip: incorrect length check"},
      {"method", InflateZlib(bad_method), "zlib: incorrect header check"},
      {"block", InflateRaw(bad_block), "flate: invalid block type"},
      {"magic", InflateGzip(no_magic), "gzip: incorrect header check"},
      {"dictionary", InflateZlib(dict), "zlib: stream needs a preset dictionary"},
      {"truncated zlib", InflateZlib(Bytes(z.begin(), z.end() - 3)), "zlib: unexpected EOF"},
      {"truncated gzip", InflateGzip(Bytes(gz.begin(), gz.begin() + 5)), "gzip: unexpected EOF"},
      {"truncated raw", InflateRaw(Bytes(raw.begin(), raw.begin() + 4)), "flate: unexpected EOF"},
      {"empty", InflateZlib({}), "zlib: unexpected EOF"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Text(), c.want) << c.name;
  }
}

TEST(Inflate, TryOrderAndNames) {
  const std::string text = "payload payload payload";
  struct Case {
    Bytes in;
    const char* name;
  } cases[] = {
      {DeflateText(Wrap::Gzip, text), "gzip"},
      {DeflateText(Wrap::Zlib, text), "zlib"},
      {DeflateText(Wrap::Raw, text), "raw"},
  };
  for (const auto& c : cases) {
    auto r = TryInflate(c.in);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(Text(r->first), text);
    EXPECT_EQ(r->second, c.name);
    for (const char* arg : {"", "auto", "AUTO", "other"}) EXPECT_EQ(Text(Apply(c.in, "inflate", arg).value()), text);
    EXPECT_EQ(Text(Apply(c.in, "inflate", c.name).value()), text);
  }
  EXPECT_FALSE(Apply(cases[1].in, "inflate", "gzip").has_value());
  auto none = TryInflate(ToBytes("\xff\xff\xff\xff not compressed"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no decompression succeeded");
}

}  // namespace
}  // namespace tq::keelmaw::transforms
