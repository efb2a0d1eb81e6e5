/*
 * Finds how long a compressed stream is by decoding it and throwing the output away, since these
 * formats do not state their compressed length up front. MeasureStream picks a decoder loop by
 * codec, and each loop feeds input in pieces, reuses one output buffer and returns the bytes
 * consumed only when the decoder reports a proper end. A Budget shared with the scan context
 * limits the work across attempts. RawDeflateDecodes stands apart: it gives only a yes or no on a
 * bounded prefix and charges no budget.
 */
#include "keelmaw/scrydle/validators/measure.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "keelmaw/scrydle/context.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kFeed = 256 * 1024;
constexpr int64_t kAttempt = 64 * 1024;
// 80 MiB leaves room for the 64 MiB dictionary of the largest xz preset plus the decoder's own
// state.
constexpr uint64_t kLzmaMemLimit = uint64_t(80) << 20;
constexpr int64_t kBzip2Attempt = 1024 * 1024;

// Work is counted as input plus output, so a tiny input that expands hugely still runs out.
// Without a context only the fixed cap applies.
struct Budget {
  ScanContext* ctx;
  int64_t limit;  // input read + output produced allowed for this stream
  int64_t used = 0;
  explicit Budget(ScanContext* c) : ctx(c) {
    limit = kMaxMeasuredOutput * 2;
    if (ctx != nullptr) limit = std::min(limit, ctx->Available());
  }
  // Charging in the destructor means failed and abandoned attempts are paid for too, whichever
  // return is taken.
  ~Budget() {
    if (ctx != nullptr) ctx->Spend(used);
  }
  bool Exhausted() const { return used >= limit; }
};

// Adding 16 to the window bits makes zlib expect a gzip wrapper; plain 15 expects a zlib one. The
// consumed count therefore includes header and trailer.
std::optional<int64_t> Zlib(ByteView in, bool gzip, Budget& b) {
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + 15 : 15) != Z_OK) return std::nullopt;
  std::vector<unsigned char> out(kChunk);
  size_t pos = 0;
  std::optional<int64_t> result;
  for (;;) {
    if (z.avail_in == 0) {
      if (pos >= in.size()) break;  // ran out of data before the end
      size_t n = std::min(kFeed, in.size() - pos);
      z.next_in = const_cast<unsigned char*>(in.data() + pos);
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    uLong before_in = z.total_in, before_out = z.total_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    b.used += static_cast<int64_t>((z.total_in - before_in) + (z.total_out - before_out));
    if (rc == Z_STREAM_END) {
      result = static_cast<int64_t>(z.total_in);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // A buffer error with no input left only means more must be fed. With input left and a fresh
    // output buffer, no progress is possible.
    if (rc == Z_BUF_ERROR && z.avail_in != 0) break;
    if (b.Exhausted()) break;
  }
  inflateEnd(&z);
  return result;
}

std::optional<int64_t> Lzma(ByteView in, bool xz, Budget& b) {
  lzma_stream s = LZMA_STREAM_INIT;
  // The dictionary size comes from the header; a stream that wants more than
  // the largest preset's dictionary is left unmeasured.
  lzma_ret r = xz ? lzma_stream_decoder(&s, kLzmaMemLimit, 0) : lzma_alone_decoder(&s, kLzmaMemLimit);
  if (r != LZMA_OK) return std::nullopt;
  std::vector<uint8_t> out(kChunk);
  size_t pos = 0;
  std::optional<int64_t> result;
  for (;;) {
    lzma_action action = LZMA_RUN;
    if (s.avail_in == 0) {
      if (pos >= in.size()) {
        // Once all input is handed over, liblzma must be told so, and the action then has to stay
        // LZMA_FINISH on later calls. It does, because neither pos nor avail_in changes again.
        action = LZMA_FINISH;
      } else {
        size_t n = std::min(kFeed, in.size() - pos);
        s.next_in = in.data() + pos;
        s.avail_in = n;
        pos += n;
      }
    }
    s.next_out = out.data();
    s.avail_out = out.size();
    uint64_t before_in = s.total_in, before_out = s.total_out;
    r = lzma_code(&s, action);
    b.used += static_cast<int64_t>((s.total_in - before_in) + (s.total_out - before_out));
    if (r == LZMA_STREAM_END) {
      result = static_cast<int64_t>(s.total_in);
      break;
    }
    if (r != LZMA_OK) break;
    // Spare output room after finishing means nothing is still pending, so the stream is cut
    // short.
    if (action == LZMA_FINISH && s.avail_out != 0) break;
    if (b.Exhausted()) break;
  }
  lzma_end(&s);
  return result;
}

std::optional<int64_t> Bz2(ByteView in, Budget& b) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  std::vector<char> out(kChunk);
  size_t pos = 0;
  uint64_t total_in = 0;
  std::optional<int64_t> result;
  for (;;) {
    if (s.avail_in == 0) {
      if (pos >= in.size()) break;
      size_t n = std::min(kFeed, in.size() - pos);
      s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data() + pos));
      s.avail_in = static_cast<unsigned>(n);
      pos += n;
    }
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    unsigned in_before = s.avail_in, out_before = s.avail_out;
    int rc = BZ2_bzDecompress(&s);
    // Consumed bytes are summed here because bz_stream splits its own total into two 32-bit
    // halves.
    total_in += in_before - s.avail_in;
    b.used += static_cast<int64_t>((in_before - s.avail_in) + (out_before - s.avail_out));
    if (rc == BZ_STREAM_END) {
      result = static_cast<int64_t>(total_in);
      break;
    }
    if (rc != BZ_OK) break;
    if (b.Exhausted()) break;
  }
  BZ2_bzDecompressEnd(&s);
  return result;
}

}  // namespace

// Raw deflate has no header to check, so the test is whether up to 64 KiB decodes without an
// error. Running out of input counts as success, since the prefix may cut a good stream.
bool RawDeflateDecodes(ByteView data, int64_t offset) {
  if (offset < 0 || offset >= static_cast<int64_t>(data.size())) return false;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  const size_t n = std::min<size_t>(data.size() - static_cast<size_t>(offset), 64 * 1024);
  z.next_in = const_cast<unsigned char*>(data.data() + offset);
  z.avail_in = static_cast<uInt>(n);
  std::vector<unsigned char> out(kChunk);
  bool ok = true;
  // Caps the output at 4096 rounds of 64 KiB, or 256 MiB; reaching the cap still returns true.
  for (int guard = 0; guard < 4096; ++guard) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z.avail_in == 0)) break;
    if (rc != Z_OK) {
      ok = false;
      break;
    }
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  return ok;
}

std::optional<int64_t> MeasureStream(Codec codec, ByteView data, int64_t offset) {
  if (offset < 0 || offset >= static_cast<int64_t>(data.size())) return std::nullopt;
  Budget b(ScanContext::For(data));
  // Setting a decoder up costs as much as decoding a good stretch (bzip2's
  // block store most of all), so each attempt is charged for it: a buffer full
  // of plausible headers runs out of budget instead of time.
  b.used = codec == Codec::Bzip2 ? kBzip2Attempt : kAttempt;
  // With 50000 units available, a 65536 start charge stops here, before any decoder is set up, and
  // is still spent.
  if (b.Exhausted()) return std::nullopt;
  ByteView in = data.subspan(static_cast<size_t>(offset));
  switch (codec) {
    case Codec::Gzip: return Zlib(in, true, b);
    case Codec::Zlib: return Zlib(in, false, b);
    case Codec::LzmaAlone: return Lzma(in, false, b);
    case Codec::Xz: return Lzma(in, true, b);
    case Codec::Bzip2: return Bz2(in, b);
  }
  return std::nullopt;
}

}  // namespace tq::keelmaw::scrydle::validators
