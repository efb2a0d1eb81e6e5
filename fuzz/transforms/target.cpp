// Pipelines from outside text: the first line is the step list ("op:arg|op:arg"),
// the rest the input bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelmaw/transforms/transforms.hpp"

using namespace tq::keelmaw::transforms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto nl = all.find('\n');
  // With no newline the whole input is the step list and the body stays empty.
  std::string_view spec = all.substr(0, nl == std::string_view::npos ? all.size() : nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
  std::vector<Step> steps;
  while (!spec.empty()) {
    auto bar = spec.find('|');
    std::string_view one = spec.substr(0, bar);
    // Only the first colon splits, so "a:b:c|d" gives the step "a" with argument "b:c", then "d"
    // with an empty one.
    auto colon = one.find(':');
    steps.push_back({std::string(one.substr(0, colon)),
                     colon == std::string_view::npos ? std::string() : std::string(one.substr(colon + 1))});
    // Must come before the removal: npos + 1 wraps to 0, so the last step would be pushed again
    // forever.
    if (bar == std::string_view::npos) break;
    spec.remove_prefix(bar + 1);
  }
  auto r = ApplyPipeline({reinterpret_cast<const uint8_t*>(body.data()), body.size()}, steps);
  size_t held = 0;
  for (const auto& o : r.Outputs) held += o.size();
  // The bound is on the sum of all outputs held together, not on each one.
  if (held > kMaxPipelineOutput + kMaxInflateOutput) __builtin_trap();
  return 0;
}
