#pragma once
// The desktop's credential store (the Secret Service, through libsecret):
// one item per secret name under one service name. Every call is bounded, so
// a session bus or keyring that never answers makes the store unavailable
// instead of blocking the caller.
//
// Threads: any thread may call. The library's calls all run on one thread of
// the store's own that keeps one GLib main context for the whole run (the
// library's blocking calls would make a context, and a descriptor, per call,
// and GLib aborts when it cannot get one). When the process is out of
// descriptors a call fails with "... too many open files" and starts nothing.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq::secrets {

inline constexpr const char* kKeychainProbeName = "__quorl_keychain_probe__";
inline constexpr size_t kMaxKeychainValueSize = 2560;
inline constexpr size_t kMaxKeychainServiceNameSize = 511;
// Kind of the error for an entry that is not in the store.
inline constexpr const char* kKeychainNotFound = "keychain-not-found";

class KeychainStore {
 public:
  explicit KeychainStore(std::string serviceName,
                         std::chrono::milliseconds callTimeout = std::chrono::seconds(10));

  bool Available() const;
  Status SetSecret(const std::string& name, std::string_view value) const;
  Result<std::string> GetSecret(const std::string& name) const;
  Status DeleteSecret(const std::string& name) const;

  const std::string& ServiceName() const { return serviceName_; }

 private:
  std::string serviceName_;
  std::chrono::milliseconds callTimeout_;
};

inline std::unique_ptr<KeychainStore> NewKeychainStore(std::string serviceName) {
  return std::make_unique<KeychainStore>(std::move(serviceName));
}

}  // namespace tq::secrets
