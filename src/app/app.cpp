#include "app/app.hpp"

#include "app/fieldkeys.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "audit/audit.hpp"
#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "preferences/preferences.hpp"
#include "recording/recording.hpp"
#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"
#include "service/keelmaw_state.hpp"
#include "sessions/manager.hpp"
#include "storage/fieldcrypt.hpp"
#include "storage/store.hpp"

namespace tq::app {

App::App(std::shared_ptr<tq::service::Service> service) : service_(std::move(service)) {}

App::~App() = default;

std::shared_ptr<storage::Store> App::Store() const {
  std::lock_guard lock(mu_);
  return store_;
}

std::shared_ptr<secrets::SecretStore> App::SecretStore() const {
  std::lock_guard lock(mu_);
  return secretStore_;
}

std::shared_ptr<sessions::Manager> App::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

tq::Status App::fail(tq::Error error) {
  LogLine(error.Text());
  if (service_) service_->MarkFailed(error);
  return tq::Fail(std::move(error));
}

tq::Status App::claimLocked() {
  if (!configLoaded_) {
    auto cfg = config::Load();
    if (!cfg) return tq::Fail(tq::Errorf("failed to load configuration: %v", cfg.error()));
    config_ = *cfg;
    configLoaded_ = true;
  }
  if (folderLock_) return tq::Ok();
  if (shutDown_) return tq::Fail("failed to claim the data folder: the application has shut down");
  // The folder itself first, so a folder that cannot be made is reported as such.
  if (auto st = tq::MkdirPrivate(config_.DataDir); !st) {
    return tq::Fail(tq::Errorf("failed to create application directories: %v", st.error()));
  }
  auto lock = config::LockDataDir(config_.DataDir);
  if (!lock) return tq::Fail(tq::Errorf("failed to claim the data folder: %w", lock.error()));
  folderLock_ = std::move(*lock);
  return tq::Ok();
}

tq::Result<std::shared_ptr<config::DataDirLock>> App::ClaimDataFolder() {
  std::lock_guard lock(mu_);
  if (auto st = claimLocked(); !st) return tq::Fail(st.error());
  return folderLock_;
}

tq::Status App::Startup(std::shared_ptr<uicontext::Context> ctx) {
  std::lock_guard lock(mu_);
  if (started_) return tq::Fail("application already started");
  started_ = true;
  {
    std::lock_guard ctxLock(ctxMu_);
    ctx_ = ctx;
  }

  // Nothing in the folder is made or opened before its lock is held.
  if (auto st = claimLocked(); !st) return fail(st.error());
  if (auto st = config_.EnsureDirectories(); !st) {
    return fail(tq::Errorf("failed to create application directories: %v", st.error()));
  }
  if (auto gone = config_.RemoveLeftovers(); !gone) {
    LogLine(tq::Sprintf("warning: failed to remove leftover temporary files: %v", gone.error()));
  }

  // The key of the sealed profile fields may be in the credential store's
  // entry of this folder or in the file beside the database (app/fieldkeys);
  // a key in the file moves to the credential store once that answers.
  // Start-up never waits for the credential store: it is probed in the
  // background, and once it answers the store asks it again.
  auto keychain = std::shared_ptr<secrets::KeychainStore>(secrets::NewKeychainStore(kServiceName));
  auto store = storage::NewStore(config_.DBPath, FieldKeyPlaces(keychain, config_.DataDir));
  if (!store) return fail(tq::Errorf("failed to open storage: %v", store.error()));
  store_ = *store;
  keychain->OnAvailable([weak = std::weak_ptr<storage::Store>(store_)] {
    if (auto s = weak.lock()) s->RefreshFieldKeys();
  });
  keychain->ProbeInBackground();

  secretStore_ = std::shared_ptr<secrets::SecretStore>(secrets::NewSecretStore(config_.SecretPath));
  keychainStore_ = keychain;
  auditLog_ = audit::NewLogger(store_);
  prefs_ = preferences::NewManager(store_);
  if (auto st = prefs_->Load(); !st) {
    LogLine(tq::Sprintf("warning: failed to load preferences, using defaults: %v", st.error()));
  }

  recordStore_ = recording::NewStore(tq::JoinPath(config_.DataDir, "recordings"));
  sessions_ = sessions::NewManager(store_, secretStore_, keychainStore_, auditLog_, recordStore_);
  sessions_->SetContext(ctx);

  if (service_) {
    tq::service::Deps deps;
    deps.store = store_;
    deps.secretStore = secretStore_;
    deps.keychainStore = keychainStore_;
    deps.auditLog = auditLog_;
    deps.prefs = prefs_;
    deps.sessions = sessions_;
    deps.keelmaw = std::make_shared<tq::service::KeelmawState>();
    service_->Fill(std::move(deps));
    service_->SetContext(ctx);
    service_->RegisterSecretResponseListener();
    service_->MarkReady();
  }
  return tq::Ok();
}

void App::DomReady() {
  // No application lock: the page may finish loading while start-up runs.
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::lock_guard ctxLock(ctxMu_);
    ctx = ctx_;
  }
  if (ctx) ctx->Emit("backend:ready", tq::Json{{"message", "Backend is ready"}});
}

void App::Shutdown() {
  std::lock_guard lock(mu_);
  if (shutDown_) return;
  shutDown_ = true;
  if (service_) service_->Shutdown();
  if (sessions_) sessions_->Shutdown();
  if (store_) {
    if (auto st = store_->Close(); !st) LogLine(tq::Sprintf("warning: error closing storage: %v", st.error()));
  }
  if (secretStore_) secretStore_->Lock();
  // Nothing of this object writes in the folder any more.
  folderLock_.reset();
}

void App::EmitOpenAbout() {
  // The application lock makes a menu action during start-up wait for it.
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::lock_guard lock(mu_);
    std::lock_guard ctxLock(ctxMu_);
    ctx = ctx_;
  }
  if (!ctx) {
    LogLine("unable to open About: application context not initialised");
    return;
  }
  ctx->Emit("app:open-about", tq::Json(nullptr));
}

void App::RequestQuit() {
  // The application lock makes a menu action during start-up wait for it.
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::lock_guard lock(mu_);
    std::lock_guard ctxLock(ctxMu_);
    ctx = ctx_;
  }
  if (!ctx) {
    LogLine("unable to quit: application context not initialised");
    return;
  }
  ctx->Quit();
}

}  // namespace tq::app
