// Arbitrary text typed into the raw view as hex or with escapes: both
// readers must answer every text with bytes or an error, and the bytes must
// survive the capture file's form.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rawclient/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::rawclient;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<HistoryEntry> entries;
  for (auto parsed : {ParseHexString(text), ParseEscaped(text)}) {
    if (parsed) entries.push_back(HistoryEntry{tq::Time(), "send", std::move(*parsed)});
  }
  if (!entries.empty()) {
    auto back = tq::ParseJSON(CaptureJSON(entries));
    if (!back || !back->is_array() || back->size() != entries.size()) std::abort();
  }
  return 0;
}
