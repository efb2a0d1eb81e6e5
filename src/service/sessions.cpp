// Session-family operations of the page and the SFTP operations, forwarded to
// the session manager. The facade loads and stamps profiles, hands over its
// credential prompt, cancels a session's chunked uploads before the session
// is closed or replaced, and reshapes records into the page's maps.
//
// The manager grows operation by operation (the per-protocol ones arrive
// with their connectors). Each forward is written against the manager's
// declared operation through Via: until the manager has that operation, the
// call answers "sessions: <name> is not available", and it works as soon as
// the manager's operation exists in the declared form. The forms looked for
// (id is the session ID; Result<T> values, Status for no value):
//   CancelReconnect(id) -> void
//   WriteSessionText/Hex/Escaped(id, text), ClearSessionHistory(id),
//   SaveSessionCapture(id, path), SendBreak(id) -> Status
//   GetSessionHistory(id) -> Result<vector<rawclient::HistoryEntry>>
//   IRCHandleInput(id, target, text), IRCJoin/IRCPart(id, room), IRCListRooms(id) -> Status
//   IRCRooms(id) -> Result<vector<ircclient::RoomInfo>>; IRCUsers(id, room) -> Result<vector<string>>
//   FetchGitHubRepos(id) -> Result<vector<models::GitHubRepo>>
//   DownloadGitHubArchive(id, repo, ref, path) -> Status; GetVNCWebSocketURL(id) -> Result<string>
//   ListPortForwards(id) -> Result<vector<models::PortForward>>
//   StartPortForward(id, models::PortForward), StopPortForward(id, forwardID) -> Status
//   PingSession(id) -> Result<int64_t>; GetSessionCwd(id), SFTPPwd(id) -> Result<string>
//   SFTPList(id, path) -> Result<vector<sftpclient::FileEntry>>; SFTPStat(id, path) -> Result<FileEntry>
//   SFTPMkdir/SFTPRemove(id, path), SFTPRename(id, from, to) -> Status
//   SFTPDownload(id, remote, local), SFTPUpload(id, local, remote) -> Status
//   SFTPUploadBytes(id, remote, span<const uint8_t>) -> Status
//   SFTPOpenUpload(id, remote) -> Result<shared_ptr<W>>, W with Write(span) -> Result<size_t> and Close() -> Status
#include <sys/stat.h>

#include <cerrno>

#include "config/config.hpp"
#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "preferences/preferences.hpp"
#include "service/dispatch.hpp"
#include "service/internal.hpp"
#include "sessions/manager.hpp"
#include "storage/store.hpp"

namespace tq::service {

using detail::kErrNoStore;
using detail::Require;

namespace {

constexpr const char* kErrNoSessions = "sessions service is not configured";

// The forward's return type when the manager offers the call, else no
// candidate (so Via takes its fallback).
#define TQ_IF_MANAGER_HAS(...) decltype((void)(__VA_ARGS__), tq::Result<tq::Json>())

template <class M, class F>
tq::Result<tq::Json> Via(std::string_view name, M& m, F&& f) {
  if constexpr (requires { f(m); }) {
    return f(m);
  } else {
    return tq::Failf("sessions: %s is not available", name);
  }
}

template <class R>
tq::Result<tq::Json> AsNull(const R& r) {
  if (!r) return tq::Fail(r.error());
  return tq::Json(nullptr);
}

template <class E>
tq::Json FileEntryJSON(const E& e) {
  return tq::Json{{"name", tq::ToValidUTF8(e.Name)}, {"path", tq::ToValidUTF8(e.Path)}, {"size", e.Size},
                  {"isDir", e.IsDir},                {"mode", e.Mode},                  {"modifiedAt", e.ModifiedAt}};
}

std::string RFC3339Second(const tq::Time& t) { return t.Truncate().RFC3339(); }

template <class W>
class WriterFile : public RemoteFile {
 public:
  explicit WriterFile(W w) : w_(std::move(w)) {}
  tq::Result<size_t> Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  tq::Status Close() override { return w_->Close(); }

 private:
  W w_;
};

std::string RemoteBaseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// A name a peer chose, made safe to propose as a local file name: control
// and layout-reordering characters and bytes that are not UTF-8 become "_";
// an empty name, "." and ".." become "download".
std::string SafeLocalName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(name.substr(i), n);
    bool bad = (r == kRuneError && n == 1) || r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F || r == '/' || r == '\\';
    if (bad) out.push_back('_');
    else out.append(name.substr(i, n));
    i += n;
  }
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

// Save options that propose the user's download folder and a safe name,
// saying so in the title when the peer's name had to change.
uicontext::SaveDialogOptions DownloadDialog(std::string title, std::string_view proposed) {
  uicontext::SaveDialogOptions opts;
  opts.defaultDirectory = config::downloadDir();
  opts.defaultFilename = SafeLocalName(proposed);
  if (opts.defaultFilename != proposed) title += Sprintf(" (the name %q was changed to %q)", proposed, opts.defaultFilename);
  opts.title = std::move(title);
  return opts;
}

std::string WithZip(std::string path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  bool has = dot != std::string::npos && (sep == std::string::npos || dot > sep) && path.substr(dot) == ".zip";
  if (!has) path += ".zip";
  return path;
}

}  // namespace

std::shared_ptr<sessions::Manager> Service::sessionManager() const {
  std::shared_lock lock(mu_);
  return deps_.sessions;
}

UploadBackend Service::makeUploadBackend(const std::shared_ptr<sessions::Manager>& mgr) {
  UploadBackend b;
  if (!mgr) return b;
  std::weak_ptr<sessions::Manager> weak = mgr;
  b.open = [weak](const std::string& id, const std::string& path) -> tq::Result<std::unique_ptr<RemoteFile>> {
    auto m = weak.lock();
    if (!m) return tq::Fail(kErrNoSessions);
    std::unique_ptr<RemoteFile> file;
    auto r = Via("SFTPOpenUpload", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPOpenUpload(id, path)) {
      auto w = mm.SFTPOpenUpload(id, path);
      if (!w) return tq::Fail(w.error());
      file = std::make_unique<WriterFile<std::decay_t<decltype(*w)>>>(std::move(*w));
      return tq::Json(nullptr);
    });
    if (!r) return tq::Fail(r.error());
    return file;
  };
  b.remove = [weak](const std::string& id, const std::string& path) -> tq::Status {
    auto m = weak.lock();
    if (!m) return tq::Fail(kErrNoSessions);
    auto r = Via("SFTPRemove", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPRemove(id, path)) {
      return AsNull(mm.SFTPRemove(id, path));
    });
    if (!r) return tq::Fail(r.error());
    return tq::Ok();
  };
  return b;
}

#define TQ_NEED_SESSIONS(var)                        \
  auto var = sessionManager();                       \
  if (!var) return tq::Fail(kErrNoSessions);

tq::Result<tq::Json> Service::sessionInfoOf(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  auto info = m->GetSessionInfo(id);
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
  auto id = m->Connect(*p, PromptSecretFunc());
  if (!id) return tq::Fail(id.error());
  const tq::Time now = detail::StampNow();
  p->LastConnected = now;
  p->UpdatedAt = now;
  (void)(*st)->UpdateProfile(*p);
  return sessionInfoOf(*id);
}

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
  if (auto p = prefs()) shell = p->Get().LocalShell;
  auto id = m->ConnectLocal(shell);
  if (!id) return tq::Fail(id.error());
  return sessionInfoOf(*id);
}

tq::Status Service::RestartLocalSession(const std::string& id, int64_t cols, int64_t rows) {
  TQ_NEED_SESSIONS(m)
  return m->RestartLocal(id, cols, rows);
}

tq::Status Service::DisconnectSession(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor(id);
  return m->Disconnect(id);
}

tq::Status Service::ReconnectSession(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor(id);
  return m->Reconnect(id, PromptSecretFunc());
}

tq::Result<tq::Json> Service::CancelReconnect(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("CancelReconnect", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.CancelReconnect(id)) {
    mm.CancelReconnect(id);
    return tq::Json(nullptr);
  });
}

tq::Status Service::CloseAllSessions() {
  TQ_NEED_SESSIONS(m)
  uploads_.CancelFor("");
  m->CloseAll();
  return tq::Ok();
}

tq::Result<tq::Json> Service::ListSessions() {
  TQ_NEED_SESSIONS(m)
  tq::Json out = tq::Json::array();
  for (const auto& info : m->ListSessions()) out.push_back(info);
  return out;
}

tq::Status Service::RenameSession(const std::string& id, const std::string& tabName) {
  TQ_NEED_SESSIONS(m)
  return m->RenameSession(id, tabName);
}

tq::Status Service::PinSession(const std::string& id, bool pinned) {
  TQ_NEED_SESSIONS(m)
  return m->PinSession(id, pinned);
}

// ---- terminal input and size ----

tq::Status Service::WriteSession(const std::string& id, const std::string& data) {
  TQ_NEED_SESSIONS(m)
  auto bytes = DecodeBase64Strict(data);
  if (!bytes) return tq::Failf("invalid base64 data: %w", bytes.error());
  return m->WriteToSession(id, *bytes);
}

tq::Status Service::ResizeSession(const std::string& id, int64_t cols, int64_t rows) {
  TQ_NEED_SESSIONS(m)
  return m->ResizeSession(id, cols, rows);
}

// ---- raw TCP and Telnet ----

tq::Result<tq::Json> Service::WriteSessionText(const std::string& id, const std::string& text) {
  TQ_NEED_SESSIONS(m)
  return Via("WriteSessionText", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.WriteSessionText(id, text)) {
    return AsNull(mm.WriteSessionText(id, text));
  });
}

tq::Result<tq::Json> Service::WriteSessionHex(const std::string& id, const std::string& hex) {
  TQ_NEED_SESSIONS(m)
  return Via("WriteSessionHex", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.WriteSessionHex(id, hex)) {
    return AsNull(mm.WriteSessionHex(id, hex));
  });
}

tq::Result<tq::Json> Service::WriteSessionEscaped(const std::string& id, const std::string& text) {
  TQ_NEED_SESSIONS(m)
  return Via("WriteSessionEscaped", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.WriteSessionEscaped(id, text)) {
    return AsNull(mm.WriteSessionEscaped(id, text));
  });
}

tq::Result<tq::Json> Service::GetSessionHistory(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("GetSessionHistory", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.GetSessionHistory(id)) {
    auto h = mm.GetSessionHistory(id);
    if (!h) return tq::Fail(h.error());
    tq::Json out = tq::Json::array();
    for (const auto& e : *h) {
      out.push_back(tq::Json{{"timestamp", e.Timestamp.UnixMilli()},
                             {"direction", e.Direction},
                             {"data", tq::Base64Encode(std::span<const uint8_t>(e.Data.data(), e.Data.size()))}});
    }
    return out;
  });
}

tq::Result<tq::Json> Service::ClearSessionHistory(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("ClearSessionHistory", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.ClearSessionHistory(id)) {
    return AsNull(mm.ClearSessionHistory(id));
  });
}

tq::Result<tq::Json> Service::SaveSessionCapture(const std::string& id, const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("SaveSessionCapture", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SaveSessionCapture(id, path)) {
    return AsNull(mm.SaveSessionCapture(id, path));
  });
}

tq::Result<tq::Json> Service::SendBreak(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("SendBreak", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SendBreak(id)) { return AsNull(mm.SendBreak(id)); });
}

// ---- IRC ----

tq::Result<tq::Json> Service::IRCHandleInput(const std::string& id, const std::string& target,
                                             const std::string& text) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCHandleInput", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCHandleInput(id, target, text)) {
    return AsNull(mm.IRCHandleInput(id, target, text));
  });
}

tq::Result<tq::Json> Service::IRCJoin(const std::string& id, const std::string& room) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCJoin", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCJoin(id, room)) { return AsNull(mm.IRCJoin(id, room)); });
}

tq::Result<tq::Json> Service::IRCPart(const std::string& id, const std::string& room) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCPart", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCPart(id, room)) { return AsNull(mm.IRCPart(id, room)); });
}

tq::Result<tq::Json> Service::IRCListRooms(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCListRooms", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCListRooms(id)) { return AsNull(mm.IRCListRooms(id)); });
}

tq::Result<tq::Json> Service::IRCRooms(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCRooms", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCRooms(id)) {
    auto rooms = mm.IRCRooms(id);
    if (!rooms) return tq::Fail(rooms.error());
    tq::Json out = tq::Json::array();
    for (const auto& r : *rooms) {
      out.push_back(tq::Json{{"name", tq::ToValidUTF8(r.Name)}, {"topic", tq::ToValidUTF8(r.Topic)}, {"users", r.Users}});
    }
    return out;
  });
}

tq::Result<tq::Json> Service::IRCUsers(const std::string& id, const std::string& room) {
  TQ_NEED_SESSIONS(m)
  return Via("IRCUsers", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.IRCUsers(id, room)) {
    auto users = mm.IRCUsers(id, room);
    if (!users) return tq::Fail(users.error());
    tq::Json out = tq::Json::array();
    for (const auto& u : *users) out.push_back(tq::ToValidUTF8(u));
    return out;
  });
}

// ---- GitHub and VNC ----

tq::Result<tq::Json> Service::RefreshGitHubRepos(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("FetchGitHubRepos", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.FetchGitHubRepos(id)) {
    auto repos = mm.FetchGitHubRepos(id);
    if (!repos) return tq::Fail(repos.error());
    tq::Json out = tq::Json::array();
    for (const auto& r : *repos) out.push_back(r);
    return out;
  });
}

tq::Result<tq::Json> Service::downloadArchive(const std::string& id, const std::string& repo, const std::string& ref,
                                              const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("DownloadGitHubArchive", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.DownloadGitHubArchive(id, repo, ref, path)) {
               auto r = mm.DownloadGitHubArchive(id, repo, ref, path);
               if (!r) return tq::Fail(r.error());
               return tq::Json(path);
             });
}

tq::Result<tq::Json> Service::DownloadGitHubRepoArchive(const std::string& id, const std::string& repo,
                                                        const std::string& ref) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  if (repo.empty()) return tq::Fail("repository name cannot be empty");
  auto parts = tq::Split(repo, "/");
  std::string name = parts.empty() ? repo : parts.back();
  std::string def = ref.empty() ? name + ".zip" : name + "-" + tq::ReplaceAll(ref, "/", "-") + ".zip";
  uicontext::SaveDialogOptions opts = DownloadDialog("Download Repository", def);
  opts.filters.push_back({"Zip Archive (*.zip)", "*.zip"});
  auto chosen = ctx->SaveFileDialog(opts);
  if (!chosen) return tq::Failf("save dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("download cancelled");
  return downloadArchive(id, repo, ref, WithZip(*chosen));
}

tq::Result<tq::Json> Service::DownloadGitHubRepoArchiveToPath(const std::string& id, const std::string& repo,
                                                              const std::string& ref, const std::string& dest) {
  if (tq::TrimSpace(repo).empty()) return tq::Fail("repository name cannot be empty");
  std::string path(tq::TrimSpace(dest));
  if (path.empty()) return tq::Fail("destination path cannot be empty");
  return downloadArchive(id, repo, ref, WithZip(path));
}

tq::Result<tq::Json> Service::GetVNCWebSocketURL(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("GetVNCWebSocketURL", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.GetVNCWebSocketURL(id)) {
    auto url = mm.GetVNCWebSocketURL(id);
    if (!url) return tq::Fail(url.error());
    return tq::Json(*url);
  });
}

// ---- SSH port forwards and round trip ----

tq::Result<tq::Json> Service::ListPortForwards(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("ListPortForwards", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.ListPortForwards(id)) {
    auto list = mm.ListPortForwards(id);
    if (!list) return tq::Fail(list.error());
    tq::Json out = tq::Json::array();
    for (const auto& f : *list) out.push_back(f);
    return out;
  });
}

tq::Result<tq::Json> Service::StartPortForward(const std::string& id, const models::PortForward& forward) {
  TQ_NEED_SESSIONS(m)
  return Via("StartPortForward", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.StartPortForward(id, forward)) {
    return AsNull(mm.StartPortForward(id, forward));
  });
}

tq::Result<tq::Json> Service::StopPortForward(const std::string& id, const std::string& forwardID) {
  TQ_NEED_SESSIONS(m)
  return Via("StopPortForward", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.StopPortForward(id, forwardID)) {
    return AsNull(mm.StopPortForward(id, forwardID));
  });
}

tq::Result<tq::Json> Service::PingSession(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("PingSession", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.PingSession(id)) {
    auto ms = mm.PingSession(id);
    if (!ms) return tq::Fail(ms.error());
    return tq::Json(static_cast<int64_t>(*ms));
  });
}

// ---- recordings ----

tq::Result<std::string> Service::StartRecording(const std::string& id, int64_t cols, int64_t rows) {
  TQ_NEED_SESSIONS(m)
  return m->StartRecording(id, cols, rows);
}

tq::Status Service::StopRecording(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return m->StopRecording(id);
}

bool Service::IsRecording(const std::string& id) {
  auto m = sessionManager();
  return m && m->IsRecording(id);
}

tq::Result<tq::Json> Service::ListRecordings() {
  TQ_NEED_SESSIONS(m)
  auto list = m->ListRecordings();
  if (!list) return tq::Fail(list.error());
  tq::Json out = tq::Json::array();
  for (const auto& r : *list) {
    out.push_back(tq::Json{{"id", r.ID},
                           {"sessionId", r.SessionID},
                           {"title", tq::ToValidUTF8(r.Title)},
                           {"width", r.Width},
                           {"height", r.Height},
                           {"duration", r.Duration},
                           {"size", r.Size},
                           {"createdAt", RFC3339Second(r.CreatedAt)},
                           {"filePath", r.FilePath}});
  }
  return out;
}

tq::Result<tq::Json> Service::GetRecording(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  auto rec = m->GetRecording(id);
  if (!rec) return tq::Fail(rec.error());
  const auto& [h, events] = *rec;
  tq::Json evs = tq::Json::array();
  for (const auto& e : events) evs.push_back(tq::Json::array({e.Elapsed, e.Type, tq::ToValidUTF8(e.Data)}));
  return tq::Json{{"header",
                   {{"version", h.Version},
                    {"width", h.Width},
                    {"height", h.Height},
                    {"timestamp", h.Timestamp},
                    {"title", tq::ToValidUTF8(h.Title)}}},
                  {"events", std::move(evs)}};
}

tq::Status Service::DeleteRecording(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return m->DeleteRecording(id);
}

tq::Result<tq::Json> Service::GetRecordingStorageInfo() {
  TQ_NEED_SESSIONS(m)
  auto info = m->RecordingStorageInfo();
  if (!info) return tq::Fail(info.error());
  tq::Json out{{"count", info->Count},
               {"totalBytes", info->TotalBytes},
               {"maxRecordingBytes", info->MaxRecordingBytes},
               {"maxPlaybackBytes", info->MaxPlaybackBytes}};
  if (info->OldestCreatedAt) out["oldestCreatedAt"] = RFC3339Second(*info->OldestCreatedAt);
  if (info->NewestCreatedAt) out["newestCreatedAt"] = RFC3339Second(*info->NewestCreatedAt);
  return out;
}

tq::Result<tq::Json> Service::CleanupRecordings(int64_t maxAgeDays, int64_t maxTotalBytes) {
  TQ_NEED_SESSIONS(m)
  auto r = m->CleanupRecordings(maxAgeDays, maxTotalBytes);
  if (!r) return tq::Fail(r.error());
  return tq::Json{{"deleted", r->Deleted}, {"freedBytes", r->FreedBytes}};
}

// ---- SFTP ----

tq::Result<tq::Json> Service::SFTPList(const std::string& id, const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPList", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPList(id, path)) {
    auto list = mm.SFTPList(id, path);
    if (!list) return tq::Fail(list.error());
    tq::Json out = tq::Json::array();
    for (const auto& e : *list) out.push_back(FileEntryJSON(e));
    return out;
  });
}

tq::Result<tq::Json> Service::SFTPStat(const std::string& id, const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPStat", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPStat(id, path)) {
    auto e = mm.SFTPStat(id, path);
    if (!e) return tq::Fail(e.error());
    return FileEntryJSON(*e);
  });
}

tq::Result<tq::Json> Service::SFTPMkdir(const std::string& id, const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPMkdir", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPMkdir(id, path)) { return AsNull(mm.SFTPMkdir(id, path)); });
}

tq::Result<tq::Json> Service::SFTPRemove(const std::string& id, const std::string& path) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPRemove", *m,
             [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPRemove(id, path)) { return AsNull(mm.SFTPRemove(id, path)); });
}

tq::Result<tq::Json> Service::SFTPRename(const std::string& id, const std::string& from, const std::string& to) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPRename", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPRename(id, from, to)) {
    return AsNull(mm.SFTPRename(id, from, to));
  });
}

tq::Result<tq::Json> Service::SFTPPwd(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPPwd", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPPwd(id)) {
    auto p = mm.SFTPPwd(id);
    if (!p) return tq::Fail(p.error());
    return tq::Json(tq::ToValidUTF8(*p));
  });
}

tq::Result<tq::Json> Service::GetSessionCwd(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  return Via("GetSessionCwd", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.GetSessionCwd(id)) {
    auto p = mm.GetSessionCwd(id);
    if (!p) return tq::Fail(p.error());
    return tq::Json(tq::ToValidUTF8(tq::TrimSpace(*p)));
  });
}

tq::Result<tq::Json> Service::download(const std::string& id, const std::string& remote, const std::string& local) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPDownload", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPDownload(id, remote, local)) {
    return AsNull(mm.SFTPDownload(id, remote, local));
  });
}

tq::Result<tq::Json> Service::upload(const std::string& id, const std::string& local, const std::string& remote) {
  TQ_NEED_SESSIONS(m)
  return Via("SFTPUpload", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPUpload(id, local, remote)) {
    return AsNull(mm.SFTPUpload(id, local, remote));
  });
}

tq::Result<tq::Json> Service::SFTPDownload(const std::string& id, const std::string& remotePath) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  auto chosen = ctx->SaveFileDialog(DownloadDialog("Save File", RemoteBaseName(remotePath)));
  if (!chosen) return tq::Failf("save dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("download cancelled");
  return download(id, remotePath, *chosen);
}

tq::Result<tq::Json> Service::SFTPDownloadToPath(const std::string& id, const std::string& remotePath,
                                                 const std::string& localPath) {
  if (tq::TrimSpace(remotePath).empty()) return tq::Fail("remote path cannot be empty");
  std::string local(tq::TrimSpace(localPath));
  if (local.empty()) return tq::Fail("local path cannot be empty");
  return download(id, remotePath, local);
}

tq::Result<tq::Json> Service::SFTPUpload(const std::string& id, const std::string& remoteFolder) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::OpenDialogOptions opts;
  opts.title = "Select File to Upload";
  auto chosen = ctx->OpenFileDialog(opts);
  if (!chosen) return tq::Failf("open dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("upload cancelled");
  return upload(id, *chosen, remoteFolder + "/" + tq::BaseName(*chosen));
}

tq::Result<tq::Json> Service::SFTPUploadPath(const std::string& id, const std::string& remoteFolder,
                                             const std::string& localPath) {
  std::string local(tq::TrimSpace(localPath));
  if (local.empty()) return tq::Fail("local path cannot be empty");
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    return tq::Failf("reading local file metadata: %w", tq::Errorf("stat %s: %s", local, tq::ErrnoText(errno)));
  }
  if (S_ISDIR(st.st_mode)) return tq::Fail("local path is a directory");
  auto name = SafeUploadName(tq::BaseName(local));
  if (!name) return tq::Fail(name.error());
  return upload(id, local, CleanJoin(remoteFolder, *name));
}

tq::Result<tq::Json> Service::SFTPUploadData(const std::string& id, const std::string& remoteFolder,
                                             const std::string& fileName, const std::string& data) {
  if (data.empty()) return tq::Fail("empty upload payload");
  if (data.size() > kMaxUploadDataText) {
    return tq::Failf("upload payload is too large (max %d bytes)", kMaxUploadDataBytes);
  }
  auto bytes = DecodeBase64Strict(data);
  if (!bytes) return tq::Failf("failed to decode upload data: %w", bytes.error());
  if (bytes->size() > kMaxUploadDataBytes) {
    return tq::Failf("upload payload is too large (max %d bytes)", kMaxUploadDataBytes);
  }
  auto name = SafeUploadName(fileName);
  if (!name) return tq::Fail(name.error());
  const std::string remote = CleanJoin(remoteFolder, *name);
  TQ_NEED_SESSIONS(m)
  return Via("SFTPUploadBytes", *m, [&](auto& mm) -> TQ_IF_MANAGER_HAS(mm.SFTPUploadBytes(id, remote, *bytes)) {
    return AsNull(mm.SFTPUploadBytes(id, remote, *bytes));
  });
}

#undef TQ_NEED_SESSIONS

namespace {

const Operation kSessions[] = {
    TQ_SERVICE_OP(ConnectSession),      TQ_SERVICE_OP(ConnectQuick),         TQ_SERVICE_OP(ConnectLocal),
    SessionOrdered(TQ_SERVICE_OP(RestartLocalSession)),
    TQ_SERVICE_OP(DisconnectSession),   TQ_SERVICE_OP(ReconnectSession),
    TQ_SERVICE_OP(CancelReconnect),     TQ_SERVICE_OP(CloseAllSessions),     TQ_SERVICE_OP(ListSessions),
    TQ_SERVICE_OP(RenameSession),       TQ_SERVICE_OP(PinSession),
    // What the page types, pastes, sends or resizes reaches the session in its order.
    SessionOrdered(TQ_SERVICE_OP(WriteSession)),        SessionOrdered(TQ_SERVICE_OP(ResizeSession)),
    SessionOrdered(TQ_SERVICE_OP(WriteSessionText)),    SessionOrdered(TQ_SERVICE_OP(WriteSessionHex)),
    SessionOrdered(TQ_SERVICE_OP(WriteSessionEscaped)), SessionOrdered(TQ_SERVICE_OP(SendBreak)),
    SessionOrdered(TQ_SERVICE_OP(IRCHandleInput)),      SessionOrdered(TQ_SERVICE_OP(IRCJoin)),
    SessionOrdered(TQ_SERVICE_OP(IRCPart)),             SessionOrdered(TQ_SERVICE_OP(IRCListRooms)),
    TQ_SERVICE_OP(GetSessionHistory),   TQ_SERVICE_OP(ClearSessionHistory),
    TQ_SERVICE_OP(SaveSessionCapture),
    TQ_SERVICE_OP(IRCRooms),            TQ_SERVICE_OP(IRCUsers),             TQ_SERVICE_OP(RefreshGitHubRepos),
    TQ_SERVICE_OP(DownloadGitHubRepoArchive), TQ_SERVICE_OP(DownloadGitHubRepoArchiveToPath),
    TQ_SERVICE_OP(GetVNCWebSocketURL),  TQ_SERVICE_OP(ListPortForwards),     TQ_SERVICE_OP(StartPortForward),
    TQ_SERVICE_OP(StopPortForward),     TQ_SERVICE_OP(PingSession),          TQ_SERVICE_OP(StartRecording),
    TQ_SERVICE_OP(StopRecording),       TQ_SERVICE_OP(IsRecording),          TQ_SERVICE_OP(ListRecordings),
    TQ_SERVICE_OP(GetRecording),        TQ_SERVICE_OP(DeleteRecording),      TQ_SERVICE_OP(GetRecordingStorageInfo),
    TQ_SERVICE_OP(CleanupRecordings),
};

const Operation kSFTPFiles[] = {
    TQ_SERVICE_OP(SFTPList),           TQ_SERVICE_OP(SFTPStat),       TQ_SERVICE_OP(SFTPMkdir),
    TQ_SERVICE_OP(SFTPRemove),         TQ_SERVICE_OP(SFTPRename),     TQ_SERVICE_OP(SFTPPwd),
    TQ_SERVICE_OP(GetSessionCwd),      TQ_SERVICE_OP(SFTPDownload),   TQ_SERVICE_OP(SFTPDownloadToPath),
    TQ_SERVICE_OP(SFTPUpload),         TQ_SERVICE_OP(SFTPUploadPath), TQ_SERVICE_OP(SFTPUploadData),
};

}  // namespace

std::span<const Operation> SessionOperations() { return kSessions; }
std::span<const Operation> SFTPFileOperations() { return kSFTPFiles; }

}  // namespace tq::service
