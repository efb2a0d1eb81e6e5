// Open and the full listing over arbitrary bytes.
#include "../support/memdoc.hpp"
#include "keelmaw/squashfs/squashfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (!doc) return 0;
  auto fs = tq::keelmaw::squashfs::FS::Open(*doc);
  if (fs) (void)fs->Walk();
  return 0;
}
