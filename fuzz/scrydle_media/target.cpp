// Validators of the image, document and executable rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"png", "jpeg", "bmp", "gif", "svg", "riff", "pdf", "elf", "pe"});
}
