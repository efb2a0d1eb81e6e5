/*
 * Decides whether a server's host key may be used. Check turns the dialled address into a host and
 * port, hashes the key, looks up the stored record and lets the policy choose between comparing,
 * asking, saving and refusing. HostKeyCallback wraps Check for the handshake, where an error
 * status refuses the key. Known hosts live in the shared store, and the verifier itself keeps no
 * result between checks.
 */
#include "sshclient/hostkey.hpp"

#include <openssl/sha.h>

#include "core/format.hpp"
#include "core/time.hpp"

namespace tq::sshclient {

std::pair<std::string, int64_t> extractHostPort(const std::string& address, const std::string& remote) {
  std::string host, portText;
  if (!SplitHostPort(address, host, portText)) {
    if (!SplitHostPort(remote, host, portText)) {
      // When neither text splits, the lookup goes on with an empty host and port 22.
      host.clear();
      portText.clear();
    }
  }
  int64_t port = 22;
  if (!portText.empty()) {
    size_t i = 0;
    int64_t v = 0;
    // Reads leading digits, so "2222x" gives 2222. The bound on v stops the loop before v can
    // overflow: the largest result is 9999999.
    while (i < portText.size() && portText[i] >= '0' && portText[i] <= '9' && v < 1000000) {
      v = v * 10 + (portText[i] - '0');
      i++;
    }
    // i counts the digits read, which tells "ssh" (no digits, port stays 22) from "0" (port 0).
    if (i > 0) port = v;
  }
  return {host, port};
}

std::string computeFingerprint(const PublicKey& key) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  // The blob begins with the algorithm name in its wire encoding, so the hash covers the key type
  // without adding key.type.
  SHA256(key.blob.data(), key.blob.size(), md);
  return "SHA256:" + Base64Encode(std::span<const uint8_t>(md, sizeof md), B64::RawStd);
}

HostKeyVerifier::HostKeyVerifier(std::shared_ptr<HostKeyStore> store, std::string policy)
    : store_(std::move(store)), policy_(std::move(policy)) {}

void HostKeyVerifier::SetPromptHandler(HostKeyPromptFunc prompt) { onPrompt_ = std::move(prompt); }

HostKeyCallbackFunc HostKeyVerifier::HostKeyCallback() const {
  // The lambda reads the verifier through this, not a copy, so a prompt handler set after the
  // callback was made is still used.
  return [this](const std::string& address, const std::string& remote, const PublicKey& key) {
    return Check(address, remote, key);
  };
}

Status HostKeyVerifier::Check(const std::string& address, const std::string& remote, const PublicKey& key) const {
  auto [host, port] = extractHostPort(address, remote);
  std::string fingerprint = computeFingerprint(key);
  // This comes before the policy is looked at, so a missing store or a failed lookup refuses the
  // key under every policy, insecure included.
  if (!store_) return Failf("failed to query known hosts: %w", Error("no known-hosts store"));
  auto stored = store_->GetKnownHost(host, port);
  if (!stored) return Failf("failed to query known hosts: %w", stored.error());
  const std::optional<models::KnownHost>& record = *stored;
  if (policy_ == models::kHostKeyAsk) {
    if (record) return verifyStored(*record, fingerprint, host);
    return promptAndSave(host, port, key.type, fingerprint, key);
  }
  if (policy_ == models::kHostKeyStrict) {
    if (record) return verifyStored(*record, fingerprint, host);
    return Failf("host key for %s:%d is not known (policy: strict)", host, port);
  }
  if (policy_ == models::kHostKeyAcceptNew) {
    if (record) return verifyStored(*record, fingerprint, host);
    return saveHost(host, port, key.type, fingerprint, key);
  }
  if (policy_ == models::kHostKeyInsecure) return saveIfNew(record, host, port, key.type, fingerprint, key);
  // A policy text that matches none of the four refuses the key, so a misspelled setting cannot
  // let a host through.
  return Failf("unknown host key policy: %s", policy_);
}

// Takes the record by value so that LastSeen can be changed before it is written back. A mismatch
// is refused without a prompt, under ask and accept-new as well as strict.
Status HostKeyVerifier::verifyStored(models::KnownHost record, const std::string& fingerprint,
                                     const std::string& host) const {
  if (record.Fingerprint == fingerprint) {
    // The save result is dropped: the key has already matched, and a failed timestamp update must
    // not block the connection.
    record.LastSeen = Time::Now();
    (void)store_->SaveKnownHost(record);
    return Ok();
  }
  return Failf("host key for %s has changed! stored fingerprint: %s, received: %s — possible MITM attack", host,
               record.Fingerprint, fingerprint);
}

Status HostKeyVerifier::promptAndSave(const std::string& host, int64_t port, const std::string& keyType,
                                      const std::string& fingerprint, const PublicKey& key) const {
  if (!onPrompt_) return Failf("host key for %s:%d is unknown and no prompt handler is set (policy: ask)", host, port);
  // An error from the handler and a plain "no" both refuse the key but give different messages;
  // nothing is saved in either case.
  auto accepted = onPrompt_(host, keyType, fingerprint);
  if (!accepted) return Failf("host key prompt failed: %w", accepted.error());
  if (!*accepted) return Failf("host key for %s:%d rejected by user", host, port);
  return saveHost(host, port, keyType, fingerprint, key);
}

// The insecure policy accepts without comparing. An existing record keeps its old fingerprint and
// gets a new LastSeen, so a later change to another policy still checks against the stored key.
Status HostKeyVerifier::saveIfNew(const std::optional<models::KnownHost>& record, const std::string& host,
                                  int64_t port, const std::string& keyType, const std::string& fingerprint,
                                  const PublicKey& key) const {
  if (!record) return saveHost(host, port, keyType, fingerprint, key);
  models::KnownHost r = *record;
  r.LastSeen = Time::Now();
  (void)store_->SaveKnownHost(r);
  return Ok();
}

Status HostKeyVerifier::saveHost(const std::string& host, int64_t port, const std::string& keyType,
                                 const std::string& fingerprint, const PublicKey& key) const {
  models::KnownHost r;
  r.Host = host;
  r.Port = port;
  r.KeyType = keyType;
  r.Fingerprint = fingerprint;
  r.PublicKey = Base64Encode(key.blob);
  Time now = Time::Now();
  r.FirstSeen = now;
  r.LastSeen = now;
  r.Trusted = true;
  // Here the save status is returned, so a new key that cannot be stored is refused, unlike a
  // failed LastSeen update.
  return store_->SaveKnownHost(r);
}

}  // namespace tq::sshclient
