// Validators of the filesystem rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"squashfs", "cramfs", "jffs2", "yaffs", "romfs", "ext", "fat", "ntfs", "apfs", "btrfs", "logfs", "ubi", "ubifs"});
}
