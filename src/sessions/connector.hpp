#pragma once
// How a kind of connection plugs into the session registry.
//
// A connector is one small object, picked by protocol from the one table in
// connectors.cpp. Adding one is one new file (its Connector and its
// SessionClient adapter over the protocol client) and one row in that table:
//
//   {"telnet", std::make_shared<TelnetConnector>(), true},
//
// What a connector gets, in its ConnectContext, on the session's connect
// thread (one thread per attempt; the registry's lock is NOT held):
//   - Profile(): its own copy of the profile, taken when the attempt started.
//     The session record's profile may be cleared by a close meanwhile; a
//     connector never reads it. Null for the local shell, which has none.
//   - Secret(kind, mode) / PromptAndStoreSecret(...) / StoredSecret(kind):
//     credential getters built for this attempt (their caches live as long
//     as the attempt) over the keychain store, the vault and the prompt
//     function the attempt was given; Prompt() is that function itself.
//   - HostKeyPrompt(): the host-key question bound to this session, for the
//     client's host-key verifier.
//   - OutputSink(), ErrorSink(), CloseSink() (and the ...For(client) forms
//     that act only while that client is still the attached one): the
//     handlers to give the client. They hold the manager and the record
//     weakly, so a client that outlives its session calls into nothing.
//   - Attach(slot, client): stores the client in the session only while the
//     registry still holds this very record and it is not closed; otherwise
//     it closes the client and fails with "session %q was closed while
//     connecting". A terminal slot then gets the size the page asked for
//     before any terminal existed.
//   - StopToken(): requested when the session is closed, so a dial, a
//     handshake or a prompt of this attempt ends promptly.
//   - Pacer(): the session's flow control for events other than terminal
//     output; what a peer can drive is emitted through it (counted, texts
//     queued) and the client's reader holds on it while the page is behind.
//
// The registry knows clients only as SessionClient in a slot: input goes to
// the first present of the SSH, Telnet, raw and local slots, sizes to the
// first of the SSH, Telnet and local slots (kSlotTraits), and closeSession
// closes the slots in their order. Operations on one kind of client find
// theirs with Manager::clientOf and a cast to the connector's own adapter.
// The GitHub slot's Close also stops its refresh task.
//
// tests/support/fakeconnector.hpp has a connector for registry tests whose
// attempts a test can hold, script and release.
//
// Threading rules for connectors and their clients:
//   - Connect may block (dial, handshake, prompts); it must return once
//     StopToken() is requested, promptly.
//   - The sinks may be called from any thread, also after the session closed
//     (they then do nothing harmful), but never with a lock held that the
//     client's own Close takes: the close notice takes the registry's lock.
//   - SessionClient::Close may be called from any thread, more than once,
//     and must not wait for the client's own callbacks to finish.
//   - Connect returns Ok only after Attach succeeded; whatever it made and
//     did not attach it closes itself before it returns.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "models/models.hpp"

namespace tq::storage {
class Store;
}

namespace tq::sessions {

class Manager;
struct Session;
class EventPacer;

// A credential prompt: one message in, the typed text (empty included) or an
// error out. Called on the connect thread only.
using PromptFunc = std::function<Result<std::string>(const std::string& message)>;
using SecretGetter = std::function<Result<std::string>()>;
// (host, key type, fingerprint) -> accepted?
using HostKeyPromptFunc =
    std::function<Result<bool>(const std::string& host, const std::string& keyType, const std::string& fingerprint)>;

// The client slots of a session, in the order closeSession closes them.
enum class Slot : uint8_t { SFTP, SSH, Telnet, Raw, GitHub, VNC, IRC, Local };
inline constexpr size_t kSlotCount = 8;

struct SlotTraits {
  const char* name;
  bool acceptsInput;  // WriteToSession goes to the first present of these
  bool terminal;      // ResizeSession goes to the first present of these; gets the pending size
};
inline constexpr std::array<SlotTraits, kSlotCount> kSlotTraits{{
    {"sftp", false, false},
    {"ssh", true, true},
    {"telnet", true, true},
    {"raw", true, false},
    {"github", false, false},
    {"vnc", false, false},
    {"irc", false, false},
    {"local", true, true},
}};
constexpr const SlotTraits& TraitsOf(Slot s) { return kSlotTraits[size_t(s)]; }

// What the registry needs of an attached client. Adapters over the protocol
// clients implement it; the connector that made one may reach its own type.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  virtual Status Write(std::span<const uint8_t> data);
  // Columns and rows as the page sent them (any values).
  virtual Status Resize(int64_t cols, int64_t rows);
  // Harmless when repeated; results are ignored by the registry.
  virtual void Close() = 0;
};

// Lets a client's handlers recognise their own client once it exists.
struct ClientCell {
  std::weak_ptr<SessionClient> client;
};

class ConnectContext {
 public:
  const std::string& SessionID() const { return id_; }
  const models::Profile* Profile() const { return profile_.get(); }
  const PromptFunc& Prompt() const { return prompt_; }
  std::stop_token StopToken() const { return stop_; }
  // Size asked for when the attempt started (local sessions); 0 = none.
  int64_t Cols() const { return cols_; }
  int64_t Rows() const { return rows_; }
  // Local sessions: the shell to run (empty: the default) and its folder.
  const std::string& LocalShell() const { return localShell_; }
  const std::string& LocalCwd() const { return localCwd_; }

  std::shared_ptr<storage::Store> Store() const;
  SecretGetter Secret(const std::string& kind, const std::string& mode) const;
  Result<std::string> PromptAndStoreSecret(const std::string& kind, const std::string& mode,
                                           const std::string& message) const;
  // Read straight from the keychain store, then the unlocked vault: no
  // prompt, no audit entry (the one-time-code secret).
  Result<std::string> StoredSecret(const std::string& kind) const;
  HostKeyPromptFunc HostKeyPrompt() const;

  std::function<void(std::span<const uint8_t>)> OutputSink() const;
  // OutputSink that also feeds the session's login-script buffer (SSH and
  // Telnet terminals).
  std::function<void(std::span<const uint8_t>)> TerminalOutputSink() const;
  // Starts the login script on a thread of its own (after Attach).
  void StartLoginScript(std::vector<models::LoginScriptStep> steps) const;
  // Runs fn on a thread of its own that Shutdown waits for (bounded).
  void Spawn(std::function<void()> fn) const;
  // Emits an event with this session's ID added as "sessionID".
  void Emit(std::string_view event, Json payload) const;
  std::function<void(const Error&)> ErrorSink() const;
  std::function<void()> CloseSink() const;
  // As ErrorSink, but only while the cell's client is attached in the slot.
  std::function<void(const Error&)> ErrorSinkFor(Slot slot, std::shared_ptr<ClientCell> cell) const;

  Status Attach(Slot slot, std::shared_ptr<SessionClient> client) const;
  // Takes the client out of the slot again when it is still the one there.
  bool Detach(Slot slot, const std::shared_ptr<SessionClient>& client) const;

  Manager& Owner() const { return *manager_; }
  // The session's pacer of peer-driven events (event_pacer.hpp): a client's
  // handlers count what they emit with it, and its reader holds on it.
  std::shared_ptr<EventPacer> Pacer() const;

 private:
  friend class Manager;
  ConnectContext() = default;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<Session> session_;
  std::string id_;
  std::shared_ptr<const models::Profile> profile_;
  PromptFunc prompt_;
  std::stop_token stop_;
  int64_t cols_ = 0, rows_ = 0;
  std::string localShell_, localCwd_;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual Status Connect(ConnectContext& ctx) const = 0;
};

struct ConnectorEntry {
  std::string protocol;
  std::shared_ptr<const Connector> connector;
  // Reached through Connect with a profile of this protocol. The local shell
  // has no profile: only ConnectLocal and RestartLocal run it.
  bool fromProfile = true;
};
using ConnectorTable = std::vector<ConnectorEntry>;

// The shipped connectors, one row each.
ConnectorTable DefaultConnectors();

// The local shell's connector ("local").
std::shared_ptr<const Connector> NewLocalShellConnector();

// 1..65535 as given, capped; 0 or less gives the default.
uint16_t terminalDimension(int64_t n, uint16_t fallback);

}  // namespace tq::sessions
