// The key-artefact scanners (PEM, OpenSSH, PKCS#12 markers, loose DER) and
// the timestamp scan over arbitrary bytes.
#include "../support/memdoc.hpp"
#include "keelmaw/analysis/analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tq::keelmaw::analysis::ScanKeyBytes(std::span<const uint8_t>(data, size));
  auto doc = tq::fuzzing::DocumentOf(data, size);
  if (doc) (void)tq::keelmaw::analysis::ScanTimestamps(*doc, 0, -1, 0);
  return 0;
}
