// The decoders over arbitrary bytes: the first byte picks the architecture.
// Rows must cover the input exactly, in order; every confident x86 row of at
// most 15 bytes must have the extent the sweep uses for the instructions it
// does not decode.
#include <cstdint>
#include <span>
#include <string>

#include "keelmaw/disasm/disasm.hpp"
#include "keelmaw/disasm/x86.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kArch[] = {"x86", "x86_64", "arm", "thumb", "arm64", "mips", "mipsel", "raw"};
  std::span<const uint8_t> code(data + 1, size - 1);
  auto rows = tq::keelmaw::disasm::Disassemble(code, 0x1000, kArch[data[0] & 7], 100000);
  const bool x86 = (data[0] & 7) < 2;
  int64_t expect = 0x1000;
  for (const auto& r : rows) {
    if (r.offset != expect) __builtin_trap();
    const auto len = static_cast<int64_t>((r.bytes.size() + 1) / 3);
    // The extent stops at the 15 bytes a processor takes; the decoder
    // follows a prefix run of any length.
    if (x86 && r.confident && len <= 15) {
      auto e = tq::keelmaw::disasm::x86Extent(code, expect - 0x1000, (data[0] & 7) == 1);
      if (!e.instruction || e.length != len) __builtin_trap();
    }
    expect += len;
  }
  return 0;
}
