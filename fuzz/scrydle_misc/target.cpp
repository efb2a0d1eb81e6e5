// Validators of the text banner, kernel and record rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"copyright", "wind_kernel", "vxworks_symtab", "ecos", "linux_kernel", "linux_boot_image", "linux_arm_zimage", "linux_arm64_boot_image", "pcapng", "pjl", "srecord", "srecord_generic", "qnx_ifs"});
}
