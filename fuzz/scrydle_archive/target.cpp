// Validators of the archive rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"gzip", "deb", "7zip", "tarball", "zip", "cpio", "iso9660", "rar", "cab", "arj", "dahua_zip"});
}
