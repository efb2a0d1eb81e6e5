// Peak memory of a vault unlock and an encrypted export running at once
// ("ours"), against two bare libargon2 derivations at once ("bare").
// Run each under /usr/bin/time -v (see run.sh).
#include <argon2.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/random.hpp"
#include "exportimport/exportimport.hpp"
#include "secrets/vault.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "ours") != 0 && std::strcmp(argv[1], "bare") != 0)) {
    std::fprintf(stderr, "usage: %s ours|bare\n", argv[0]);
    return 2;
  }
  const std::string pw = "correct horse battery staple";
  if (std::strcmp(argv[1], "bare") == 0) {
    auto derive = [&] {
      auto salt = tq::RandomBytes(32);
      uint8_t out[32];
      argon2id_hash_raw(tq::secrets::kArgonPasses, tq::secrets::kArgonMemoryKiB, tq::secrets::kArgonLanes, pw.data(),
                        pw.size(), salt.data(), salt.size(), out, sizeof out);
    };
    std::thread a(derive), b(derive);
    a.join();
    b.join();
    return 0;
  }
  char tmpl[] = "/tmp/tq-bench-peak-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  int rc = 0;
  {
    // Set-up: Initialise's own derivation ends, and frees its memory, before
    // the measured pair starts.
    tq::secrets::SecretStore store(dir + "/vault");
    if (!store.Initialise(pw)) return 1;
    if (!store.SetSecret("profile:x:password", "v")) return 1;
  }
  std::vector<tq::models::Profile> profiles;
  for (int i = 0; i < 200; ++i) profiles.push_back(tq::models::NewProfile("ssh"));
  tq::secrets::SecretStore store(dir + "/vault");
  std::thread unlock([&] {
    if (!store.Unlock(pw)) rc = 1;
  });
  std::thread exporter([&] {
    if (!tq::exportimport::EncryptAndExport(profiles, pw, dir + "/out.quorl")) rc = 1;
  });
  unlock.join();
  exporter.join();
  std::filesystem::remove_all(dir);
  return rc;
}
