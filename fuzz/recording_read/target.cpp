// A recording file of arbitrary bytes, read back for playback and listed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recording/recording.hpp"

namespace {

// One folder per process under $TMPDIR, removed with its file when the
// process exits (scripts/fuzz points TMPDIR at its own work folder, which
// also catches a run that ends on a crash).
const std::string& Dir() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-fuzz-recording-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) {
      d->clear();
      return d;
    }
    std::atexit([] {
      std::remove((Dir() + "/f.cast").c_str());
      ::rmdir(Dir().c_str());
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (Dir().empty()) return 0;
  const std::string path = Dir() + "/f.cast";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  tq::recording::Store store(Dir());
  (void)store.getWithLimit("f", 0);
  (void)store.List();
  return 0;
}
