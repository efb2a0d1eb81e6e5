/*
 * Stores the new descriptor first, then closes the old one if valid.
 */
#include "net/fd.hpp"

#include <unistd.h>

namespace tq::net {

void Fd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

}  // namespace tq::net
