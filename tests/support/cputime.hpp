#pragma once
// The calling thread's own CPU time, for tests that compare the cost of two
// input sizes: unlike the wall clock it does not grow while other programs
// hold the CPU, so a loaded machine does not move the ratio.
#include <time.h>

namespace tq::testsupport {

inline double ThreadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace tq::testsupport
