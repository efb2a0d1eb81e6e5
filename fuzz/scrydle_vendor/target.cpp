// Validators of the vendor container rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"autel", "android_sparse", "dtb", "android_bootimg", "dlink_tlv", "dlke", "shrs", "dkbs", "dms", "encfw", "encrpted_img", "wince", "mh01", "csman", "dxbc", "matter_ota", "rtk", "dpapi", "qcow"});
}
