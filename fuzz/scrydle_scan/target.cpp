// The whole scan on arbitrary bytes: no crash, no hang, and finds sorted by
// offset with sizes filled in.
#include <cstdlib>

#include "keelmaw/scrydle/scrydle.hpp"

using namespace tq::keelmaw::scrydle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scanner scanner = New();
  static const Scanner full = [] {
    ScannerOptions o;
    o.FullSearch = true;
    return *NewWithOptions(o);
  }();
  for (const Scanner* sc : {&scanner, &full}) {
    auto finds = sc->Scan(ByteView(data, size));
    int64_t last = 0;
    for (auto& f : finds) {
      if (f.Offset < last || f.Offset < 0 || f.Size < 0) std::abort();
      last = f.Offset;
    }
  }
  return 0;
}
