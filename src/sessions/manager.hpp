#pragma once
// The session registry: every live session the user opened, its clients, its
// recorder, and every event about it to the page.
//
// Threads: every public operation may be called from any thread at once.
// Each connect attempt (Connect, Reconnect, ConnectLocal, RestartLocal) runs
// on a thread of its own, which holds the manager and the session record by
// shared_ptr; the clients' handlers hold them weakly. Shutdown closes every
// session, answers every pending prompt and waits (bounded) for the attempt
// threads to end.
//
// Locks:
//   - mu_ (read-write) guards the registry and every field of every Session.
//     It is held only for look-ups and field updates: no client, recorder,
//     store, vault, keychain store, prompt or event is called under it. The
//     one exception: when a local shell ends, its last working folder is read
//     from the shell client under mu_ (the client's own lock comes after it).
//   - hostKeyMu_ and secretMu_ guard the two prompt tables; no other lock is
//     taken while one is held, nobody waits while holding one, and answers go
//     into one-slot queues without blocking.
//   - Every thread that comes back after waiting re-takes mu_ and checks that
//     the registry still holds the same record and that it is not closed
//     before it changes anything; otherwise it releases what it made.
//
// Ownership: the manager owns its records; a record owns its clients and
// recorder until closeSession takes them out and closes them (outside the
// lock, in slot order). Records outlive their registry entry while a thread
// or handler still holds them.
//
// Flow control: terminal output runs at the page's pace through each
// session's output window (output_window.hpp), every other event a peer can
// drive through its event pacer (event_pacer.hpp, which states the bounds);
// the page acknowledges both ("session:data:ack", "session:event:ack").
//
// Nothing here logs prompt texts, secrets or terminal payloads.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "ircclient/client.hpp"
#include "rawclient/client.hpp"
#include "sftpclient/client.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "models/models.hpp"
#include "recording/recording.hpp"
#include "sessions/connector.hpp"
#include "sessions/event_pacer.hpp"
#include "sessions/output_window.hpp"
#include "sessions/prompts.hpp"
#include "uicontext/context.hpp"

namespace tq::secrets {
class SecretStore;
class KeychainStore;
}  // namespace tq::secrets
namespace tq::storage {
class Store;
}

namespace tq::sessions {

using EventSink = std::function<void(const std::string& event, const Json& payload)>;

inline constexpr std::chrono::milliseconds kHostKeyPromptTimeout{60000};
inline constexpr const char* kLocalProfileName = "Local Machine";
inline constexpr const char* kLocalHost = "localhost";
inline constexpr const char* kLocalTabName = "Local";

// One live session. `id` is set before the record is registered and never
// changes (read without the lock); every other field but the login-script
// buffer is guarded by the manager's mu_.
struct Session {
  explicit Session(models::SessionInfo info) : id(info.ID), Info(std::move(info)) {}

  const std::string id;
  models::SessionInfo Info;
  bool closed = false;  // never cleared
  std::array<std::shared_ptr<SessionClient>, kSlotCount> clients{};
  std::shared_ptr<const models::Profile> profile;  // absent for local sessions and after a close
  std::string localShell;
  std::string localCwd;
  std::shared_ptr<recording::Recorder> recorder;
  // Terminal output not yet acknowledged by the page (own lock).
  const std::shared_ptr<OutputWindow> output = std::make_shared<OutputWindow>();
  // The session's other peer-driven events, paced by the page (own locks).
  const std::shared_ptr<EventPacer> events = std::make_shared<EventPacer>(id);
  bool recordingStarting = false;  // a StartRecording holds the session's recording slot
  int64_t reconnectCount = 0;
  std::function<void()> cancelReconn;
  bool reconnectRunning = false;  // a reconnect task is waiting or connecting
  bool reconnectAgain = false;    // a drop was reported while it was connecting
  uint64_t reconnectGen = 0;      // the current reconnect task
  int64_t pendingResizeCols = 0;
  int64_t pendingResizeRows = 0;
  std::stop_source attempt;  // requested by closeSession: ends a running attempt

  // Login-script buffer, under its own lock: collected only while the
  // current runner's signal (loginDone) is set and not ended.
  std::mutex loginBufMu;
  std::string loginBuf;
  std::shared_ptr<bool> loginDone;  // true once its runner ended
  // Offers one block of terminal output to the current login-script runner.
  void offerLoginOutput(std::span<const uint8_t> block);

  std::shared_ptr<SessionClient>& client(Slot s) { return clients[size_t(s)]; }
  std::pair<int64_t, int64_t> consumePendingResizeLocked() {
    auto out = std::make_pair(pendingResizeCols, pendingResizeRows);
    pendingResizeCols = pendingResizeRows = 0;
    return out;
  }
};

struct ManagerOptions {
  // Empty: DefaultConnectors().
  ConnectorTable connectors;
  // Set: used in place of the keychain store and vault handed to NewManager.
  std::optional<CredentialStores> credentials;
  std::chrono::milliseconds hostKeyTimeout = kHostKeyPromptTimeout;
  // How long Shutdown waits for connect attempts to end.
  std::chrono::milliseconds shutdownWait{10000};
  // The reconnection's delays and prompt time-outs are waited out through
  // this (true: the time passed; false: stop was requested first). Empty:
  // the real clock. Tests pass one that records and returns at once.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  std::chrono::milliseconds reconnectPromptTimeout{60000};
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Life cycle (start-up and shutdown only).
  void SetContext(std::shared_ptr<uicontext::Context> ctx);
  void SetEventSink(EventSink sink);
  void Shutdown();

  // Registry.
  Result<std::string> Connect(models::Profile profile, PromptFunc prompt);
  Status Disconnect(const std::string& id);
  Status Reconnect(const std::string& id, PromptFunc prompt);
  void CloseAll();
  Status WriteToSession(const std::string& id, std::span<const uint8_t> data);
  // As WriteToSession; record false keeps the bytes out of a running
  // recording (what a login script types may be a password).
  Status writeToSession(const std::string& id, std::span<const uint8_t> data, bool record);
  Status ResizeSession(const std::string& id, int64_t cols, int64_t rows);
  Result<models::SessionInfo> GetSession(const std::string& id) const;
  std::optional<models::SessionInfo> GetSessionInfo(const std::string& id) const;
  std::vector<models::SessionInfo> ListSessions() const;
  Status RenameSession(const std::string& id, const std::string& tabName);
  Status PinSession(const std::string& id, bool pinned);

  // Local sessions.
  Result<std::string> ConnectLocal(const std::string& shell);
  Status RestartLocal(const std::string& id, int64_t cols, int64_t rows);

  // Prompt answers (the listeners use these too).
  void RespondHostKey(const std::string& requestID, bool accepted);
  void RespondSecret(const std::string& requestID, const std::string& value, bool cancelled);

  // Recording control and the recordings folder.
  Result<std::string> StartRecording(const std::string& id, int64_t cols, int64_t rows);
  Status StopRecording(const std::string& id);
  bool IsRecording(const std::string& id) const;
  Result<std::vector<recording::RecordingMeta>> ListRecordings() const;
  Result<std::pair<recording::Header, std::vector<recording::Event>>> GetRecording(const std::string& id) const;
  Status DeleteRecording(const std::string& id) const;
  Result<recording::StorageInfo> RecordingStorageInfo() const;
  Result<recording::CleanupResult> CleanupRecordings(int64_t maxAgeDays, int64_t maxTotalBytes) const;

  // Operations on one client of a session (operations.cpp): looked up under
  // the read lock, called outside it on the caller's thread.
  Result<std::vector<rawclient::HistoryEntry>> GetSessionHistory(const std::string& id) const;
  Status ClearSessionHistory(const std::string& id);
  Status SaveSessionCapture(const std::string& id, const std::string& path);
  Status WriteSessionText(const std::string& id, const std::string& text);
  Status WriteSessionHex(const std::string& id, const std::string& hex);
  Status WriteSessionEscaped(const std::string& id, const std::string& text);
  Status SendBreak(const std::string& id);
  Status IRCHandleInput(const std::string& id, const std::string& target, const std::string& text);
  Status IRCJoin(const std::string& id, const std::string& room);
  Status IRCPart(const std::string& id, const std::string& room);
  Status IRCListRooms(const std::string& id);
  Result<std::vector<ircclient::RoomInfo>> IRCRooms(const std::string& id) const;
  Result<std::vector<std::string>> IRCUsers(const std::string& id, const std::string& room) const;
  Result<std::string> GetSessionCwd(const std::string& id);
  Result<int64_t> PingSession(const std::string& id);
  Result<std::vector<models::PortForward>> ListPortForwards(const std::string& id) const;
  Status StartPortForward(const std::string& id, const models::PortForward& rule);
  Status StopPortForward(const std::string& id, const std::string& forwardID);
  // SFTP over the session's SSH connection; the SFTP client is made on first
  // use and closed with the session. Transfers emit "session:sftp:progress".
  Result<std::vector<sftpclient::FileEntry>> SFTPList(const std::string& id, const std::string& dir);
  Result<sftpclient::FileEntry> SFTPStat(const std::string& id, const std::string& path);
  Status SFTPMkdir(const std::string& id, const std::string& path);
  Status SFTPRemove(const std::string& id, const std::string& path);
  Status SFTPRename(const std::string& id, const std::string& from, const std::string& to);
  Status SFTPDownload(const std::string& id, const std::string& remotePath, const std::string& localPath);
  Status SFTPUpload(const std::string& id, const std::string& localPath, const std::string& remotePath);
  Status SFTPUploadBytes(const std::string& id, const std::string& remotePath, std::span<const uint8_t> data);
  Result<std::shared_ptr<sftpclient::RemoteWriter>> SFTPOpenUpload(const std::string& id,
                                                                  const std::string& remotePath);
  Result<std::string> SFTPPwd(const std::string& id);
  // The relay address of a VNC session (vnc.cpp).
  Result<std::string> GetVNCWebSocketURL(const std::string& id) const;
  // GitHub sessions (github.cpp): reload now; save a repository archive
  // (an empty ref is "HEAD").
  Result<std::vector<models::GitHubRepo>> FetchGitHubRepos(const std::string& id);
  Status DownloadGitHubArchive(const std::string& id, const std::string& fullName, const std::string& ref,
                               const std::string& path);

  // ---- For the connectors and the package's other parts. ----
  // Never with mu_ held.
  void emitEvent(std::string_view name, Json payload) const;
  // emitEvent, counted by the session's pacer (event_pacer.hpp).
  void emitCounted(EventPacer& pacer, std::string_view name, Json payload) const;
  // The pacer's way to the page.
  EventPacer::Emit pacerEmit() const;
  // The pacer of a registered session, or none.
  std::shared_ptr<EventPacer> pacerOf(const std::string& id) const;
  void closeSession(const std::shared_ptr<Session>& s);
  // mayReconnect false: the end was asked for (an IRC /quit), so no
  // automatic reconnection follows.
  void handleSessionClosed(const std::string& id, bool mayReconnect = true);
  // Stops a pending automatic reconnection; the session stays registered.
  void CancelReconnect(const std::string& id);
  PromptFunc buildInteractiveSecretCallback(const std::string& id, std::stop_token cancel);
  static int64_t maxReconnectAttempts(const models::Profile* p);
  Result<bool> promptHostKey(const std::string& sessionID, const std::string& host, const std::string& keyType,
                             const std::string& fingerprint, std::stop_token stop = {});
  // A credential prompt of this manager's own ("session:secret:prompt" with
  // the session ID): the answer, or nothing on time-out or stop.
  std::optional<secretPromptResponse> awaitSecret(const std::string& sessionID, const std::string& title,
                                                  const std::string& message, std::chrono::milliseconds within,
                                                  std::stop_token stop);
  const CredentialStores& Credentials() const { return credentials_; }
  std::shared_ptr<storage::Store> Store() const { return store_; }
  std::shared_ptr<audit::Logger> AuditLog() const { return auditLog_; }
  // The client in a slot of a registered session, for the operations that
  // forward a call to one client (looked up under the read lock; call it
  // outside).
  std::shared_ptr<SessionClient> clientOf(const std::string& id, Slot slot) const;
  static std::string createTabName(const models::Profile& p);
  Result<std::shared_ptr<ircclient::Client>> getIRC(const std::string& id) const;
  Result<std::shared_ptr<sftpclient::Client>> getSFTP(const std::string& id);

  // Login scripts (loginscript.cpp). The runner is counted with the attempts,
  // so Shutdown waits for it too; a close of the session ends its waits.
  void startLoginScript(const std::shared_ptr<Session>& s, std::vector<models::LoginScriptStep> steps);
  void executeLoginScripts(const std::shared_ptr<Session>& s, const std::vector<models::LoginScriptStep>& steps);
  Status waitForOutput(const std::shared_ptr<Session>& s, const std::string& pattern,
                       std::chrono::milliseconds timeout);
  // Sleeps for d unless stop is requested first; true when the time passed.
  bool sleepFor(std::chrono::milliseconds d, std::stop_token stop) const;

 private:
  friend std::shared_ptr<Manager> NewManager(std::shared_ptr<storage::Store>, std::shared_ptr<secrets::SecretStore>,
                                             std::shared_ptr<secrets::KeychainStore>, std::shared_ptr<audit::Logger>,
                                             std::shared_ptr<recording::Store>, ManagerOptions);
  friend class ConnectContext;
  friend void handleLocalSessionClosed(Manager&, const std::string&, const std::shared_ptr<ClientCell>&);
  Manager() = default;

  bool isCurrentLocked(const std::shared_ptr<Session>& s) const;
  void startAttempt(std::shared_ptr<Session> s, std::shared_ptr<const models::Profile> profile, PromptFunc prompt,
                    std::string protocol, bool fromProfile, int64_t cols, int64_t rows);
  void runAttempt(const std::shared_ptr<Session>& s, std::shared_ptr<const models::Profile> profile,
                  PromptFunc prompt, const std::string& protocol, bool fromProfile, int64_t cols, int64_t rows);
  void finishAttempt(const std::shared_ptr<Session>& s, const Status& result);
  // Hands a dropped session to automatic reconnection; true when that took
  // the session over (then it reports the further events itself).
  bool scheduleReconnect(const std::shared_ptr<Session>& s);
  // task: the generation of the reconnect task that calls (0: a drop).
  bool scheduleReconnectFrom(const std::shared_ptr<Session>& s, uint64_t task);
  void runReconnect(const std::shared_ptr<Session>& s, std::stop_token cancel, std::chrono::milliseconds delay,
                    uint64_t gen);
  // Runs the protocol's connector for the session on this thread.
  Status runConnector(const std::shared_ptr<Session>& s, std::shared_ptr<const models::Profile> profile,
                      PromptFunc prompt, const std::string& protocol, bool fromProfile, int64_t cols, int64_t rows);
  static bool shouldAutoReconnect(const models::Profile* p);
  void registerHostKeyResponseListener();
  void registerSecretResponseListener();
  void handleHostKeyResponse(const std::vector<Json>& items);
  void handleSecretResponse(const std::vector<Json>& items);
  Result<std::shared_ptr<recording::Store>> recordStore() const;

  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<secrets::SecretStore> secretStore_;
  std::shared_ptr<secrets::KeychainStore> keychainStore_;
  std::shared_ptr<audit::Logger> auditLog_;
  std::shared_ptr<recording::Store> recordStore_;
  CredentialStores credentials_;
  ConnectorTable connectors_;
  std::chrono::milliseconds hostKeyTimeout_{kHostKeyPromptTimeout};
  std::chrono::milliseconds shutdownWait_{10000};
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep_;
  std::chrono::milliseconds reconnectPromptTimeout_{60000};
  // Runs fn on a detached thread counted with the attempts.
  void startCounted(std::function<void()> fn);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<uicontext::Context> ctx_;
  EventSink eventSink_;

  std::mutex hostKeyMu_;
  std::optional<std::map<std::string, std::shared_ptr<OneSlot<bool>>>> hostKeyChans_;
  bool hostKeyListenerRegistered_ = false;
  uicontext::Unsubscribe hostKeyListenerCancel_;

  std::mutex secretMu_;
  std::optional<std::map<std::string, std::shared_ptr<OneSlot<secretPromptResponse>>>> secretChans_;
  bool secretListenerRegistered_ = false;
  uicontext::Unsubscribe secretListenerCancel_;

  // The page's acknowledgements of terminal output and of paced events; under mu_.
  uicontext::Unsubscribe dataAckCancel_;
  uicontext::Unsubscribe eventAckCancel_;
  std::atomic<bool> pageAcks_{false};  // a page has said it acknowledges events
  // Said by a page's event or known from its handshake.
  bool pageAcknowledges() const;
  void registerDataAckListener();
  void handleDataAck(const std::vector<Json>& items);
  void handleEventAck(const std::vector<Json>& items);

  // Connect attempts still running.
  std::mutex attemptsMu_;
  std::condition_variable attemptsIdle_;
  int attempts_ = 0;
};

// The close notice of a local shell client (local.cpp).
void handleLocalSessionClosed(Manager& m, const std::string& id, const std::shared_ptr<ClientCell>& cell);

std::shared_ptr<Manager> NewManager(std::shared_ptr<storage::Store> store, std::shared_ptr<secrets::SecretStore> vault,
                                    std::shared_ptr<secrets::KeychainStore> keychain,
                                    std::shared_ptr<audit::Logger> auditLog,
                                    std::shared_ptr<recording::Store> recordStore, ManagerOptions options = {});

}  // namespace tq::sessions
