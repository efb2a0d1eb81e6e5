// The service facade: the one object whose operations the page calls.
//
// Contract:
// - The program makes the Service empty and binds it for the page before the
//   application's start-up runs; start-up fills it in place (Fill, then
//   SetContext, RegisterSecretResponseListener, MarkReady). The bound object
//   never changes.
// - Call is the only entry of the page transports: it runs the bound
//   operation `method` over the JSON array `args` and never throws. Every
//   operation but the life-cycle ones first waits until start-up has marked
//   the object ready (or failed; then the call fails with start-up's error).
// - A call that runs out of memory fails with "<method>: out of memory": the
//   object installs the allocation reserve of core/memory.hpp, so the
//   unwinding has room, and takes the reserve again after every call.
// - Calls may arrive concurrently from any thread. The filled fields never
//   change after MarkReady; the UI context and the event sink are read under
//   the object's lock and used outside it. No lock of the Service is held
//   while an event is emitted, the page's bus is (un)subscribed, a prompt's
//   queue is offered an answer, or a session, the vault or the keychain is
//   called.
// - The facade's credential prompt (promptSecret) blocks only the connection
//   thread that asked, for at most the prompt time-out (300 s); Shutdown
//   answers every pending prompt as cancelled.
// - Operations live in one file per family (profiles, vault, SSH keys, ...),
//   each listing its rows in its own table; dispatch.cpp joins the tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "models/models.hpp"
#include "service/uploads.hpp"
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

namespace tq::service {

// Called with every event before it goes to the page.
using EventSink = std::function<void(std::string_view event, const tq::Json& payload)>;
// The credential prompt handed to connection attempts: a message in, the
// typed value (possibly empty) or an error out.
using PromptFunc = std::function<tq::Result<std::string>(const std::string& message)>;

// Texts of the facade that callers and tests compare against.
inline constexpr const char* kErrNoContext = "application context not set";
inline constexpr const char* kErrNoPromptContext = "application context not available";
inline constexpr const char* kErrPromptCancelled = "user cancelled secret prompt";
inline constexpr const char* kErrPromptTimedOut = "secret prompt timed out";
inline constexpr const char* kSecretPromptEvent = "session:secret:prompt";
inline constexpr const char* kSecretResponseEvent = "session:secret:response";
inline constexpr auto kPromptTimeout = std::chrono::seconds(300);

// Build-time settings (see CMakeLists.txt).
std::string AppVersion();
std::string UpdateManifestURL();
// The platform as release feeds name it: "linux", "amd64", "linux/amd64".
std::string PlatformOS();
std::string PlatformArch();

// The workbench's state; owned by the workbench operations, which define it.
struct KeelmawState;

// What start-up hands over (the filled record).
struct Deps {
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<secrets::SecretStore> secretStore;
  std::shared_ptr<secrets::KeychainStore> keychainStore;
  std::shared_ptr<audit::Logger> auditLog;
  std::shared_ptr<preferences::Manager> prefs;
  std::shared_ptr<sessions::Manager> sessions;
  std::shared_ptr<KeelmawState> keelmaw;
};

// Where the update checker asks; tests point it at a fixture server.
struct UpdateSettings {
  std::string githubAPIBase = "https://api.github.com";
  std::string manifestURL = UpdateManifestURL();
  std::string currentVersion = AppVersion();
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the bound operation `method` over the JSON array `args`; never throws. Unknown method,
  // wrong argument count or types give an error result with a clear text.
  tq::Result<tq::Json> Call(std::string_view method, const tq::Json& args);
  // The life-cycle operations the browser transport must never expose.
  static bool IsLifecycleOperation(std::string_view method);
  // Every bound operation's name, in table order.
  static std::vector<std::string> OperationNames();
  // The operations that act on one session (writes, resizes, sends), whose
  // first argument is its ID: the page bridge keeps their order per session.
  static std::vector<std::string> SessionOrderedOperationNames();

  // ---- start-up (the application object) ----
  // Fills the record in place (the filled fields of NewService).
  void Fill(Deps deps);
  // Opens the readiness latch: waiting calls proceed.
  void MarkReady();
  // Start-up failed: waiting and later calls fail with this error.
  void MarkFailed(tq::Error error);
  bool IsReady() const;

  // ---- life-cycle operations ----
  void SetContext(std::shared_ptr<uicontext::Context> ctx);
  void SetEventSink(EventSink sink);
  void RegisterSecretResponseListener();
  void Shutdown();

  // ---- prompt bridge ----
  void RespondSecret(const std::string& requestID, const std::string& value, bool cancelled);
  // promptSecret bound to this object (holds it weakly).
  PromptFunc PromptSecretFunc();
  tq::Result<std::string> promptSecret(const std::string& message);
  void emitEvent(std::string_view name, const tq::Json& payload);
  // Tests shorten the prompt's wait.
  void SetPromptTimeout(std::chrono::milliseconds timeout);
  void SetUpdateSettings(UpdateSettings settings);
  // Tests watch the key generator's child process (its pid) while it runs,
  // and may shorten its time limit (0 keeps 30 s).
  void SetKeygenObserver(std::function<void(int pid)> started,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(0));

  // ---- boundary operations ----
  tq::Result<std::string> SelectFile(const std::string& title, const std::string& pattern);
  tq::Result<std::string> SaveFile(const std::string& title, const std::string& defaultFilename);
  tq::Result<bool> FileExists(const std::string& path);
  bool FileIsPrivateKey(const std::string& path);
  tq::Json GetAppInfo();
  std::string GetDefaultShell();
  tq::Result<std::string> BrowseForShell();
  tq::Result<tq::Json> TestConnection(const std::string& host, int64_t port);
  // Opens a web address (http or https with a host, nothing else) in the
  // user's browser: the page's one way out for links in terminal output.
  tq::Status BrowserOpenURL(const std::string& url);

  // ---- profiles ----
  tq::Result<models::Profile> CreateProfile(models::Profile profile);
  tq::Result<models::Profile> UpdateProfile(models::Profile profile);
  tq::Status DeleteProfile(const std::string& id);
  tq::Result<models::Profile> DuplicateProfile(const std::string& id);
  tq::Result<models::Profile> GetProfile(const std::string& id);
  models::Profile NewProfile(const std::string& protocol);
  tq::Result<std::vector<models::Profile>> ListProfiles();
  tq::Result<std::vector<models::Profile>> SearchProfiles(const std::string& query);
  tq::Result<std::vector<models::Profile>> ListProfilesByProtocol(const std::string& protocol);
  tq::Result<std::vector<models::Profile>> ListProfilesByTag(const std::string& tag);
  tq::Result<std::vector<models::Profile>> ListProfilesByFolder(const std::string& folder);
  tq::Result<std::vector<models::Profile>> ListFavourites();
  tq::Status SetFavourite(const std::string& id, bool favourite);
  // Sealed secrets that no key at hand opens (a key gone for good), and the
  // clearing of exactly those the page lists, after the user confirmed it.
  tq::Result<std::vector<models::UnreadableSecret>> ListUnreadableSecrets();
  tq::Result<int64_t> ClearUnreadableSecrets(const std::vector<models::UnreadableSecret>& which);

  // ---- snippets, preferences, known hosts, audit ----
  tq::Result<std::vector<models::Snippet>> ListSnippets();
  tq::Result<models::Snippet> CreateSnippet(models::Snippet snippet);
  tq::Result<models::Snippet> UpdateSnippet(models::Snippet snippet);
  tq::Status DeleteSnippet(const std::string& id);
  models::AppPreferences GetPreferences();
  tq::Status SavePreferences(const models::AppPreferences& prefs);
  tq::Result<std::vector<models::KnownHost>> ListKnownHosts();
  tq::Status DeleteKnownHost(const std::string& id);
  tq::Result<std::vector<models::AuditEntry>> ListAuditEntries(int64_t limit);

  // ---- vault and credentials ----
  bool IsSecretStoreInitialised();
  tq::Status InitialiseSecretStore(const std::string& password);
  tq::Status UnlockSecretStore(const std::string& password);
  void LockSecretStore();
  bool IsSecretStoreUnlocked();
  tq::Status SetProfileSecret(const std::string& profileID, const std::string& kind, const std::string& value);
  void DeleteProfileSecrets(const std::string& profileID);
  tq::Status SetTOTPSecret(const std::string& profileID, const std::string& secret);
  tq::Result<std::string> GetTOTPCode(const std::string& profileID);
  bool HasTOTPSecret(const std::string& profileID);
  void DeleteTOTPSecret(const std::string& profileID);

  // ---- import and export ----
  tq::Result<std::string> ExportProfiles(bool includeSecrets);
  tq::Result<int64_t> ImportProfiles(const std::string& data, const std::string& strategy);
  tq::Result<std::string> ExportProfilesEncrypted(const std::vector<std::string>& ids, const std::string& password);
  tq::Result<int64_t> ImportProfilesEncrypted(const std::string& password, const std::string& strategy);
  tq::Result<int64_t> ImportSSHConfig(const std::string& path, const std::string& folder);

  // ---- SSH key files ----
  tq::Result<std::vector<std::string>> ListSSHKeys();
  tq::Result<tq::Json> ListSSHKeyPairs();
  tq::Status GenerateSSHKey(const std::string& name, const std::string& keyType, int64_t bits,
                            const std::string& passphrase);
  tq::Result<std::string> GetSSHPublicKey(const std::string& name);
  tq::Status DeleteSSHKey(const std::string& name);

  // ---- chunked uploads ----
  tq::Result<std::string> SFTPUploadStart(const std::string& sessionID, const std::string& remoteFolder,
                                          const std::string& fileName, int64_t declaredSize);
  tq::Status SFTPUploadChunk(const std::string& uploadID, const std::string& chunk);
  tq::Status SFTPUploadFinish(const std::string& uploadID);
  tq::Status SFTPUploadCancel(const std::string& uploadID);
  UploadTable& Uploads() { return uploads_; }
  // Where chunked uploads open and remove remote files (the session manager's SFTP).
  void SetUploadBackend(UploadBackend backend);

  // ---- update check ----
  tq::Result<tq::Json> CheckForUpdates();

  // ---- sessions (sessions.cpp; the rest of the family are rows that call
  // the session manager directly, forward.hpp) ----
  tq::Result<tq::Json> ConnectSession(const std::string& profileID);
  tq::Result<tq::Json> ConnectQuick(models::Profile profile);
  tq::Result<tq::Json> ConnectLocal();
  tq::Status DisconnectSession(const std::string& id);
  tq::Status ReconnectSession(const std::string& id);
  tq::Status CloseAllSessions();
  tq::Status WriteSession(const std::string& id, const std::string& data);
  tq::Result<tq::Json> DownloadGitHubRepoArchive(const std::string& id, const std::string& repo,
                                                 const std::string& ref);
  tq::Result<tq::Json> DownloadGitHubRepoArchiveToPath(const std::string& id, const std::string& repo,
                                                       const std::string& ref, const std::string& dest);

  // ---- SFTP (sftp.cpp) ----
  tq::Result<tq::Json> GetSessionCwd(const std::string& id);
  tq::Result<tq::Json> SFTPDownload(const std::string& id, const std::string& remotePath);
  tq::Result<tq::Json> SFTPDownloadToPath(const std::string& id, const std::string& remotePath,
                                          const std::string& localPath);
  tq::Result<tq::Json> SFTPUpload(const std::string& id, const std::string& remoteFolder);
  tq::Result<tq::Json> SFTPUploadPath(const std::string& id, const std::string& remoteFolder,
                                      const std::string& localPath);
  tq::Result<tq::Json> SFTPUploadData(const std::string& id, const std::string& remoteFolder,
                                      const std::string& fileName, const std::string& data);

  // ---- workbench (keelmaw*.cpp) ----
  std::shared_ptr<struct KeelmawState> keelmawEngine() const;
  tq::Result<tq::Json> KeelmawOpenFile();
  tq::Result<tq::Json> KeelmawOpenCompare();
  tq::Result<tq::Json> KeelmawLoadFile(const std::string& path, bool compare);
  tq::Json KeelmawState();
  tq::Result<tq::Json> KeelmawRunTool(const std::string& tool, const tq::Json& params);
  tq::Result<tq::Json> KeelmawSetByte(int64_t offset, const std::string& value);
  tq::Result<tq::Json> KeelmawUndo();
  tq::Result<tq::Json> KeelmawRedo();
  tq::Result<tq::Json> KeelmawRevert();
  tq::Result<std::string> KeelmawSaveWorking();
  tq::Result<std::string> KeelmawSaveWorkingToPath(const std::string& path);
  tq::Result<std::string> KeelmawExportJSON(const std::string& suggestedName, const tq::Json& result);
  tq::Result<std::string> KeelmawExportRange(const std::string& suggestedName, int64_t start, int64_t length);

 private:
  tq::Result<tq::Json> keelmawOpen(const char* title, bool compare);
  tq::Result<tq::Json> keelmawHistory(int what);

  struct SecretQueue;
  friend struct Dispatcher;

  // Snapshot accessors: the pointer as filled, read under the lock.
  std::shared_ptr<storage::Store> store() const;
  std::shared_ptr<secrets::SecretStore> vault() const;
  std::shared_ptr<secrets::KeychainStore> keychain() const;
  std::shared_ptr<audit::Logger> auditLog() const;
  std::shared_ptr<preferences::Manager> prefs() const;
  std::shared_ptr<uicontext::Context> context() const;
  // Waits for the latch; the error when start-up failed.
  tq::Status waitReady();

  // Import helpers shared by the plain and the encrypted import.
  tq::Result<int64_t> importEntries(std::vector<std::optional<models::Profile>> entries, const std::string& strategy);
  std::shared_ptr<sessions::Manager> sessionManager() const;
  static UploadBackend makeUploadBackend(const std::shared_ptr<sessions::Manager>& mgr);
  tq::Result<tq::Json> sessionInfoOf(const std::string& id);
  tq::Result<tq::Json> downloadArchive(const std::string& id, const std::string& repo, const std::string& ref,
                                       const std::string& path);
  tq::Result<tq::Json> download(const std::string& id, const std::string& remote, const std::string& local);
  tq::Result<tq::Json> upload(const std::string& id, const std::string& local, const std::string& remote);
  // Finds the keychain usable right now (probe), or null.
  std::shared_ptr<secrets::KeychainStore> availableKeychain() const;

  mutable std::shared_mutex mu_;  // guards the filled fields, ctx_, sink_, settings
  Deps deps_;
  std::shared_ptr<uicontext::Context> ctx_;
  EventSink sink_;
  std::chrono::milliseconds promptTimeout_ = kPromptTimeout;
  UpdateSettings updates_;
  std::function<void(int pid)> keygenStarted_;
  std::chrono::milliseconds keygenLimit_{0};

  // Readiness latch.
  mutable std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;
  std::optional<tq::Error> startupError_;

  UploadBackend uploadBackend_;  // under mu_
  UploadTable uploads_;

  // Pending credential prompts.
  std::mutex secretMu_;
  std::map<std::string, std::shared_ptr<SecretQueue>> secretChans_;
  bool secretListenerRegistered_ = false;
  uicontext::Unsubscribe secretListenerCancel_;
};

}  // namespace tq::service
