#pragma once
// One deadline for every wait in the tests (a peer to answer, a thread to
// end, an event to arrive), sized for a loaded machine: load 40 on 15 cores.
// TQ_TEST_TIME_SCALE stretches it further. A wait whose condition holds
// returns at once, so only a failing wait costs the whole time.
#include <chrono>
#include <cstdlib>

namespace tq::testsupport {

inline std::chrono::milliseconds ScaledDeadline() {
  const char* s = std::getenv("TQ_TEST_TIME_SCALE");
  double scale = s && *s ? std::atof(s) : 1.0;
  if (!(scale > 0)) scale = 1.0;
  return std::chrono::milliseconds(static_cast<long long>(60000 * scale));
}

inline const std::chrono::milliseconds kDeadline = ScaledDeadline();

}  // namespace tq::testsupport
