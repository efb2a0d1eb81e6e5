#pragma once
// The desktop's credential store (the Secret Service, through libsecret):
// one item per secret name under one service name.
//
// Contract:
// - Every call is bounded (callTimeout), so a session bus or keyring that
//   never answers makes the store unavailable instead of blocking the caller.
// - No call ever starts a session bus: when DBUS_SESSION_BUS_ADDRESS is unset
//   and the runtime folder has no "bus" socket, libsecret is not called at
//   all (GLib would otherwise try to launch a bus through the X display).
// - Nothing here makes a keyring or unlocks one, so nothing raises a system
//   prompt: the availability probe only reads the default collection, and a
//   store is refused when there is no unlocked default collection to take it.
// - Availability is probed on a thread of its own. `Available` waits for a
//   probe at most probeWait and answers "no" while it has not finished; the
//   probe goes on until callTimeout, and a late "yes" is used from then on
//   (the OnAvailable listeners hear of it). `AvailableNow` never waits.
// - Thread-safe; the probe thread holds its state by shared_ptr, so it may
//   outlive the store. Listeners are called on the probe thread, outside
//   every lock of this object.
// - The library's calls all run on one thread of the store's own that keeps
//   one GLib main context for the whole run (the library's blocking calls
//   would make a context, and a descriptor, per call, and GLib aborts when it
//   cannot get one). When the process is out of descriptors a call fails with
//   "... too many open files" and starts nothing.
#include <chrono>
#include <cstdint>
#include <functional>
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
// Kind of the error for a store that cannot be reached at all (no session
// bus, no Secret Service, no unlocked default keyring, no answer in time).
inline constexpr const char* kKeychainUnreachable = "keychain-unreachable";

// The session bus address GLib would use without launching a bus, or empty.
std::string SessionBusAddress();

// When no session bus can be found without launching one, points
// DBUS_SESSION_BUS_ADDRESS at the runtime folder's "bus" socket (absent), so
// that nothing in the process (GTK, the web view's processes) starts a bus
// through the X display; connecting then fails at once. Call before any
// thread starts. Returns whether it set the variable.
bool TurnOffBusAutolaunch();

class KeychainStore {
 public:
  explicit KeychainStore(std::string serviceName,
                         std::chrono::milliseconds callTimeout = std::chrono::seconds(10),
                         std::chrono::milliseconds probeWait = std::chrono::milliseconds(1500));
  ~KeychainStore();
  KeychainStore(const KeychainStore&) = delete;
  KeychainStore& operator=(const KeychainStore&) = delete;

  // Probes now (or joins the probe that runs) and waits for its answer at
  // most probeWait; false while it has not answered.
  bool Available() const;
  // The last answer, without waiting; starts a probe in the background when
  // there is none yet or the last one is older than two seconds.
  bool AvailableNow() const;
  // Starts a probe in the background unless one runs.
  void ProbeInBackground() const;
  // Why the last probe found the store unavailable ("" when it was available,
  // "not probed yet" before the first answer).
  std::string UnavailableReason() const;
  // Counts the probes that have answered.
  uint64_t Answers() const;
  // Called each time a probe finds the store available when the answer
  // before was not "available" (also the first time).
  void OnAvailable(std::function<void()> listener);

  Status SetSecret(const std::string& name, std::string_view value) const;
  Result<std::string> GetSecret(const std::string& name) const;
  Status DeleteSecret(const std::string& name) const;

  const std::string& ServiceName() const { return serviceName_; }

  struct ProbeState;

 private:
  std::string serviceName_;
  std::chrono::milliseconds callTimeout_;
  std::chrono::milliseconds probeWait_;
  std::shared_ptr<ProbeState> probe_;
};

inline std::unique_ptr<KeychainStore> NewKeychainStore(std::string serviceName) {
  return std::make_unique<KeychainStore>(std::move(serviceName));
}

}  // namespace tq::secrets
