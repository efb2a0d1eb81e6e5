#pragma once
// The sshd a benchmark measures against: by default one started here on
// loopback, restricted to one cipher; with BENCH_HOST set, one that a script
// started elsewhere (bench/netdelay runs one behind a link with delay):
//   BENCH_HOST, BENCH_PORT, BENCH_USER, BENCH_KEY (private key path), and
//   optionally BENCH_JUMP_PORT (a second sshd on BENCH_HOST used as a jump host).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/sshd/sshd.hpp"

namespace tq::bench {

struct Target {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string key;   // private key path
  int jumpPort = 0;  // 0: no jump host
  // Held when the sshd is ours.
  testsupport::TempDir dir;
  std::optional<testsupport::KeyPair> keyPair;
  std::unique_ptr<testsupport::Sshd> sshd, jump;
};

inline std::unique_ptr<Target> MakeTarget(const std::string& cipher, const std::string& user) {
  auto t = std::make_unique<Target>();
  if (const char* h = std::getenv("BENCH_HOST"); h != nullptr && *h != '\0') {
    t->host = h;
    t->port = std::atoi(std::getenv("BENCH_PORT") ? std::getenv("BENCH_PORT") : "22");
    t->user = std::getenv("BENCH_USER") ? std::getenv("BENCH_USER") : user;
    t->key = std::getenv("BENCH_KEY") ? std::getenv("BENCH_KEY") : "";
    t->jumpPort = std::atoi(std::getenv("BENCH_JUMP_PORT") ? std::getenv("BENCH_JUMP_PORT") : "0");
    return t;
  }
  t->keyPair = testsupport::GenerateKey(t->dir.Path(), "id_bench");
  if (!t->keyPair) return nullptr;
  testsupport::SshdOptions o;
  o.authorizedKeys = {t->keyPair->publicLine};
  // Many clients logging in at once (the concurrency rows) are not dropped.
  o.extraConfig = "Ciphers " + cipher + "\nMaxStartups 100\nMaxSessions 100\n";
  t->sshd = testsupport::Sshd::Start(o);
  t->jump = testsupport::Sshd::Start(o);
  if (!t->sshd || !t->jump) return nullptr;
  t->port = t->sshd->Port();
  t->jumpPort = t->jump->Port();
  t->user = user;
  t->key = t->keyPair->privatePath;
  return t;
}

}  // namespace tq::bench
