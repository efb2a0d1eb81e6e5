// Stream filters and predictors. Each decoder tests the 64 MiB cap before it
// appends, so a small hostile stream never grows a buffer without bound.
#include <cstdlib>

#include "core/format.hpp"
#include "keelmaw/pdf/pdf.hpp"
#include "keelmaw/transforms/transforms.hpp"

namespace tq::keelmaw::pdf {

namespace {

// Subtracts growth from the limit instead of adding it to current, so the test cannot overflow.
// Reaching the limit exactly is allowed.
Status ensureDecodedSize(size_t current, int64_t growth) {
  if (growth < 0 || int64_t(current) > kMaxDecoded - growth)
    return Failf("decoded stream exceeds %d byte limit", kMaxDecoded);
  return Ok();
}

bool isPDFWhitespace(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that are not hex digits are skipped without an error, and '>' ends the data.
// `pending` holds the first digit of a pair or -1. Two digits make one byte, so the output cannot
// outgrow the input.
Result<Bytes> decodeASCIIHex(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() / 2 + 1);
  int pending = -1;
  for (uint8_t c : data) {
    if (c == '>') break;
    int v = hexValue(c);
    if (v < 0) continue;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(uint8_t(pending << 4 | v));
      pending = -1;
    }
  }
  // A last digit without a partner is the high half of a byte whose low half is 0: "7>" gives
  // 0x70.
  if (pending >= 0) out.push_back(uint8_t(pending << 4));
  return out;
}

// The first digit weighs most: "9jqo^" has the digits 24, 73, 80, 78 and 61, which make
// 0x4D616E20, the text "Man " with its blank.
uint32_t ascii85Value(const uint8_t* d) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) v = v * 85u + d[i];
  return v;
}

// Writes the top n bytes of v, most significant first. A full group writes 4, the shortened last
// group fewer.
Status appendBE32(Bytes& out, uint32_t v, int n) {
  if (auto st = ensureDecodedSize(out.size(), n); !st) return st;
  for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (24 - 8 * i)));
  return Ok();
}

Result<Bytes> decodeASCII85(std::span<const uint8_t> data) {
  size_t i = 0;
  if (data.size() >= 2 && data[0] == '<' && data[1] == '~') i = 2;
  Bytes out;
  out.reserve(data.size());
  uint8_t group[5];
  int n = 0;
  for (; i < data.size(); ++i) {
    uint8_t c = data[i];
    // Skipped even inside a group, so line breaks may fall anywhere.
    if (isPDFWhitespace(c)) continue;
    if (c == '~') break;
    // "z" is short for four zero bytes, but only between groups. Inside a group it goes on to the
    // range test and fails there, as it lies above 'u'.
    if (c == 'z' && n == 0) {
      if (auto st = appendBE32(out, 0, 4); !st) return std::unexpected(st.error());
      continue;
    }
    if (c < '!' || c > 'u') return Failf("ASCII85: invalid byte 0x%02x", unsigned(c));
    group[n++] = uint8_t(c - '!');
    if (n == 5) {
      if (auto st = appendBE32(out, ascii85Value(group), 4); !st) return std::unexpected(st.error());
      n = 0;
    }
  }
  if (n > 0) {
    // A last group of n characters holds n - 1 bytes. Filling up with the highest digit makes up
    // for what the encoder cut off: "9`" becomes 1292118999, whose top byte is 0x4D, or "M", where
    // padding with 0 would give 0x4C. A single leftover character yields no byte.
    for (int k = n; k < 5; ++k) group[k] = 84;
    if (auto st = appendBE32(out, ascii85Value(group), n - 1); !st) return std::unexpected(st.error());
  }
  return out;
}

// A length byte below 128 copies the next L + 1 bytes, one above 128 repeats the next byte 257 - L
// times, and 128 ends the data. So 2 copies three bytes and 254 repeats one byte three times.
// Input that stops without the 128 is accepted if its last run is complete.
Result<Bytes> decodeRunLength(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    unsigned L = data[i];
    if (L == 128) break;
    if (L > 128) {
      if (i + 1 >= data.size()) return Fail("RunLength: truncated run");
      int64_t count = 257 - int64_t(L);
      if (auto st = ensureDecodedSize(out.size(), count); !st) return std::unexpected(st.error());
      out.insert(out.end(), size_t(count), data[i + 1]);
      i += 2;
    } else {
      size_t count = L + 1;
      // i + 1 is at most data.size() here, so the subtraction cannot wrap.
      if (data.size() - (i + 1) < count) return Fail("RunLength: truncated literal");
      if (auto st = ensureDecodedSize(out.size(), int64_t(count)); !st) return std::unexpected(st.error());
      out.insert(out.end(), data.begin() + ptrdiff_t(i + 1), data.begin() + ptrdiff_t(i + 1 + count));
      i += L + 2;
    }
  }
  return out;
}

}  // namespace

namespace detail {

// Bits most significant first; a failed read still consumes what it took.
struct bitReader {
  std::span<const uint8_t> data;
  uint64_t pos = 0;

  // Builds the value bit by bit, so a code may cross byte borders: 80 0B 60 read nine bits at a
  // time gives 256, then 45.
  Result<uint32_t> read(int width) {
    if (width < 1 || width > 32) return Fail("bitReader: bad width");
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) {
      if (pos >= uint64_t(data.size()) * 8) return Fail("bitReader: EOF");
      uint8_t byte = data[size_t(pos / 8)];
      v = v << 1 | ((byte >> (7 - pos % 8)) & 1u);
      ++pos;
    }
    return uint32_t(v);
  }
};

}  // namespace detail

namespace {

// Table entries are spans of the output: an entry is always the previous
// string plus the next byte written, and the two lie side by side there.
Result<Bytes> decodeLZW(std::span<const uint8_t> data) {
  struct Entry {
    size_t off;
    size_t len;
  };
  constexpr size_t kTableMax = 4096;
  Bytes out;
  out.reserve(data.size());
  std::vector<Entry> table;
  table.reserve(kTableMax);
  // Codes 0 to 255 are single bytes, 256 clears and 257 ends, so learned strings start at 258. The
  // rows below that only keep index and code equal and are never read.
  auto reset = [&] { table.resize(258); };
  reset();
  // Entries 0-255 live outside the output: keep their bytes apart.
  uint8_t singles[256];
  for (int i = 0; i < 256; ++i) singles[i] = uint8_t(i);
  int width = 9;
  bool havePrev = false;
  size_t prevOff = 0, prevLen = 0;  // previous string in the output
  detail::bitReader br{data};
  for (;;) {
    auto code = br.read(width);
    // Running out of bits counts as the end code, so a cut-off stream returns what was decoded so
    // far.
    if (!code || *code == 257) return out;
    uint32_t c = *code;
    if (c == 256) {
      reset();
      width = 9;
      // The first code after a clear has no string before it and so adds no table entry.
      havePrev = false;
      continue;
    }
    size_t start = out.size();
    size_t len;
    if (c < table.size()) {
      if (c < 256) {
        len = 1;
        if (auto st = ensureDecodedSize(out.size(), 1); !st) return std::unexpected(st.error());
        out.push_back(singles[c]);
      } else {
        Entry e = table[c];
        len = e.len;
        if (auto st = ensureDecodedSize(out.size(), int64_t(len)); !st) return std::unexpected(st.error());
        // resize may move the buffer, which is why entries hold offsets and the iterators are
        // taken afterwards. The entry lies wholly before start, so source and target do not
        // overlap.
        out.resize(out.size() + len);
        std::copy(out.begin() + ptrdiff_t(e.off), out.begin() + ptrdiff_t(e.off + len), out.begin() + ptrdiff_t(start));
      }
    } else if (c == table.size() && havePrev) {
      // The code names the entry that this very step will add, so its string must be the previous
      // one plus that string's own first byte. Codes 65 and 258 give "A" and then "AA".
      len = prevLen + 1;
      if (auto st = ensureDecodedSize(out.size(), int64_t(len)); !st) return std::unexpected(st.error());
      out.resize(out.size() + len);
      std::copy(out.begin() + ptrdiff_t(prevOff), out.begin() + ptrdiff_t(prevOff + prevLen),
                out.begin() + ptrdiff_t(start));
      out[start + prevLen] = out[prevOff];
    } else {
      return Fail("LZW: invalid code");
    }
    if (havePrev) {
      // previous string followed by this string's first byte, which sits right after it
      table.push_back({prevOff, prevLen + 1});
      size_t n = table.size();
      // The width grows one entry early, as with PDF's default EarlyChange of 1: once the table
      // has 511 entries, not 512, the next code is read with 10 bits.
      if (n == 511 || n == 1023 || n == 2047) {
        ++width;
      } else if (n >= kTableMax) {
        // A full table starts over just as after a clear code, which also keeps the width from
        // passing 12 bits.
        reset();
        width = 9;
        havePrev = false;
        continue;
      }
    }
    havePrev = true;
    prevOff = start;
    prevLen = len;
  }
}

using FilterFn = Result<Bytes> (*)(std::span<const uint8_t>);

// If the zlib reading fails, the same bytes are tried from the start as raw deflate, and an error
// then comes from that second attempt.
Result<Bytes> flate(std::span<const uint8_t> data) {
  auto z = transforms::InflateZlib(data);
  if (z) return z;
  return transforms::InflateRaw(data);
}
// The image formats routed here stay encoded: the caller gets a copy of the stream's bytes.
Result<Bytes> passThrough(std::span<const uint8_t> data) { return Bytes(data.begin(), data.end()); }
// The three filters that follow are known by name but not decoded. Their rows let ApplyFilter say
// so instead of calling the name unknown.
Result<Bytes> ccitt(std::span<const uint8_t>) { return Fail("CCITTFaxDecode not supported (returns raw bytes)"); }
Result<Bytes> jbig2(std::span<const uint8_t>) { return Fail("JBIG2Decode not supported"); }
Result<Bytes> crypt(std::span<const uint8_t>) { return Fail("Crypt filter not supported"); }

struct FilterRow {
  std::string_view name;
  FilterFn fn;
};

// The one table of filters: a new filter is one row.
constexpr FilterRow kFilters[] = {
    {"FlateDecode", flate},       {"Fl", flate},
    {"LZWDecode", decodeLZW},     {"LZW", decodeLZW},
    {"ASCII85Decode", decodeASCII85}, {"A85", decodeASCII85},
    {"ASCIIHexDecode", decodeASCIIHex}, {"AHx", decodeASCIIHex},
    {"RunLengthDecode", decodeRunLength}, {"RL", decodeRunLength},
    {"DCTDecode", passThrough},   {"DCT", passThrough},
    {"JPXDecode", passThrough},   {"CCITTFaxDecode", ccitt},
    {"CCF", ccitt},               {"JBIG2Decode", jbig2},
    {"Crypt", crypt},
};

// Both are whole bytes, rounded up: 100 columns of 3 colors at 8 bits give 3 and 300, and 10
// columns of 1 color at 1 bit give 1 and 2.
struct Geometry {
  int64_t bpp;
  int64_t rowLen;
};

Result<Geometry> predictorGeometry(int64_t columns, int64_t colors, int64_t bpc) {
  if (columns <= 0 || colors <= 0) return Fail("predictor columns and colors must be positive");
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
    return Failf("predictor bits per component %d is invalid", bpc);
  int64_t bitsPerPixel = 0, bitsPerRow = 0;
  // The factors are only known to be positive, so the products are checked for overflow before the
  // row limit. A row of at least one bit also keeps rowLen from being 0, by which ApplyPredictor
  // divides.
  if (__builtin_mul_overflow(colors, bpc, &bitsPerPixel) || bitsPerPixel <= 0 ||
      __builtin_mul_overflow(columns, bitsPerPixel, &bitsPerRow) || bitsPerRow < 1 ||
      bitsPerRow > kMaxPredictorRowBits)
    return Fail("predictor dimensions exceed resource limits");
  return Geometry{(bitsPerPixel + 7) / 8, (bitsPerRow + 7) / 8};
}

// Picks the neighbor nearest to left + up - upLeft; for 10, 20 and 15 that is 15. Ties go to left,
// then up, and the order must stay, since the encoder made the same choice. The sum can leave the
// byte range, hence int.
uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  if (pb <= pc) return uint8_t(b);
  return uint8_t(c);
}

}  // namespace

// Names must match exactly, including case; the abbreviations have rows of their own.
Result<Bytes> ApplyFilter(std::string_view name, std::span<const uint8_t> data) {
  for (const auto& row : kFilters) {
    if (row.name == name) return row.fn(data);
  }
  return Failf("unknown filter %q", name);
}

Result<Bytes> ApplyPredictor(std::span<const uint8_t> data, int64_t predictor, int64_t columns, int64_t colors,
                             int64_t bpc) {
  // Values below 2 mean no prediction. The data is copied before the geometry is checked, so
  // unusable columns or colors do no harm here.
  if (predictor < 2) return Bytes(data.begin(), data.end());
  if (int64_t(data.size()) > kMaxDecoded) return Failf("predictor input exceeds %d byte limit", kMaxDecoded);
  auto g = predictorGeometry(columns, colors, bpc);
  if (!g) return std::unexpected(g.error());
  if (predictor != 2 && (predictor < 10 || predictor > 15)) return Failf("predictor %d not supported", predictor);
  const size_t bpp = size_t(g->bpp), rowLen = size_t(g->rowLen);
  if (predictor == 2) {
    Bytes out(data.begin(), data.end());
    for (size_t i = bpp; i < out.size(); ++i) {
      // The first pixel of each row has no left neighbor and stays as it is. Going left to right
      // in place, out[i - bpp] is already decoded: 10, 5, 5 with one byte per pixel becomes 10,
      // 15, 20.
      if (i % rowLen >= bpp) out[i] = uint8_t(out[i] + out[i - bpp]);
    }
    return out;
  }
  // Each input row is one type byte and rowLen data bytes. The division leaves out an incomplete
  // last row: 12 bytes with a rowLen of 4 give 2 rows.
  const size_t rows = data.size() / (rowLen + 1);
  Bytes out(rows * rowLen);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* in = data.data() + r * (rowLen + 1);
    // This byte chooses the filter for its row, so predictors 10 to 15 are all decoded alike.
    const uint8_t type = in[0];
    ++in;
    uint8_t* cur = out.data() + r * rowLen;
    // The row above is taken from the decoded output, not the input, so rows must be done in
    // order. Above the first row the neighbors count as 0.
    const uint8_t* prev = r > 0 ? cur - rowLen : nullptr;
    for (size_t i = 0; i < rowLen; ++i) {
      int left = i >= bpp ? cur[i - bpp] : 0;
      int up = prev ? prev[i] : 0;
      int upLeft = (prev && i >= bpp) ? prev[i - bpp] : 0;
      int add;
      switch (type) {
        case 0: add = 0; break;
        case 1: add = left; break;
        case 2: add = up; break;
        // The neighbors are int, so their sum of up to 510 is halved before anything is cut to a
        // byte.
        case 3: add = (left + up) / 2; break;
        case 4: add = paeth(left, up, upLeft); break;
        default: return Failf("PNG predictor: invalid filter type %d", int(type));
      }
      // The sum is kept modulo 256, as the format requires: 200 + 100 gives 44.
      cur[i] = uint8_t(in[i] + add);
    }
  }
  return out;
}

}  // namespace tq::keelmaw::pdf
