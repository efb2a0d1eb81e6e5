// The operations that reach one client of one session: looked up under the
// registry's read lock, called outside it, results passed back unchanged.
#include "core/format.hpp"
#include "core/strings.hpp"
#include "sessions/irc.hpp"
#include "sessions/manager.hpp"
#include "sessions/sftp.hpp"
#include "sessions/ssh.hpp"
#include "sessions/stream.hpp"
#include "sftpclient/ssh.hpp"

namespace tq::sessions {

namespace {

struct kindOf {
  Slot slot;
  const char* text;
};

// Asks the registry twice so that the two failures read differently: an unknown ID gets "not
// found", while a known session with an empty slot gets the caller's missing text, a format whose
// one %q takes the ID. The look-ups are separate calls, so a session that closes between them can
// end in the second message.
template <class Adapter>
Result<std::shared_ptr<Adapter>> find(const Manager& m, const std::string& id, Slot slot, const char* missing) {
  if (!m.GetSessionInfo(id)) return Failf("sessions: session %q not found", id);
  auto c = m.clientOf(id, slot);
  if (!c) return std::unexpected(Errorf(missing, id));
  // The cast is unchecked, so Adapter must be the type stored in that slot. A caller that pairs
  // the wrong type with a slot compiles and then has undefined behaviour.
  return std::static_pointer_cast<Adapter>(c);
}

// Unwraps the adapter to the raw client. The caller gets a shared_ptr of its own, so the client
// object lives through the caller's call even if the session is closed meanwhile.
Result<std::shared_ptr<rawclient::Client>> rawOf(const Manager& m, const std::string& id) {
  auto a = find<RawSessionClient>(m, id, Slot::Raw, "sessions: session %q is not a RAW connection");
  if (!a) return std::unexpected(a.error());
  return (*a)->Client();
}

// The SSH counterpart of rawOf. It needs only a filled SSH slot; whether a connection or forward
// manager exists behind the client is checked by the callers that need one.
Result<std::shared_ptr<sshclient::Client>> sshOf(const Manager& m, const std::string& id) {
  auto a = find<SSHSessionClient>(m, id, Slot::SSH, "sessions: session %q is not an SSH connection");
  if (!a) return std::unexpected(a.error());
  return (*a)->Client();
}

}  // namespace

// ---- Raw TCP ----

Result<std::vector<rawclient::HistoryEntry>> Manager::GetSessionHistory(const std::string& id) const {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  // Two layers are opened here: *c takes the shared_ptr out of the Result, and the arrow then
  // reaches the client. The check above must come first, since a failed Result holds no pointer.
  return (*c)->GetHistory();
}

Status Manager::ClearSessionHistory(const std::string& id) {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  (*c)->ClearHistory();
  // ClearHistory reports nothing back, so success here means that the session had a raw client.
  return Ok();
}

Status Manager::SaveSessionCapture(const std::string& id, const std::string& path) {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  return (*c)->SaveCapture(path);
}

Status Manager::WriteSessionText(const std::string& id, const std::string& text) {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  return (*c)->WriteText(text);
}

Status Manager::WriteSessionHex(const std::string& id, const std::string& hex) {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  return (*c)->WriteHex(hex);
}

Status Manager::WriteSessionEscaped(const std::string& id, const std::string& text) {
  auto c = rawOf(*this, id);
  if (!c) return std::unexpected(c.error());
  return (*c)->WriteEscaped(text);
}

// ---- Telnet ----

Status Manager::SendBreak(const std::string& id) {
  auto a = find<TelnetSessionClient>(*this, id, Slot::Telnet, "sessions: session %q is not a Telnet connection");
  if (!a) return std::unexpected(a.error());
  return (*a)->Client()->SendBreak();
}

// ---- IRC ----

Result<std::shared_ptr<ircclient::Client>> Manager::getIRC(const std::string& id) const {
  // Unlike rawOf and sshOf this look-up is a public member, so code outside this file can reach
  // the IRC client with the same error texts.
  auto a = find<IRCSessionClient>(*this, id, Slot::IRC, "sessions: session %q is not an IRC connection");
  if (!a) return std::unexpected(a.error());
  return (*a)->Client();
}

Status Manager::IRCHandleInput(const std::string& id, const std::string& target, const std::string& text) {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->HandleInput(target, text);
}

Status Manager::IRCJoin(const std::string& id, const std::string& room) {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Join(room);
}

Status Manager::IRCPart(const std::string& id, const std::string& room) {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Part(room);
}

// Gives back only a status; IRCRooms is the call that returns room entries.
Status Manager::IRCListRooms(const std::string& id) {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->ListRooms();
}

Result<std::vector<ircclient::RoomInfo>> Manager::IRCRooms(const std::string& id) const {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Rooms();
}

Result<std::vector<std::string>> Manager::IRCUsers(const std::string& id, const std::string& room) const {
  auto c = getIRC(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Users(room);
}

// ---- SSH ----

Result<std::string> Manager::GetSessionCwd(const std::string& id) {
  auto c = sshOf(*this, id);
  if (!c) return std::unexpected(c.error());
  auto out = (*c)->RunCommand("pwd");
  if (!out) return std::unexpected(out.error());
  // Strips the line end that pwd prints, so "/srv/data\n" becomes "/srv/data". The explicit
  // std::string makes the result own its text, because out ends with this call.
  return std::string(TrimSpace(*out));
}

Result<int64_t> Manager::PingSession(const std::string& id) {
  auto c = sshOf(*this, id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Ping();
}

Result<std::vector<models::PortForward>> Manager::ListPortForwards(const std::string& id) const {
  auto c = sshOf(*this, id);
  if (!c) return std::unexpected(c.error());
  auto fwd = (*c)->Forwards();
  // With no forward manager there is nothing to list, so the answer is an empty list and not an
  // error. Starting or stopping a forward in the same state fails instead.
  if (!fwd) return std::vector<models::PortForward>{};
  return fwd->ActiveForwards();
}

Status Manager::StartPortForward(const std::string& id, const models::PortForward& rule) {
  auto c = sshOf(*this, id);
  if (!c) return std::unexpected(c.error());
  auto fwd = (*c)->Forwards();
  if (!fwd) return Fail("sessions: forward manager not initialised");
  // The event follows only a successful start; on failure the caller gets the error and the page
  // is told nothing. No registry lock is held by now, as emitEvent requires.
  if (auto st = fwd->StartForward(rule); !st) return st;
  Json p = Json::object();
  p["sessionID"] = id;
  p["forward"] = rule;
  emitEvent("session:forward:started", std::move(p));
  return Ok();
}

Status Manager::StopPortForward(const std::string& id, const std::string& forwardID) {
  auto c = sshOf(*this, id);
  if (!c) return std::unexpected(c.error());
  auto fwd = (*c)->Forwards();
  if (!fwd) return Fail("sessions: forward manager not initialised");
  if (auto st = fwd->StopForward(forwardID); !st) return st;
  Json p = Json::object();
  p["sessionID"] = id;
  // Carries only the forward's ID, whereas the started event carries the whole rule, so a listener
  // has to match the two by that ID.
  p["forwardID"] = forwardID;
  emitEvent("session:forward:stopped", std::move(p));
  return Ok();
}

// ---- SFTP ----

Result<std::shared_ptr<sftpclient::Client>> Manager::getSFTP(const std::string& id) {
  std::shared_ptr<Session> s;
  std::shared_ptr<SessionClient> ssh;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Failf("sessions: session %q not found", id);
    s = it->second;
    ssh = s->client(Slot::SSH);
    if (!ssh) return Failf("sessions: session %q is not an SSH connection", id);
    // The usual path after the first use: the client already in the slot is shared by later
    // operations.
    if (auto have = s->client(Slot::SFTP)) return std::static_pointer_cast<SFTPSessionClient>(have)->Client();
  }
  auto conn = std::static_pointer_cast<SSHSessionClient>(ssh)->Client()->SSHConn();
  if (!conn) return Fail("sessions: SSH connection is not established");
  auto made = sftpclient::NewClient(conn);
  if (!made) return std::unexpected(made.error());
  auto adapter = std::make_shared<SFTPSessionClient>(*made);
  std::shared_ptr<SessionClient> loser;
  std::shared_ptr<sftpclient::Client> result;
  {
    std::unique_lock lock(mu_);
    // Being registered is not enough, since a reconnection can put another SSH client into the
    // same record. If the slot held client A at the first look and holds B now, an SFTP client
    // built over A's connection must not be stored beside B.
    if (!isCurrentLocked(s) || s->client(Slot::SSH) != ssh) {
      loser = adapter;  // the session closed or reconnected meanwhile
    } else if (auto have = s->client(Slot::SFTP)) {
      // Two first uses overlapped: keep the one that got there first.
      loser = adapter;
      // Say two threads both found the slot empty and both built a client. The first stores its
      // own; the second comes here, returns the first one's client and closes its own below.
      result = std::static_pointer_cast<SFTPSessionClient>(have)->Client();
    } else {
      // From here the record owns the adapter, and closing the session closes it.
      s->client(Slot::SFTP) = adapter;
      result = *made;
    }
  }
  // Done after the lock is released, because closing is a client call and those are kept out of
  // mu_.
  if (loser) loser->Close();
  // The branch for a closed or reconnected session leaves result empty, so a caller overtaken by a
  // reconnection gets this same text.
  if (!result) return Failf("sessions: session %q not found", id);
  return result;
}

namespace {

// Progress comes from the thread of the page's own call, at most every 100 ms
// per transfer: counted with the session's events, never held.
sftpclient::ProgressFunc progressTo(const Manager& m, const std::string& id, const char* direction) {
  // The manager is captured by reference and direction as a bare pointer, so the manager must
  // outlive the callback and direction must be a string literal, as both values passed below are.
  // The ID is copied. The pacer is looked up once, here, and kept alive by the callback even if
  // the session leaves the registry during the transfer.
  return [&m, id, direction, pacer = m.pacerOf(id)](sftpclient::TransferProgress p) {
    Json e = Json::object();
    e["sessionID"] = id;
    e["direction"] = direction;
    e["transferred"] = p.Transferred;
    e["total"] = p.Total;
    e["path"] = p.Path;
    e["done"] = p.Done;
    // The pacer is absent if the session was gone when the callback was made; progress is then
    // sent uncounted.
    if (pacer) m.emitCounted(*pacer, kSFTPProgressEvent, std::move(e));
    else m.emitEvent(kSFTPProgressEvent, std::move(e));
  };
}

}  // namespace

Result<std::vector<sftpclient::FileEntry>> Manager::SFTPList(const std::string& id, const std::string& dir) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->List(dir);
}

Result<sftpclient::FileEntry> Manager::SFTPStat(const std::string& id, const std::string& path) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Stat(path);
}

Status Manager::SFTPMkdir(const std::string& id, const std::string& path) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->MkdirAll(path);
}

Status Manager::SFTPRemove(const std::string& id, const std::string& path) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Remove(path);
}

Status Manager::SFTPRename(const std::string& id, const std::string& from, const std::string& to) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Rename(from, to);
}

Status Manager::SFTPDownload(const std::string& id, const std::string& remotePath, const std::string& localPath) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Download(remotePath, localPath, progressTo(*this, id, "download"));
}

// Source comes first in both directions: local then remote here, remote then local in
// SFTPDownload. Both are plain strings, so swapped arguments would compile.
Status Manager::SFTPUpload(const std::string& id, const std::string& localPath, const std::string& remotePath) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Upload(localPath, remotePath, progressTo(*this, id, "upload"));
}

// data is a view and owns nothing, so the caller's bytes must stay in place until this returns.
// Its progress events say "upload", just as those of SFTPUpload do.
Status Manager::SFTPUploadBytes(const std::string& id, const std::string& remotePath, std::span<const uint8_t> data) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->UploadBytes(remotePath, data, progressTo(*this, id, "upload"));
}

// Hands the writer to the caller, who supplies the data after this returns. No progress callback
// is passed, unlike in the other two uploads.
Result<std::shared_ptr<sftpclient::RemoteWriter>> Manager::SFTPOpenUpload(const std::string& id,
                                                                          const std::string& remotePath) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->CreateWriter(remotePath);
}

// Asks the SFTP client for its folder, whereas GetSessionCwd runs a command over SSH; the two
// answers come from different places and need not agree.
Result<std::string> Manager::SFTPPwd(const std::string& id) {
  auto c = getSFTP(id);
  if (!c) return std::unexpected(c.error());
  return (*c)->Pwd();
}

}  // namespace tq::sessions
