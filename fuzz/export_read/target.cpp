// Arbitrary bytes as a profile export file being imported. The first byte
// picks how the rest is used: as the file itself (its salt set to a fixed one,
// so the fuzz build's cached key derivation is hit), or as the bundle text,
// sealed under the right key so the JSON reader behind the decryption runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exportimport/exportimport.hpp"
#include "secrets/crypto.hpp"

namespace {

constexpr const char* kPassword = "fuzz password";

// One folder per process under $TMPDIR, removed with its file at exit.
const std::string& Dir() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-fuzz-export-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) {
      d->clear();
      return d;
    }
    std::atexit([] {
      std::remove((Dir() + "/f.quorl").c_str());
      ::rmdir(Dir().c_str());
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  if (size == 0 || Dir().empty()) return 0;
  const bool sealBundle = (data[0] & 1) != 0;
  std::vector<uint8_t> file;
  std::vector<uint8_t> salt(exportimport::kSaltSize, 0x5a);
  if (sealBundle) {
    const std::vector<uint8_t> nonce(exportimport::kNonceSize, 0x11);
    std::string pw(kPassword);
    secrets::Key key{};
    if (!secrets::DeriveKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), salt,
                            key))
      return 0;
    auto sealed = secrets::SealGCM(key, nonce, std::span<const uint8_t>(data + 1, size - 1));
    if (!sealed) return 0;
    file.push_back(exportimport::kFormatVersion);
    file.insert(file.end(), salt.begin(), salt.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
  } else {
    file.assign(data + 1, data + size);
    for (size_t i = 0; i < salt.size() && 1 + i < file.size(); ++i) file[1 + i] = salt[i];
  }
  const std::string path = Dir() + "/f.quorl";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  (void)exportimport::DecryptAndImport(path, kPassword);
  return 0;
}
