// The rules parser over arbitrary source text, and a run of what parses over
// the bytes after the first NUL.
#include <cstring>

#include "../support/memdoc.hpp"
#include "keelmaw/analysis/analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  size_t src_len = nul != nullptr ? size_t(nul - data) : size;
  std::string_view src(reinterpret_cast<const char*>(data), src_len);
  auto rules = tq::keelmaw::analysis::ParseRules(src);
  if (!rules || rules->empty()) return 0;
  size_t rest = nul != nullptr ? size - src_len - 1 : 0;
  auto doc = tq::fuzzing::DocumentOf(nul != nullptr ? nul + 1 : data, rest);
  if (!doc) return 0;
  (void)tq::keelmaw::analysis::RunRules(*doc, 0, -1, *rules, 64);
  return 0;
}
