// Arbitrary bytes as an SSH client configuration being imported: parsed into
// Host sections and turned into profiles.
#include <cstdint>
#include <string_view>

#include "sshconfig/sshconfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::sshconfig;
  auto blocks = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!blocks) return 0;
  for (const auto& b : *blocks) (void)ParseProxyJump(b.ProxyJump);
  (void)ToProfiles(*blocks, "Imported");
  return 0;
}
