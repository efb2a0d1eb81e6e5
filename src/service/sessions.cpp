// Session-family operations of the page. Most are one table row each that
// forwards to the session manager's member of the same name (forward.hpp);
// the facade's own work stays here: it loads and stamps profiles, hands over
// its credential prompt, cancels a session's chunked uploads before the
// session is closed or replaced, decodes the page's Base64 input, and shows
// the save dialog of a repository archive.
#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "preferences/preferences.hpp"
#include "service/forward.hpp"
#include "service/internal.hpp"
#include "storage/store.hpp"

namespace tq::service {

using detail::kErrNoStore;
using detail::Require;

namespace {

// Appends ".zip" unless the last path component already ends in it. "repo.tar" becomes
// "repo.tar.zip", and "/tmp/v1.2/repo" becomes "/tmp/v1.2/repo.zip", as its last dot belongs to a
// folder. The comparison is case-sensitive: "a.ZIP" becomes "a.ZIP.zip".
std::string WithZip(std::string path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  bool has = dot != std::string::npos && (sep == std::string::npos || dot > sep) && path.substr(dot) == ".zip";
  if (!has) path += ".zip";
  return path;
}

}  // namespace

// Returns an owning copy, so the manager outlives a call that runs without mu_ held.
std::shared_ptr<sessions::Manager> Service::sessionManager() const {
  std::shared_lock lock(mu_);
  return deps_.sessions;
}

// Expands to a declaration and an if that returns from the enclosing function, so it needs a
// function returning a Result or Status and cannot be the body of an unbraced if. It brings its
// own semicolon, which is why its uses have none.
#define TQ_NEED_SESSIONS(var)  \
  auto var = sessionManager(); \
  if (!var) return tq::Fail(kErrNoSessions);

tq::Result<tq::Json> Service::sessionInfoOf(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  auto info = m->GetSessionInfo(id);
  // The session already has an ID at this point, so this error does not mean that connecting
  // failed; the session may have gone before it could be looked up.
  if (!info) return tq::Fail("session created but info not found");
  return tq::Json(*info);
}

// ---- connecting and closing ----

tq::Result<tq::Json> Service::ConnectSession(const std::string& profileID) {
  TQ_NEED_SESSIONS(m)
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto p = (*st)->GetProfile(profileID);
  if (!p) return tq::Failf("profile not found: %w", p.error());
  // The profile is passed without a move because it is stamped and stored below; ConnectQuick has
  // no further use for its own and moves it.
  auto id = m->Connect(*p, PromptSecretFunc());
  if (!id) return tq::Fail(id.error());
  const tq::Time now = detail::StampNow();
  // Stamped only after a successful connect, so a failed attempt leaves the stored times alone. A
  // failure to store them is dropped on purpose: the session is open, and an error here would keep
  // its ID from the page.
  p->LastConnected = now;
  p->UpdatedAt = now;
  (void)(*st)->UpdateProfile(*p);
  return sessionInfoOf(*id);
}

// Works without the store: the profile is neither looked up nor saved. An ID the page supplies is
// kept; an empty one gets a fresh UUID before the manager sees the profile.
tq::Result<tq::Json> Service::ConnectQuick(models::Profile profile) {
  TQ_NEED_SESSIONS(m)
  if (profile.ID.empty()) profile.ID = tq::NewUUID();
  models::NormalizeProfileDefaults(&profile);
  auto id = m->Connect(std::move(profile), PromptSecretFunc());
  if (!id) return tq::Fail(id.error());
  return sessionInfoOf(*id);
}

tq::Result<tq::Json> Service::ConnectLocal() {
  TQ_NEED_SESSIONS(m)
  std::string shell;
  // Without a preferences manager the shell stays empty and is passed on like that, so missing
  // preferences do not stop a local session.
  if (auto p = prefs()) shell = p->Get().LocalShell;
  auto id = m->ConnectLocal(shell);
  if (!id) return tq::Fail(id.error());
  return sessionInfoOf(*id);
}

// Uploads are cancelled first because they reach their remote files through the session manager's
// SFTP, which needs the session still there. With no manager the macro returns before anything is
// cancelled.
tq::Status Service::DisconnectSession(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor(id);
  return m->Disconnect(id);
}

tq::Status Service::ReconnectSession(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor(id);
  // Hands over a new prompt function, as reconnecting may have to ask for credentials again.
  return m->Reconnect(id, PromptSecretFunc());
}

tq::Status Service::CloseAllSessions() {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor("");
  // CloseAll's outcome is not examined, so this operation fails only when there is no manager.
  m->CloseAll();
  return tq::Ok();
}

// ---- terminal input ----

tq::Status Service::WriteSession(const std::string& id, const std::string& data) {
  TQ_NEED_SESSIONS(m)
  auto bytes = DecodeBase64Strict(data);
  // The whole input is decoded before anything is written, so bad Base64 sends nothing to the
  // session, not even a valid beginning. "bHM=" reaches it as the two bytes "ls".
  if (!bytes) return tq::Failf("invalid base64 data: %w", bytes.error());
  return m->WriteToSession(id, *bytes);
}

// ---- GitHub archives ----

tq::Result<tq::Json> Service::downloadArchive(const std::string& id, const std::string& repo, const std::string& ref,
                                              const std::string& path) {
  TQ_NEED_SESSIONS(m)
  auto r = m->DownloadGitHubArchive(id, repo, ref, path);
  if (!r) return tq::Fail(r.error());
  // Returns the path actually written to, which can differ from the one chosen or passed in, as
  // both callers run it through WithZip first.
  return tq::Json(path);
}

tq::Result<tq::Json> Service::DownloadGitHubRepoArchive(const std::string& id, const std::string& repo,
                                                        const std::string& ref) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  if (repo.empty()) return tq::Fail("repository name cannot be empty");
  auto parts = tq::Split(repo, "/");
  std::string name = parts.empty() ? repo : parts.back();
  // Only the suggested file name is built here; the download gets repo and ref unchanged.
  // "team/tool" with ref "feature/x" suggests "tool-feature-x.zip", and with no ref "tool.zip".
  // Slashes in the ref are replaced because the dialog would take them for folders.
  std::string def = ref.empty() ? name + ".zip" : name + "-" + tq::ReplaceAll(ref, "/", "-") + ".zip";
  uicontext::SaveDialogOptions opts = detail::DownloadDialog("Download Repository", def);
  opts.filters.push_back({"Zip Archive (*.zip)", "*.zip"});
  auto chosen = ctx->SaveFileDialog(opts);
  if (!chosen) return tq::Failf("save dialog failed: %w", chosen.error());
  // An empty path without an error means the user closed the dialog; it becomes an error of its
  // own, so the page can tell it from a dialog that failed.
  if (chosen->empty()) return tq::Fail("download cancelled");
  return downloadArchive(id, repo, ref, WithZip(*chosen));
}

// The variant without a dialog, so it needs no UI context. The destination is trimmed before use:
// " /tmp/tool " is saved as "/tmp/tool.zip".
tq::Result<tq::Json> Service::DownloadGitHubRepoArchiveToPath(const std::string& id, const std::string& repo,
                                                              const std::string& ref, const std::string& dest) {
  if (tq::TrimSpace(repo).empty()) return tq::Fail("repository name cannot be empty");
  std::string path(tq::TrimSpace(dest));
  if (path.empty()) return tq::Fail("destination path cannot be empty");
  return downloadArchive(id, repo, ref, WithZip(path));
}

#undef TQ_NEED_SESSIONS

namespace {

using forward::Text;

// TQ_SERVICE_OP rows run the member above; TQ_MANAGER_OP rows go straight to the session manager,
// sometimes under another name, as RestartLocalSession does with RestartLocal. A SessionOrdered
// row must take the session ID first, since order is kept per session. A new row that sends input
// needs that mark, or its calls could overtake earlier keystrokes. The local restart has it too,
// so that input stays on its side of the restart.
const Operation kSessions[] = {
    TQ_SERVICE_OP(ConnectSession),
    TQ_SERVICE_OP(ConnectQuick),
    TQ_SERVICE_OP(ConnectLocal),
    SessionOrdered(TQ_MANAGER_OP(RestartLocalSession, (Text id, int64_t cols, int64_t rows), RestartLocal(id, cols, rows))),
    TQ_SERVICE_OP(DisconnectSession),
    TQ_SERVICE_OP(ReconnectSession),
    TQ_MANAGER_OP(CancelReconnect, (Text id), CancelReconnect(id)),
    TQ_SERVICE_OP(CloseAllSessions),
    TQ_MANAGER_OP(ListSessions, (), ListSessions()),
    TQ_MANAGER_OP(RenameSession, (Text id, Text tabName), RenameSession(id, tabName)),
    TQ_MANAGER_OP(PinSession, (Text id, bool pinned), PinSession(id, pinned)),
    // What the page types, pastes, sends or resizes reaches the session in its order.
    SessionOrdered(TQ_SERVICE_OP(WriteSession)),
    SessionOrdered(TQ_MANAGER_OP(ResizeSession, (Text id, int64_t cols, int64_t rows), ResizeSession(id, cols, rows))),
    SessionOrdered(TQ_MANAGER_OP(WriteSessionText, (Text id, Text text), WriteSessionText(id, text))),
    SessionOrdered(TQ_MANAGER_OP(WriteSessionHex, (Text id, Text hex), WriteSessionHex(id, hex))),
    SessionOrdered(TQ_MANAGER_OP(WriteSessionEscaped, (Text id, Text text), WriteSessionEscaped(id, text))),
    SessionOrdered(TQ_MANAGER_OP(SendBreak, (Text id), SendBreak(id))),
    SessionOrdered(TQ_MANAGER_OP(IRCHandleInput, (Text id, Text target, Text text), IRCHandleInput(id, target, text))),
    SessionOrdered(TQ_MANAGER_OP(IRCJoin, (Text id, Text room), IRCJoin(id, room))),
    SessionOrdered(TQ_MANAGER_OP(IRCPart, (Text id, Text room), IRCPart(id, room))),
    SessionOrdered(TQ_MANAGER_OP(IRCListRooms, (Text id), IRCListRooms(id))),
    TQ_MANAGER_OP(GetSessionHistory, (Text id), GetSessionHistory(id)),
    TQ_MANAGER_OP(ClearSessionHistory, (Text id), ClearSessionHistory(id)),
    TQ_MANAGER_OP(SaveSessionCapture, (Text id, Text path), SaveSessionCapture(id, path)),
    TQ_MANAGER_OP(IRCRooms, (Text id), IRCRooms(id)),
    TQ_MANAGER_OP(IRCUsers, (Text id, Text room), IRCUsers(id, room)),
    TQ_MANAGER_OP(RefreshGitHubRepos, (Text id), FetchGitHubRepos(id)),
    TQ_SERVICE_OP(DownloadGitHubRepoArchive),
    TQ_SERVICE_OP(DownloadGitHubRepoArchiveToPath),
    TQ_MANAGER_OP(GetVNCWebSocketURL, (Text id), GetVNCWebSocketURL(id)),
    TQ_MANAGER_OP(ListPortForwards, (Text id), ListPortForwards(id)),
    TQ_MANAGER_OP(StartPortForward, (Text id, const models::PortForward& forward), StartPortForward(id, forward)),
    TQ_MANAGER_OP(StopPortForward, (Text id, Text forwardID), StopPortForward(id, forwardID)),
    TQ_MANAGER_OP(PingSession, (Text id), PingSession(id)),
    TQ_MANAGER_OP(StartRecording, (Text id, int64_t cols, int64_t rows), StartRecording(id, cols, rows)),
    TQ_MANAGER_OP(StopRecording, (Text id), StopRecording(id)),
    TQ_MANAGER_OP(IsRecording, (Text id), IsRecording(id)),
    TQ_MANAGER_OP(ListRecordings, (), ListRecordings()),
    TQ_MANAGER_OP(GetRecording, (Text id), GetRecording(id)),
    TQ_MANAGER_OP(DeleteRecording, (Text id), DeleteRecording(id)),
    TQ_MANAGER_OP(GetRecordingStorageInfo, (), RecordingStorageInfo()),
    TQ_MANAGER_OP(CleanupRecordings, (int64_t maxAgeDays, int64_t maxTotalBytes),
                  CleanupRecordings(maxAgeDays, maxTotalBytes)),
};

}  // namespace

// The span only views the static table, so pointers to its rows stay valid while the program runs.
std::span<const Operation> SessionOperations() { return kSessions; }

}  // namespace tq::service
