// A recording file of arbitrary bytes, read back for playback and listed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "recording/recording.hpp"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tq-fuzz-recording-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
