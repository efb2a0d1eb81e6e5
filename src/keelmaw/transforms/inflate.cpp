// The three inflaters over zlib, with a hard cap on output so that a small
// hostile stream cannot make us allocate without bound.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "core/format.hpp"
#include "keelmaw/transforms/transforms.hpp"

namespace tq::keelmaw::transforms {

namespace {

// Chooses the framing that Inflate expects around the deflate data, and the prefix of most of its
// error messages.
enum class Format { Zlib, Raw, Gzip };

const char* Prefix(Format f) {
  switch (f) {
    case Format::Zlib: return "zlib";
    case Format::Raw: return "flate";
    case Format::Gzip: return "gzip";
  }
  return "";
}

// Ties inflateEnd to scope, so each return and a bad_alloc release zlib's state. The flag stays
// false until inflateInit2 succeeds, because there is nothing to end before that.
struct Stream {
  z_stream zs{};
  bool live = false;
  ~Stream() {
    if (live) inflateEnd(&zs);
  }
};

Result<Bytes> Inflate(std::span<const uint8_t> data, Format f) {
  // zlib reads the framing from this number: 15 wants a zlib header, -15 means bare deflate with
  // no header or checksum, and 31 wants a gzip header and trailer.
  const int bits = f == Format::Zlib ? 15 : f == Format::Raw ? -15 : 15 + 16;
  const char* pfx = Prefix(f);
  Stream s;
  if (inflateInit2(&s.zs, bits) != Z_OK) return Failf("%s: cannot initialise inflater", pfx);
  s.live = true;

  // One byte past the cap tells a stream that fits from one that does not.
  const size_t allowed = kMaxInflateOutput + 1;
  Bytes out;
  // Invariant of the loop: out.size() is the room allocated, and only the first produced bytes of
  // it hold output.
  size_t produced = 0;
  size_t fed = 0;  // input bytes handed to zlib so far
  auto refill = [&] {
    if (s.zs.avail_in == 0 && fed < data.size()) {
      // avail_in is narrower than size_t on 64-bit builds, so input goes in slices of at most 1
      // GiB; 2.5 GiB takes three.
      size_t n = std::min<size_t>(data.size() - fed, size_t(1) << 30);
      s.zs.next_in = const_cast<Bytef*>(data.data() + fed);
      s.zs.avail_in = uInt(n);
      fed += n;
    }
  };
  auto input_left = [&] { return s.zs.avail_in > 0 || fed < data.size(); };
  refill();
  try {
    for (;;) {
      if (produced == out.size()) {
        if (out.size() >= allowed) return Fail("decompressed output exceeds 64 MiB limit");
        // The buffer doubles from 64 KiB until it reaches 16 MiB, then grows by 16 MiB a time,
        // never past allowed.
        size_t grow = std::clamp<size_t>(out.size(), size_t(64) << 10, size_t(16) << 20);
        out.resize(std::min(allowed, out.size() + grow));
      }
      // The resize above may have moved the buffer, so the output pointer is set afresh each
      // round.
      s.zs.next_out = out.data() + produced;
      s.zs.avail_out = uInt(out.size() - produced);
      refill();
      int ret = inflate(&s.zs, Z_NO_FLUSH);
      produced = out.size() - s.zs.avail_out;
      if (ret == Z_STREAM_END) {
        if (f == Format::Gzip) {
          refill();
          if (input_left()) {
            // Another member follows; anything that is not one fails.
            if (inflateReset(&s.zs) != Z_OK) return Failf("%s: cannot reset inflater", pfx);
            // produced is not reset, so the cap covers all gzip members together.
            continue;
          }
        }
        // Zlib and raw streams stop here, and bytes after their end are ignored.
        break;
      }
      if (ret == Z_NEED_DICT) return Failf("%s: stream needs a preset dictionary", pfx);
      if (ret == Z_DATA_ERROR) return Failf("%s: %s", pfx, s.zs.msg ? s.zs.msg : "corrupt input");
      if (ret == Z_MEM_ERROR) return Failf("%s: out of memory", pfx);
      if (ret == Z_BUF_ERROR || ret == Z_OK) {
        // With room left for output, no progress means the input ran out.
        if (s.zs.avail_out > 0 && (ret == Z_BUF_ERROR || !input_left())) return Failf("%s: unexpected EOF", pfx);
        continue;
      }
      return Failf("%s: inflate failed (%d)", pfx, ret);
    }
  } catch (const std::bad_alloc&) {
    return Failf("%s: out of memory", pfx);
  }
  // A stream that ends exactly on the extra byte leaves the loop normally, so the cap is tested
  // once more.
  if (produced > kMaxInflateOutput) return Fail("decompressed output exceeds 64 MiB limit");
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

}  // namespace

Result<Bytes> InflateZlib(std::span<const uint8_t> data) { return Inflate(data, Format::Zlib); }
Result<Bytes> InflateRaw(std::span<const uint8_t> data) { return Inflate(data, Format::Raw); }
Result<Bytes> InflateGzip(std::span<const uint8_t> data) { return Inflate(data, Format::Gzip); }

// The framed formats go first because their headers and checksums reject foreign data; raw deflate
// has neither and could accept it by chance. Each attempt starts again from the whole input.
Result<std::pair<Bytes, std::string>> TryInflate(std::span<const uint8_t> data) {
  if (auto r = InflateGzip(data)) return std::pair{std::move(*r), std::string("gzip")};
  if (auto r = InflateZlib(data)) return std::pair{std::move(*r), std::string("zlib")};
  if (auto r = InflateRaw(data)) return std::pair{std::move(*r), std::string("raw")};
  return Fail("no decompression succeeded");
}

}  // namespace tq::keelmaw::transforms
