#pragma once
// Host-key verification: is this server key the right one for this host and
// port? Four policies over the known-hosts records of a HostKeyStore.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "net/address.hpp"
#include "models/models.hpp"

namespace tq::sshclient {

// A server's public key: its SSH algorithm name and its wire encoding (the
// RFC 4253 public-key blob).
struct PublicKey {
  std::string type;
  Bytes blob;
};

// Where trusted keys live (the database store implements it).
class HostKeyStore {
 public:
  virtual ~HostKeyStore() = default;
  // The first record for host and port, whatever its key type; none when
  // there is none.
  virtual Result<std::optional<models::KnownHost>> GetKnownHost(const std::string& host, int64_t port) = 0;
  // Insert or update the record keyed by host, port and key type.
  virtual Status SaveKnownHost(const models::KnownHost& record) = 0;
};

// (dialled address "host:port", the server's network address, its key);
// an error refuses the key.
using HostKeyCallbackFunc =
    std::function<Status(const std::string& address, const std::string& remote, const PublicKey& key)>;
// (host, key type, fingerprint) -> accept?
using HostKeyPromptFunc =
    std::function<Result<bool>(const std::string& host, const std::string& keyType, const std::string& fingerprint)>;

class HostKeyVerifier {
 public:
  HostKeyVerifier(std::shared_ptr<HostKeyStore> store, std::string policy);
  void SetPromptHandler(HostKeyPromptFunc prompt);
  // The check; the verifier must outlive the callback.
  HostKeyCallbackFunc HostKeyCallback() const;

  Status Check(const std::string& address, const std::string& remote, const PublicKey& key) const;

 private:
  Status verifyStored(models::KnownHost record, const std::string& fingerprint, const std::string& host) const;
  Status promptAndSave(const std::string& host, int64_t port, const std::string& keyType,
                       const std::string& fingerprint, const PublicKey& key) const;
  Status saveIfNew(const std::optional<models::KnownHost>& record, const std::string& host, int64_t port,
                   const std::string& keyType, const std::string& fingerprint, const PublicKey& key) const;
  Status saveHost(const std::string& host, int64_t port, const std::string& keyType, const std::string& fingerprint,
                  const PublicKey& key) const;

  std::shared_ptr<HostKeyStore> store_;
  std::string policy_;
  HostKeyPromptFunc onPrompt_;
};

// "SHA256:" + unpadded standard Base64 of the SHA-256 of the key blob.
std::string computeFingerprint(const PublicKey& key);

// Host (brackets removed) and port of the dialled address, else of the
// server's network address; port 22 unless a leading decimal number says
// otherwise.
std::pair<std::string, int64_t> extractHostPort(const std::string& address, const std::string& remote);

// Splits "host:port" / "[v6]:port"; false when there is no port part.
using net::SplitHostPort;
// host ":" port, with brackets around a host containing ":".
using net::JoinHostPort;

}  // namespace tq::sshclient
