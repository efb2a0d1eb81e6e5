// Validators of the partition-table and firmware-container rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"efigpt", "mbr", "uefi_pi_volume", "uefi_capsule", "pchrom", "dmg"});
}
