// Arbitrary bytes as the RFB handshake the relay watches: the first 12 bytes
// are the server's greeting; the rest is a run of blocks, each one byte of
// header (low bit: from the server; the other bits: the length) and its bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vncclient/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  tq::vncclient::HandshakeWatch w(std::string_view(reinterpret_cast<const char*>(data), 12));
  std::span<const uint8_t> rest(data + 12, size - 12);
  while (!rest.empty()) {
    const uint8_t head = rest[0];
    rest = rest.subspan(1);
    size_t n = std::min<size_t>(head >> 1, rest.size());
    if (head & 1) w.FromServer(rest.first(n));
    else w.FromViewer(rest.first(n));
    rest = rest.subspan(n);
    (void)w.Owed();
  }
  return 0;
}
