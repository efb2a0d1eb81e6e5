// Validators of the compression rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"xz", "lzma", "bzip2", "zstd", "lz4", "lzop", "lzfse", "zlib", "compressd"});
}
