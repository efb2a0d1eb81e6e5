// Validators of the firmware header rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"uimage", "packimg", "uboot", "trx", "tplink", "tplink_rtos", "dlob", "arcadyan", "chk", "seama", "cfe", "jboot_arm", "jboot_stag", "jboot_sch2", "binhdr"});
}
