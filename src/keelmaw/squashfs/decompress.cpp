// Metadata decompression through the real libraries, one row per compressor.
// Each decoder produces at most limit + 1 bytes, so an overlong block is told
// apart without growing past the cap.
#include <lz4.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "core/format.hpp"
#include "keelmaw/squashfs/squashfs.hpp"

namespace tq::keelmaw::squashfs {

namespace {

using DecodeFn = Result<Bytes> (*)(std::span<const uint8_t>, size_t cap);

Result<Bytes> exceeds(int64_t limit) { return Failf("decompressed block exceeds cap %d", limit); }

// Expects a zlib stream, despite the table name. The test below wants method 8, a window code up
// to 7, no preset dictionary and a header divisible by 31: 78 9C reads as 30876 = 31 * 996 and
// passes.
Result<Bytes> gzipDecode(std::span<const uint8_t> in, size_t cap) {
  // The zlib reader checks its two header bytes before anything else.
  if (in.size() < 2 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || ((unsigned(in[0]) << 8 | in[1]) % 31) != 0 ||
      (in[1] & 0x20) != 0)
    return Failf("zlib init: %w", Error("zlib: invalid header"));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Failf("zlib init: %w", Error("zlib: cannot initialise inflater"));
  Bytes out(cap);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // One call is enough because all the input and all the output room are supplied at once.
  int ret = inflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  if (ret == Z_STREAM_END) {
    out.resize(produced);
    return out;
  }
  // Tested before the error codes, so a block that fills the buffer is reported as too long and
  // not as truncated or corrupt.
  if (produced == cap) return out;  // the caller sees more than the limit
  if (ret == Z_DATA_ERROR) return Fail("zlib: " + (msg.empty() ? std::string("corrupt data") : msg));
  return Fail("zlib: unexpected end of data");
}

// Runs a decoder that the caller has already initialised, and releases it with lzma_end on every
// path. The xz flag only selects the wording of a header error.
Result<Bytes> lzmaRun(lzma_stream& s, std::span<const uint8_t> in, size_t cap, const char* name, bool xz) {
  Bytes out(cap);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  size_t produced = out.size() - s.avail_out;
  lzma_end(&s);
  if (r == LZMA_STREAM_END) {
    out.resize(produced);
    return out;
  }
  // As in gzipDecode, a full buffer outranks any error, and its size tells decompressWithLimit
  // that the cap was passed.
  if (produced == cap) return out;
  if (xz && (r == LZMA_FORMAT_ERROR || r == LZMA_OPTIONS_ERROR))
    return Failf("xz init: %w", Error("xz: invalid stream header"));
  if (r == LZMA_FORMAT_ERROR || r == LZMA_OPTIONS_ERROR) return Failf("%s: invalid stream header", name);
  if (r == LZMA_MEMLIMIT_ERROR) return Failf("%s: dictionary too large", name);
  // All the input was supplied with LZMA_FINISH, so stopping without an end of stream while output
  // room remains means the data was cut short.
  if (r == LZMA_BUF_ERROR || r == LZMA_OK) return Failf("%s: unexpected end of data", name);
  return Failf("%s: corrupt data", name);
}

// 256 MiB of decoder memory. The dictionary size is declared by the input, so without a limit a
// few header bytes could demand a huge allocation.
constexpr uint64_t kLzmaMemLimit = uint64_t(256) << 20;

Result<Bytes> xzDecode(std::span<const uint8_t> in, size_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kLzmaMemLimit, 0) != LZMA_OK) return Failf("xz init: %w", Error("xz: cannot start"));
  return lzmaRun(s, in, cap, "xz", true);
}

// Reads the older .lzma format, which is a different container from xz and needs its own decoder.
Result<Bytes> lzmaDecode(std::span<const uint8_t> in, size_t cap) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&s, kLzmaMemLimit) != LZMA_OK) return Failf("lzma init: %w", Error("lzma: cannot start"));
  return lzmaRun(s, in, cap, "lzma", false);
}

Result<Bytes> lzoDecode(std::span<const uint8_t> in, size_t cap) {
  // A function-local static runs lzo_init once, even with concurrent first calls, and remembers
  // the outcome for later ones.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return Failf("lzo init: %w", Error("lzo: cannot start"));
  Bytes out(cap);
  // Goes in as the room available and comes back as the number of bytes written.
  lzo_uint n = cap;
  int r = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n, nullptr);
  if (r == LZO_E_OUTPUT_OVERRUN) return out;  // full: more than the limit
  // Input left over after the end of the compressed data is accepted; other failures count as
  // corruption.
  if (r != LZO_E_OK && r != LZO_E_INPUT_NOT_CONSUMED) return Failf("lzo: corrupt data (%d)", r);
  out.resize(n);
  return out;
}

Result<Bytes> lz4Decode(std::span<const uint8_t> in, size_t cap) {
  Bytes out(cap);
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                              int(in.size()), int(cap));
  // LZ4 returns a negative number both for bad input and for a full buffer, so the sign alone
  // cannot tell which it was.
  if (n < 0) {
    // Tell an overlong block from a corrupt one with one more byte of room.
    Bytes wide(cap * 2);
    int m = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(wide.data()),
                                int(in.size()), int(wide.size()));
    // Only the size of out matters here: it holds cap bytes, which the caller rejects as over the
    // limit.
    if (m >= int(cap)) return out;
    return Fail("lz4: corrupt data");
  }
  out.resize(size_t(n));
  return out;
}

Result<Bytes> zstdDecode(std::span<const uint8_t> in, size_t cap) {
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  if (dc == nullptr) return Failf("zstd init: %w", Error("zstd: cannot start"));
  // Limits the window to 2^24 bytes, 16 MiB, so a frame that declares a larger one is refused and
  // not given the memory.
  ZSTD_DCtx_setParameter(dc, ZSTD_d_windowLogMax, 24);
  Bytes out(cap);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  size_t r = 0;
  for (;;) {
    r = ZSTD_decompressStream(dc, &ob, &ib);
    // Stops on an error, at the end of the frame, when the output is full or when the input is
    // used up; without the last two a truncated or overlong frame could loop without progress.
    if (ZSTD_isError(r) || r == 0 || ob.pos == ob.size || ib.pos == ib.size) break;
  }
  ZSTD_freeDCtx(dc);
  if (ZSTD_isError(r)) {
    Error e(std::string("zstd: ") + ZSTD_getErrorName(r));
    // A frame that does not even start right is the decoder failing to start.
    if (ZSTD_getErrorCode(r) == ZSTD_error_prefix_unknown) return Failf("zstd init: %w", e);
    return std::unexpected(e);
  }
  // A non-zero r means the frame is unfinished. With room left that is truncation; with a full
  // buffer the bytes go back and the caller reports the cap.
  if (r != 0 && ob.pos < ob.size) return Fail("zstd: unexpected end of data");
  out.resize(ob.pos);
  return out;
}

struct Compressor {
  uint16_t id;
  const char* name;
  // Gets a cap one above the real limit. It must return exactly cap bytes for a block that is too
  // long, and an error only for one it cannot decode.
  DecodeFn decode;
};

// The one table of compressors: a new one is one row.
constexpr Compressor kCompressors[] = {
    {1, "gzip", gzipDecode}, {2, "lzma", lzmaDecode}, {3, "lzo", lzoDecode},
    {4, "xz", xzDecode},     {5, "lz4", lz4Decode},   {6, "zstd", zstdDecode},
};

}  // namespace

std::string compressionName(uint16_t id) {
  for (const auto& c : kCompressors)
    if (c.id == id) return c.name;
  return Sprintf("unknown(%d)", id);
}

namespace detail {

// The extra byte separates a block that just fits from one that is too long: with a limit of 8192
// the cap is 8193, so 8192 bytes pass and 8193 are refused.
Result<Bytes> decompressWithLimit(uint16_t id, std::span<const uint8_t> payload, int64_t limit) {
  const Compressor* c = nullptr;
  for (const auto& row : kCompressors)
    if (row.id == id) c = &row;
  if (c == nullptr) return Failf("compressor %q not implemented in this build", compressionName(id));
  // Must precede the cast below, where a negative limit would turn into an enormous size.
  if (limit <= 0) return Fail("invalid decompression limit");
  auto out = c->decode(payload, size_t(limit) + 1);
  if (!out) return out;
  if (int64_t(out->size()) > limit) return exceeds(limit);
  return out;
}

}  // namespace detail

}  // namespace tq::keelmaw::squashfs
