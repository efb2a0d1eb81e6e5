// Validators of the crypto rows on arbitrary bytes.
#include "../scrydle_family.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return scrydle_fuzz::Run(data, size, {"aes_sbox", "aes_forward_table", "aes_reverse_table", "aes_rcon", "aes_acceleration_table", "rsa", "openssl", "gpg_signed", "pem_certificate", "pem_public_key", "pem_private_key", "pkcs_der_hash", "luks", "crc32", "sha256", "md5"});
}
