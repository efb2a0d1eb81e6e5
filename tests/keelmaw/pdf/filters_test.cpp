// Filters and predictors: hand-checked vectors, round trips against Python's
// zlib and base64 (ASCII85), and the caps that stop hostile streams early.
#include <zlib.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/pdf/pdf.hpp"
#include "tool.hpp"

namespace tq::keelmaw::pdf {
namespace {

using testing::Sh;
using testing::ShellQuote;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

std::string Err(const Result<Bytes>& r) { return r ? std::string("<ok>") : r.error().Text(); }

struct Vector {
  const char* filter;
  Bytes in;
  Bytes want;  // empty with an error set
  const char* err;
};

TEST(Filters, HandCheckedVectors) {
  const Vector cases[] = {
      {"ASCIIHexDecode", B("48 65 6c 6C 6f>"), B("Hello"), nullptr},
      {"AHx", B("414>"), H({0x41, 0x40}), nullptr},
      {"AHx", B("4 1\n4g2"), H({0x41, 0x42}), nullptr},  // white space and other bytes skipped, no ">"
      {"AHx", B(">41"), {}, nullptr},
      {"ASCII85Decode", B("z"), Bytes(4, 0), nullptr},
      {"A85", B("<~zz~>"), Bytes(8, 0), nullptr},
      {"A85", B("!!z"), {}, "ASCII85: invalid byte 0x7a"},
      {"A85", B("87cURD]i,\"Ebo80~>"), B("Hello World!"), nullptr},
      {"A85", B("87cURD]i,\"Ebo80A~>"), B("Hello World!"), nullptr},  // a lone digit adds nothing
      {"A85", B("87cUR\n D]i,\"Ebo8"), B("Hello World"), nullptr},  // partial group of 4 digits: 3 bytes
      {"A85", B("v"), {}, "ASCII85: invalid byte 0x76"},
      {"A85", B("~anything"), {}, nullptr},
      {"RunLengthDecode", H({0x02, 0x61, 0x62, 0x63, 0xFE, 0x78, 0x80}), B("abcxxx"), nullptr},
      {"RL", H({0x00, 0x41}), B("A"), nullptr},  // no end marker: ends at the input's end
      {"RL", H({0x00, 0x41, 0xFE}), {}, "RunLength: truncated run"},
      {"RL", H({0x03, 0x41}), {}, "RunLength: truncated literal"},
      {"RL", H({0x81, 0x5A, 0x80, 0x41}), Bytes(128, 0x5A), nullptr},
      {"DCTDecode", H({0xFF, 0xD8, 0x00}), H({0xFF, 0xD8, 0x00}), nullptr},
      {"JPXDecode", B("raw"), B("raw"), nullptr},
      {"DCT", B("raw"), B("raw"), nullptr},
      {"CCF", B("x"), {}, "CCITTFaxDecode not supported (returns raw bytes)"},
      {"CCITTFaxDecode", B("x"), {}, "CCITTFaxDecode not supported (returns raw bytes)"},
      {"JBIG2Decode", B("x"), {}, "JBIG2Decode not supported"},
      {"Crypt", B("x"), {}, "Crypt filter not supported"},
      {"flatedecode", B("x"), {}, "unknown filter \"flatedecode\""},
      {"", B("x"), {}, "unknown filter \"\""},
      {"A/B", B("x"), {}, "unknown filter \"A/B\""},
  };
  for (const auto& c : cases) {
    auto r = ApplyFilter(c.filter, c.in);
    if (c.err) {
      EXPECT_EQ(Err(r), c.err) << c.filter;
    } else {
      ASSERT_TRUE(r) << c.filter << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.filter;
    }
  }
}

// Packs codes MSB first at the given widths.
Bytes PackCodes(const std::vector<std::pair<unsigned, int>>& codes) {
  Bytes out;
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, w] : codes) {
    acc = acc << w | code;
    bits += w;
    while (bits >= 8) {
      out.push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

TEST(Filters, LZWVectors) {
  auto r = ApplyFilter("LZWDecode", PackCodes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, H({0x41, 0x42, 0x41, 0x42}));
  EXPECT_EQ(Err(ApplyFilter("LZW", PackCodes({{258, 9}}))), "LZW: invalid code");
  // The code equal to the table length repeats the previous string plus its first byte.
  r = ApplyFilter("LZW", PackCodes({{65, 9}, {66, 9}, {259, 9}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("ABBB"));
  // Data ending in the middle of a code ends the output quietly.
  Bytes cut = PackCodes({{65, 9}, {66, 9}, {67, 9}});
  cut.pop_back();
  r = ApplyFilter("LZW", cut);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, B("AB"));
}

// A PDF LZW encoder (early change), written for the test from the format's
// rules, to drive the decoder through width changes and table resets.
Bytes LZWEncode(const Bytes& data) {
  std::vector<std::pair<unsigned, int>> codes;
  std::map<std::string, unsigned> table;
  unsigned next = 258;
  int w = 9;
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) table[std::string(1, char(i))] = unsigned(i);
    next = 258;
    w = 9;
  };
  auto widen = [&] { w = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9; };
  reset();
  codes.push_back({256, 9});
  std::string s;
  for (uint8_t c : data) {
    std::string sc = s + char(c);
    if (table.count(sc)) {
      s = sc;
      continue;
    }
    codes.push_back({table[s], w});
    table[sc] = next++;
    widen();
    if (next >= 4000) {
      codes.push_back({256, w});
      reset();
    }
    s = std::string(1, char(c));
  }
  if (!s.empty()) {
    codes.push_back({table[s], w});
    ++next;
    widen();
  }
  codes.push_back({257, w});
  return PackCodes(codes);
}

TEST(Filters, LZWRoundTripThroughWidthChangesAndResets) {
  std::mt19937 rng(7);
  Bytes data;
  for (int i = 0; i < 60000; ++i) data.push_back(uint8_t("abcdefgh"[rng() % 8] + (rng() % 50 == 0 ? 20 : 0)));
  auto r = ApplyFilter("LZWDecode", LZWEncode(data));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, data);
}

std::string Py(const std::string& code) {
  auto r = Sh(std::string(tq::testing::kPython) + " -c " + ShellQuote(code));
  EXPECT_EQ(r.status, 0) << code;
  return r.out;
}

TEST(Filters, AgreeWithPythonZlibAndBase64) {
  // Python compresses and encodes a fixed pseudo-random text; we decode it.
  const std::string mk = "import random,zlib,base64,binascii,sys\n"
                         "random.seed(5)\n"
                         "d=bytes(random.choice(b'pdf stream data \\x00\\xff') for _ in range(50000))\n";
  Bytes want = B(Py(mk + "sys.stdout.buffer.write(d)"));
  ASSERT_EQ(want.size(), 50000u);
  for (const char* name : {"FlateDecode", "Fl"}) {
    auto r = ApplyFilter(name, B(Py(mk + "sys.stdout.buffer.write(zlib.compress(d,9))")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, want);
  }
  // Raw DEFLATE without the zlib header goes through the fallback.
  auto raw = ApplyFilter("FlateDecode", B(Py(mk + "c=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                                                  "sys.stdout.buffer.write(c.compress(d)+c.flush())")));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, want);
  auto a85 = ApplyFilter("ASCII85Decode", B(Py(mk + "sys.stdout.buffer.write(base64.a85encode(d,adobe=True,wrapcol=72))")));
  ASSERT_TRUE(a85) << a85.error().Text();
  EXPECT_EQ(*a85, want);
  auto hex = ApplyFilter("ASCIIHexDecode", B(Py(mk + "sys.stdout.buffer.write(binascii.hexlify(d)+b'>')")));
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, want);
  // A corrupt stream fails with the inflater's own error.
  auto bad = ApplyFilter("Fl", B("\x78\x9c garbage that is not deflate"));
  EXPECT_FALSE(bad);
}

TEST(Filters, OutputCapsStopEarly) {
  // 0x81 repeats the next byte 128 times.
  Bytes runs;
  for (int i = 0; i < (64 << 20) / 128 + 1; ++i) runs.insert(runs.end(), {0x81, 0x00});
  EXPECT_EQ(Err(ApplyFilter("RL", runs)), "decoded stream exceeds 67108864 byte limit");
  Bytes zs((64 << 20) / 4 + 1, 'z');
  EXPECT_EQ(Err(ApplyFilter("A85", zs)), "decoded stream exceeds 67108864 byte limit");
  Bytes exact((64 << 20) / 4, 'z');
  auto ok = ApplyFilter("A85", exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), size_t(64) << 20);
}

TEST(Predictors, PNGAndTIFFVectors) {
  auto r = ApplyPredictor(H({0x02, 0x01, 0x02, 0x02, 0x01, 0x01}), 12, 2, 1, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, H({0x01, 0x02, 0x02, 0x03}));
  r = ApplyPredictor(H({0x02, 0x01, 0x02, 0x02, 0x01, 0x01, 0x07}), 12, 2, 1, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, H({0x01, 0x02, 0x02, 0x03}));
  EXPECT_EQ(Err(ApplyPredictor(H({0x05, 0x01, 0x02}), 12, 2, 1, 8)), "PNG predictor: invalid filter type 5");
  r = ApplyPredictor(H({0x01, 0x01, 0x01, 0x05, 0x00, 0x00}), 2, 3, 1, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, H({0x01, 0x02, 0x03, 0x05, 0x05, 0x05}));
  // Average and Paeth, checked by hand: row 1 = 10 20 | row 2 avg, row 3 paeth.
  r = ApplyPredictor(H({0, 10, 20, 3, 1, 1, 4, 1, 1}), 15, 2, 1, 8);
  ASSERT_TRUE(r);
  // avg: 1 + (0+10)/2 = 6; 1 + (6+20)/2 = 14. paeth row 3: first byte a=0,b=6,c=0 -> b: 7; second a=7,b=14,c=6 ->
  // p=15, pa=8, pb=1, pc=9 -> b: 15.
  EXPECT_EQ(*r, H({10, 20, 6, 14, 7, 15}));
}

TEST(Predictors, ChecksBeforeAllocation) {
  Bytes big((64 << 20) + 1, 0);
  EXPECT_TRUE(ApplyPredictor(big, 1, 1, 1, 8));
  EXPECT_TRUE(ApplyPredictor(big, -3, 0, 0, 0));
  EXPECT_EQ(Err(ApplyPredictor(big, 12, 1, 1, 8)), "predictor input exceeds 67108864 byte limit");
  Bytes d(8, 0);
  EXPECT_EQ(Err(ApplyPredictor(d, 3, 1, 1, 8)), "predictor 3 not supported");
  EXPECT_EQ(Err(ApplyPredictor(d, 16, 1, 1, 8)), "predictor 16 not supported");
  EXPECT_EQ(Err(ApplyPredictor(d, 12, 1, 1, 3)), "predictor bits per component 3 is invalid");
  EXPECT_EQ(Err(ApplyPredictor(d, 12, 0, 1, 8)), "predictor columns and colors must be positive");
  EXPECT_EQ(Err(ApplyPredictor(d, 12, 1, -1, 8)), "predictor columns and colors must be positive");
  EXPECT_EQ(Err(ApplyPredictor(d, 12, int64_t(1) << 40, 1, 8)), "predictor dimensions exceed resource limits");
  EXPECT_EQ(Err(ApplyPredictor(d, 12, INT64_MAX, INT64_MAX, 16)), "predictor dimensions exceed resource limits");
  EXPECT_EQ(Err(ApplyPredictor(d, 2, (int64_t(1) << 25) + 1, 1, 16)), "predictor dimensions exceed resource limits");
  EXPECT_TRUE(ApplyPredictor(d, 2, int64_t(1) << 25, 1, 16));  // exactly 2^29 bits per row
}

}  // namespace
}  // namespace tq::keelmaw::pdf
