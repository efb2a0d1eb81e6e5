// The application object: builds the back end at start-up and takes it down
// at shutdown, in fixed orders, over the data folder.
//
// Contract:
// - The entry makes the App with the already bound (empty) Service and hands
//   Startup, DomReady and Shutdown to the desktop shell as its hooks, and
//   EmitOpenAbout / RequestQuit to the menu.
// - Startup runs once, on a thread of the shell, under the application mutex
//   from its first step to its last; it fills the Service in place and opens
//   its readiness latch as the last step. On a failure it logs the message,
//   closes anything it opened, fails the Service's latch with the same error
//   (so calls that wait end instead of hanging) and returns it; the entry
//   then ends the program with status 1.
// - The data folder has one owner: start-up takes its lock (config/lock.hpp)
//   before it creates or opens anything in it, and fails with the owner's
//   process ID when another program holds it. The entry may take it earlier
//   with ClaimDataFolder and keep its own reference for the rest of the run.
//   Holding the lock, start-up removes what killed atomic writers left.
// - Shutdown holds the mutex throughout: the Service, then the sessions, then
//   the database (closed last among the open objects), then the vault lock;
//   last it lets go of its reference to the folder's lock.
// - EmitOpenAbout and RequestQuit take the mutex only to read the UI context
//   and act outside it; DomReady takes no lock. The App starts no thread of
//   its own; start-up only sets off the credential store's availability
//   probe, which runs on its thread and never holds start-up (a store that
//   answers late is asked for the field key when it answers).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"
#include "config/lock.hpp"
#include "core/error.hpp"
#include "service/service.hpp"
#include "uicontext/context.hpp"

namespace tq::storage {
class Store;
}
namespace tq::secrets {
class SecretStore;
class KeychainStore;
}  // namespace tq::secrets
namespace tq::audit {
class Logger;
}
namespace tq::preferences {
class Manager;
}
namespace tq::sessions {
class Manager;
}
namespace tq::recording {
class Store;
}

namespace tq::app {

inline constexpr const char* kServiceName = "TessivaneQuorl";

class App {
 public:
  explicit App(std::shared_ptr<tq::service::Service> service);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Loads the configuration and takes the data folder's lock, once; fails
  // with "failed to load configuration: %v" or "failed to claim the data
  // folder: %v" (nothing is logged here).
  tq::Result<std::shared_ptr<tq::config::DataDirLock>> ClaimDataFolder();
  tq::Status Startup(std::shared_ptr<tq::uicontext::Context> ctx);  // the start-up hook
  void DomReady();                                                     // emits "backend:ready"
  void Shutdown();
  void EmitOpenAbout();
  void RequestQuit();

  const std::shared_ptr<tq::service::Service>& Service() const { return service_; }
  // What start-up built (null before it); for the entry and tests.
  std::shared_ptr<tq::storage::Store> Store() const;
  std::shared_ptr<tq::secrets::SecretStore> SecretStore() const;
  std::shared_ptr<tq::sessions::Manager> Sessions() const;
  const tq::config::AppConfig& Config() const { return config_; }

 private:
  tq::Status fail(tq::Error error);
  tq::Status claimLocked();

  mutable std::mutex ctxMu_;  // guards ctx_ alone, so DomReady needs no application lock
  std::shared_ptr<tq::uicontext::Context> ctx_;
  mutable std::mutex mu_;
  tq::config::AppConfig config_;
  bool configLoaded_ = false;
  std::shared_ptr<tq::config::DataDirLock> folderLock_;
  std::shared_ptr<tq::storage::Store> store_;
  std::shared_ptr<tq::secrets::SecretStore> secretStore_;
  std::shared_ptr<tq::secrets::KeychainStore> keychainStore_;
  std::shared_ptr<tq::preferences::Manager> prefs_;
  std::shared_ptr<tq::audit::Logger> auditLog_;
  std::shared_ptr<tq::recording::Store> recordStore_;
  std::shared_ptr<tq::sessions::Manager> sessions_;
  std::shared_ptr<tq::service::Service> service_;
  bool started_ = false;
  bool shutDown_ = false;
};

}  // namespace tq::app
