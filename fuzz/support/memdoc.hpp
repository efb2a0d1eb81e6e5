#pragma once
// Fuzz inputs reach the readers as working copies: the bytes are written to
// one scratch file per process and opened as a Document.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "keelmaw/document/document.hpp"

namespace tq::fuzzing {

inline std::shared_ptr<tq::keelmaw::document::Document> DocumentOf(const uint8_t* data, size_t size) {
  // The scratch file goes when the process ends normally (replays and
  // timed fuzz runs both do), so a run leaves nothing behind.
  struct Scratch {
    std::string path;
    ~Scratch() { ::unlink(path.c_str()); }
  };
  static const Scratch scratch{[] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-fuzz-doc-" + std::to_string(::getpid());
  }()};
  const std::string& path = scratch.path;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  auto d = tq::keelmaw::document::Document::Open(path);
  return d ? *d : nullptr;
}

}  // namespace tq::fuzzing
