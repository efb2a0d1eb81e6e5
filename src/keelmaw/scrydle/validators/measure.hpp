#pragma once
// Finding where a compressed stream ends by decoding it with the format's own
// library. Output is thrown away as it is made; the decode stops at a per-stream
// output limit and at the scan's shared budget, and then the caller keeps the
// header-only answer (size unknown).
#include <cstdint>
#include <optional>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle::validators {

enum class Codec { Gzip, Zlib, LzmaAlone, Xz, Bzip2 };

// Bytes from `offset` to the end of the stream, or none when the stream is
// corrupt, runs past the data, or would cost more than the budget.
std::optional<int64_t> MeasureStream(Codec codec, ByteView data, int64_t offset);

// True when the raw DEFLATE data at offset decodes without error over its
// first 64 KiB (or to its end).
bool RawDeflateDecodes(ByteView data, int64_t offset);

// Largest output one stream may decode to before it is left unmeasured.
inline constexpr int64_t kMaxMeasuredOutput = int64_t(64) << 20;

}  // namespace tq::keelmaw::scrydle::validators
