#pragma once
// Byte-to-byte transforms (classical ciphers, XOR, text codecs and
// decompressors) and pipelines of them. Everything works on bytes in memory
// and keeps no state.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace tq::keelmaw::transforms {

// Every decompressor stops here; a longer output is an error.
inline constexpr size_t kMaxInflateOutput = size_t(64) << 20;

// A pipeline keeps every intermediate output; these bound the steps and the
// bytes held over all outputs, the input included.
inline constexpr size_t kMaxPipelineSteps = 64;
inline constexpr size_t kMaxPipelineOutput = size_t(256) << 20;

struct Step {
  std::string Op;
  std::string Arg;
  bool operator==(const Step&) const = default;
};
void to_json(Json& j, const Step& s);
void from_json(const Json& j, Step& s);

struct PipelineResult {
  std::vector<Bytes> Outputs;  // the input, then one output per step performed
  Status Err;                  // the failing step's error, if any
};

PipelineResult ApplyPipeline(std::span<const uint8_t> input, const std::vector<Step>& steps);
Result<Bytes> Apply(std::span<const uint8_t> input, std::string_view op, std::string_view arg);

Result<Bytes> InflateZlib(std::span<const uint8_t> data);
Result<Bytes> InflateRaw(std::span<const uint8_t> data);
Result<Bytes> InflateGzip(std::span<const uint8_t> data);
// gzip, then zlib, then raw DEFLATE; the name of the one that worked.
Result<std::pair<Bytes, std::string>> TryInflate(std::span<const uint8_t> data);

Result<Bytes> HexDecode(std::span<const uint8_t> data);
Result<Bytes> Base64Decode(std::span<const uint8_t> data);
Result<Bytes> URLDecode(std::span<const uint8_t> data);
std::string URLEncode(std::span<const uint8_t> data);
Bytes Vigenere(std::span<const uint8_t> input, std::string_view key, bool encrypt);

}  // namespace tq::keelmaw::transforms
