// Recording control of a session and the recordings folder.
#include "core/format.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

// Turns a missing store into an error, which the five methods on the recordings folder below pass
// on unchanged.
Result<std::shared_ptr<recording::Store>> Manager::recordStore() const {
  if (!recordStore_) return Fail("sessions: recording store not configured");
  return recordStore_;
}

// Works in three steps: reserve the session under mu_, make the file without the lock, then attach
// the recorder under it. The result is the session ID itself.
Result<std::string> Manager::StartRecording(const std::string& id, int64_t cols, int64_t rows) {
  std::shared_ptr<Session> s;
  std::string title;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Failf("sessions: session %q not found", id);
    s = it->second;
    if (s->recorder || s->recordingStarting) return Failf("sessions: session %q is already being recorded", id);
    if (!recordStore_) return Fail("sessions: recording store not configured");
    // Reserved before the file is made, so a second start cannot touch it.
    s->recordingStarting = true;
    title = Sprintf("%s — %s", s->Info.ProfileName, s->Info.Host);
  }
  // Made without mu_, so slow file work does not hold up other users of the lock; s keeps the
  // session object alive even if it leaves the table meanwhile.
  auto rec = recording::newRecorderWithLimit(recordStore_->Dir(), id, title, cols, rows, recording::kMaxRecordingBytes);
  bool attached = false;
  {
    std::unique_lock lock(mu_);
    // Cleared on failure too, or each later start would be refused as already being recorded.
    s->recordingStarting = false;
    // A session closed during the file work gets no recorder; the one just made is closed below
    // instead.
    if (rec && !s->closed) {
      s->recorder = *rec;
      attached = true;
    }
  }
  if (!rec) return Failf("sessions: failed to start recording: %w", rec.error());
  if (!attached) {
    // Closed while the file was being made.
    (void)(*rec)->Close();
    return Failf("sessions: session %q not found", id);
  }
  Json p = Json::object();
  p["sessionID"] = id;
  emitEvent("session:recording:started", std::move(p));
  return id;
}

Status Manager::StopRecording(const std::string& id) {
  std::shared_ptr<recording::Recorder> rec;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Failf("sessions: session %q not found", id);
    // Taken out under the lock, so of two stops at once only one gets the recorder and the other
    // reports that nothing is being recorded.
    rec = std::move(it->second->recorder);
    it->second->recorder = nullptr;
  }
  if (!rec) return Failf("sessions: session %q is not being recorded", id);
  // If this fails the recorder is already detached: the session counts as not recording, and no
  // stopped event is sent.
  if (auto st = rec->Close(); !st) return Failf("sessions: failed to stop recording: %w", st.error());
  Json p = Json::object();
  p["sessionID"] = id;
  p["duration"] = rec->Duration();
  p["events"] = rec->EventCount();
  emitEvent("session:recording:stopped", std::move(p));
  return Ok();
}

bool Manager::IsRecording(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  // Still false while StartRecording is making the file, though a second start is already refused
  // then.
  return it != sessions_.end() && it->second->recorder != nullptr;
}

Result<std::vector<recording::RecordingMeta>> Manager::ListRecordings() const {
  auto st = recordStore();
  if (!st) return std::unexpected(st.error());
  return (*st)->List();
}

Result<std::pair<recording::Header, std::vector<recording::Event>>> Manager::GetRecording(
    const std::string& id) const {
  auto st = recordStore();
  if (!st) return std::unexpected(st.error());
  return (*st)->getWithLimit(id, recording::kMaxPlaybackBytes);
}

Status Manager::DeleteRecording(const std::string& id) const {
  auto st = recordStore();
  if (!st) return std::unexpected(st.error());
  return (*st)->Delete(id);
}

Result<recording::StorageInfo> Manager::RecordingStorageInfo() const {
  auto st = recordStore();
  if (!st) return std::unexpected(st.error());
  return (*st)->GetStorageInfo();
}

Result<recording::CleanupResult> Manager::CleanupRecordings(int64_t maxAgeDays, int64_t maxTotalBytes) const {
  auto st = recordStore();
  if (!st) return std::unexpected(st.error());
  return (*st)->Cleanup(maxAgeDays, maxTotalBytes);
}

}  // namespace tq::sessions
