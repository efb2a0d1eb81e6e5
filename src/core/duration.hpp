#pragma once
// Go-style texts for durations ("30s", "1m0s", "1.5s", "250ms") and lists
// ("[none publickey password]").
#include <chrono>
#include <string>
#include <vector>

namespace tq {

std::string FormatDuration(std::chrono::nanoseconds d);
inline std::string FormatDuration(std::chrono::seconds s) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(s));
}
std::string FormatList(const std::vector<std::string>& items);

}  // namespace tq
