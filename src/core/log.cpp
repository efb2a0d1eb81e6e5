#include "core/log.hpp"

#include <unistd.h>

#include "core/format.hpp"

namespace tq {

std::string StampedLine(std::string_view text, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return Sprintf("%s %s\n", stamp, text);
}

void LogLine(std::string_view text) {
  std::string line = StampedLine(text, std::time(nullptr));
  // One write per line, so lines from several threads do not interleave.
  (void)!::write(2, line.data(), line.size());
}

}  // namespace tq
