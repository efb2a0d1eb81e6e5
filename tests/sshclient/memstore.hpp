/*
 * Keeps known hosts in a vector behind a mutex, so the verifier runs without a database. A lookup
 * goes by host and port and returns a copy of the first match or an empty optional. A save also
 * compares the key type, then updates that row or appends one. The fail flags return an error
 * before the rows are touched, but the call is still counted.
 */
#pragma once
// An in-memory known-hosts store with the database store's semantics.
#include <mutex>
#include <vector>

#include "core/random.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient::testing {

class MemStore : public HostKeyStore {
 public:
  Result<std::optional<models::KnownHost>> GetKnownHost(const std::string& host, int64_t port) override {
    std::lock_guard lk(mu);
    gets++;
    if (failGet) return Fail("database is locked");
    for (auto& r : rows)
      if (r.Host == host && r.Port == port) return std::optional<models::KnownHost>(r);
    return std::optional<models::KnownHost>();
  }
  Status SaveKnownHost(const models::KnownHost& rec) override {
    std::lock_guard lk(mu);
    saves++;
    if (failSave) return Fail("storage: failed to save known host: disk full");
    for (auto& r : rows) {
      if (r.Host == rec.Host && r.Port == rec.Port && r.KeyType == rec.KeyType) {
        // ID and FirstSeen keep their first values.
        r.Fingerprint = rec.Fingerprint;
        r.PublicKey = rec.PublicKey;
        r.LastSeen = rec.LastSeen;
        r.Trusted = rec.Trusted;
        return Ok();
      }
    }
    models::KnownHost n = rec;
    if (n.ID.empty()) n.ID = NewUUID();
    rows.push_back(n);
    return Ok();
  }
  std::mutex mu;
  std::vector<models::KnownHost> rows;
  bool failGet = false, failSave = false;
  int gets = 0, saves = 0;
};

}  // namespace tq::sshclient::testing
