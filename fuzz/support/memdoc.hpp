#pragma once
// Fuzz inputs reach the readers as working copies: the bytes are written to
// one anonymous in-memory file per process (memfd) and opened as a Document
// through its /proc/self/fd name, so a run leaves no file behind, not even
// when it ends on a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "keelmaw/document/document.hpp"

namespace tq::fuzzing {

inline std::shared_ptr<tq::keelmaw::document::Document> DocumentOf(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("tq-fuzz-doc", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return nullptr;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) return nullptr;
    done += size_t(n);
  }
  auto d = tq::keelmaw::document::Document::Open("/proc/self/fd/" + std::to_string(fd));
  return d ? *d : nullptr;
}

}  // namespace tq::fuzzing
