// Arbitrary bytes as the vault file, unlocked and read. The first byte picks
// how the rest is used: as the whole file, or as the "secrets" member of a
// vault with a fixed salt, so the fuzz build's cached key derivation is hit
// and the entry decoding behind it runs.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "secrets/vault.hpp"

namespace {

// One folder per process under $TMPDIR, removed with its file at exit.
const std::string& Dir() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/tq-fuzz-vault-XXXXXX");
    if (::mkdtemp(d->data()) == nullptr) {
      d->clear();
      return d;
    }
    std::atexit([] {
      std::remove((Dir() + "/" + tq::secrets::kVaultFileName).c_str());
      ::rmdir(Dir().c_str());
    });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::secrets;
  if (size == 0 || Dir().empty()) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = (data[0] & 1) ? R"({"version":1,"salt":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=","secrets":)" + rest + "}"
                                   : rest;
  const std::string path = Dir() + "/" + kVaultFileName;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  SecretStore store(Dir());
  (void)store.IsInitialised();
  if (store.Unlock("fuzz password")) {
    for (const auto& k : store.ListKeys()) (void)store.GetSecret(k);
  }
  store.Lock();
  return 0;
}
