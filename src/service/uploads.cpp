/*
 * Turns names and folders into remote paths, decodes Base64, and runs chunked uploads from Start
 * through Chunk to Finish or Cancel. Start opens the remote file and returns an ID, and later
 * calls find the upload by that ID. Taking the entry out of the map decides which caller ends the
 * upload, while an empty writer tells a thread that was waiting on the upload's lock that it came
 * too late. Code that waits for both locks takes the upload's first and the table's second.
 */
#include "service/uploads.hpp"

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"

namespace tq::service {

// Backslashes count as separators, so a Windows path is reduced as well: "C:\docs\a.txt" gives
// "a.txt" and "dir/" gives "dir". Earlier elements are dropped without being checked.
tq::Result<std::string> SafeUploadName(std::string_view raw) {
  std::string name(tq::TrimSpace(raw));
  if (name.empty()) return tq::Fail("invalid file name");
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The last element as a slash-separated path: trailing slashes dropped,
  // then what follows the last slash ("/" when only slashes remain).
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string base = name;
  if (name != "/") {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) base = name.substr(slash + 1);
  }
  // A name of slashes only arrives here as "/" and is refused. A NUL is refused because C string
  // handling would cut the path short there.
  if (base.empty() || base == "." || base == ".." || base == "/" || base.find('\0') != std::string::npos) {
    return tq::Fail("invalid file name");
  }
  return base;
}

// Works on the text alone and asks nothing of the remote host, so symbolic links play no part.
// "/srv/a/../b" and "x" give "/srv/b/x". The result may lie outside the folder when the name
// itself holds "..", so callers pass names through SafeUploadName first.
std::string CleanJoin(std::string_view folder, std::string_view name) {
  std::string joined;
  if (folder.empty()) {
    joined = std::string(name);
  } else if (name.empty()) {
    joined = std::string(folder);
  } else {
    joined = std::string(folder) + "/" + std::string(name);
  }
  if (joined.empty()) return ".";
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until the result is built.
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. With nothing to remove it is kept in a relative path,
      // so "a/../../b" becomes "../b", and dropped in a rooted one, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached by input such as "a/..", where the parts cancel out.
  if (out.empty()) return ".";
  return out;
}

tq::Result<std::vector<uint8_t>> DecodeBase64Strict(std::string_view text) {
  auto decoded = tq::Base64Decode(text, tq::B64::Std);
  if (decoded) return std::move(*decoded);
  // Say where: the first byte outside the alphabet, else the end.
  size_t at = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '\r' || c == '\n';
    // Padding is accepted only in the last two places: "A=BC" is reported at byte 1. When no byte
    // is at fault, the reported position is the length of the text.
    if (!ok && c == '=') ok = i + 2 >= text.size();
    if (!ok) {
      at = i;
      break;
    }
  }
  return tq::Failf("illegal base64 data at input byte %d", at);
}

// Call with the table lock held, since SetClockForTest replaces the clock under it.
UploadTable::Clock::time_point UploadTable::now() const { return clock_ ? clock_() : Clock::now(); }

void UploadTable::SetClockForTest(std::function<Clock::time_point()> now, Clock::duration idleLimit) {
  std::lock_guard lock(mu_);
  clock_ = std::move(now);
  idleLimit_ = idleLimit;
}

size_t UploadTable::Size() const {
  std::lock_guard lock(mu_);
  return uploads_.size();
}

// The shared pointer keeps the upload alive if another thread takes it out meanwhile, so the
// caller must check the writer again after locking the upload.
std::shared_ptr<UploadTable::Upload> UploadTable::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

// Finding and erasing under one lock means that of a Finish and a Cancel racing for an ID, one
// gets the upload and the other nullptr.
std::shared_ptr<UploadTable::Upload> UploadTable::takeOut(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return nullptr;
  auto u = it->second;
  uploads_.erase(it);
  return u;
}

// Expects an upload that is not in the map, and the table lock must not be held: a Chunk that
// holds the upload's lock may be waiting for the table's. The file is closed before it is removed.
void UploadTable::closeAndRemove(const std::shared_ptr<Upload>& u) {
  {
    std::lock_guard lock(u->mu);
    if (u->writer) (void)u->writer->Close();
    u->writer.reset();
  }
  if (u->removeRemote) u->removeRemote();
}

// No timer runs this; Start and Finish call it, so an idle upload stays until one of them is next
// called.
void UploadTable::sweepIdle() {
  std::vector<std::shared_ptr<Upload>> stale;
  {
    std::lock_guard lock(mu_);
    const auto cutoff = now() - idleLimit_;
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      // lastUsed is written under the upload's lock; an upload busy writing
      // right now holds it and is not idle.
      std::unique_lock ul(it->second->mu, std::try_to_lock);
      // Trying instead of waiting also prevents a deadlock, since Chunk takes these two locks in
      // the opposite order. The comparison is strict: an upload idle for exactly the limit stays.
      if (ul.owns_lock() && it->second->lastUsed < cutoff) {
        // Stored before the erase, because the upload's mutex is still locked here and must
        // outlive the map entry.
        stale.push_back(it->second);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& u : stale) closeAndRemove(u);
}

tq::Result<std::string> UploadTable::Start(const UploadBackend& backend, const std::string& sessionID,
                                           const std::string& remoteFolder, const std::string& fileName,
                                           int64_t declaredSize) {
  if (declaredSize < 0) return tq::Fail("upload size must not be negative");
  if (declaredSize > kMaxUploadBytes) return tq::Failf("upload is too large (max %d bytes)", kMaxUploadBytes);
  // Sweeping first lets abandoned uploads give up their places before the count is checked.
  sweepIdle();
  {
    std::lock_guard lock(mu_);
    // An early refusal that avoids creating or truncating a remote file for nothing. The lock is
    // dropped during the open, so the count is checked again before insertion.
    if (uploads_.size() >= kMaxOpenUploads) return tq::Failf("too many active uploads (max %d)", kMaxOpenUploads);
  }
  auto name = SafeUploadName(fileName);
  if (!name) return tq::Fail(name.error());
  std::string remotePath = CleanJoin(remoteFolder, *name);
  if (!backend.open) return tq::Fail("sessions service is not configured");
  auto writer = backend.open(sessionID, remotePath);
  if (!writer) return tq::Fail(writer.error());

  auto u = std::make_shared<Upload>();
  u->writer = std::move(*writer);
  u->sessionID = sessionID;
  u->remotePath = remotePath;
  auto remove = backend.remove;
  // Captures copies, because the backend and the path arguments are references that may be gone
  // when the upload ends.
  u->removeRemote = [remove, sessionID, remotePath] {
    if (remove) (void)remove(sessionID, remotePath);
  };
  std::string id = tq::NewUUID();
  {
    std::lock_guard lock(mu_);
    // Set before the insertion, so a sweep cannot see the upload with an unset time.
    u->lastUsed = now();
    if (uploads_.size() < kMaxOpenUploads) {
      uploads_.emplace(id, u);
      return id;
    }
  }
  // Lost the race for the last place: undo the file just made.
  closeAndRemove(u);
  return tq::Failf("too many active uploads (max %d)", kMaxOpenUploads);
}

tq::Status UploadTable::Chunk(const std::string& uploadID, const std::string& base64) {
  if (base64.empty()) return tq::Fail("empty upload chunk");
  if (base64.size() > kMaxChunkText) return tq::Failf("upload chunk is too large (max %d bytes)", kMaxChunkBytes);
  auto bytes = DecodeBase64Strict(base64);
  if (!bytes) return tq::Failf("failed to decode upload chunk: %w", bytes.error());
  if (bytes->size() > kMaxChunkBytes) return tq::Failf("upload chunk is too large (max %d bytes)", kMaxChunkBytes);
  auto u = lookup(uploadID);
  if (!u) return tq::Fail("upload session not found");

  std::unique_lock ul(u->mu);
  if (!u->writer) return tq::Fail("upload session not found");  // closed while we waited
  int64_t after = 0;
  // The limit is inclusive: with 2147483000 bytes written, 648 more fit and 649 do not. A refused
  // chunk writes nothing and leaves the upload open.
  if (__builtin_add_overflow(u->written, static_cast<int64_t>(bytes->size()), &after) || after > kMaxUploadBytes) {
    return tq::Failf("upload is too large (max %d bytes)", kMaxUploadBytes);
  }
  auto n = u->writer->Write(*bytes);
  if (n) u->written += static_cast<int64_t>(*n);
  {
    std::lock_guard lock(mu_);
    // Written under both locks, the same two the sweep holds when it reads it.
    u->lastUsed = now();
  }
  if (n && *n == bytes->size()) return tq::Ok();

  // A failed or short write ends the upload and removes its partial file.
  (void)takeOut(uploadID);
  (void)u->writer->Close();
  // Emptied while the lock is still held, so a thread waiting for it finds the upload closed.
  u->writer.reset();
  ul.unlock();
  if (u->removeRemote) u->removeRemote();
  if (!n) return tq::Failf("failed to write upload chunk: %w", n.error());
  return tq::Fail("short write");
}

// The sweep runs first, so an upload idle past the limit is removed and reported as not found,
// even when it is the one being finished.
tq::Status UploadTable::Finish(const std::string& uploadID) {
  sweepIdle();
  auto u = takeOut(uploadID);
  if (!u) return tq::Fail("upload session not found");
  std::lock_guard ul(u->mu);
  // A Chunk whose write failed may have closed the file while this call waited for the lock.
  if (!u->writer) return tq::Fail("upload session not found");
  auto st = u->writer->Close();
  u->writer.reset();
  return st;
}

tq::Status UploadTable::Cancel(const std::string& uploadID) {
  auto u = takeOut(uploadID);
  if (!u) return tq::Fail("upload session not found");
  tq::Status st = tq::Ok();
  {
    std::lock_guard ul(u->mu);
    if (u->writer) st = u->writer->Close();
    u->writer.reset();
  }
  // Runs even if the close failed; the caller gets the status of the close, not of the removal.
  if (u->removeRemote) u->removeRemote();
  return st;
}

// Matching uploads are only collected under the table lock, since closing them waits for writes in
// progress and does remote work.
void UploadTable::CancelFor(const std::string& sessionID) {
  std::vector<std::shared_ptr<Upload>> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (sessionID.empty() || it->second->sessionID == sessionID) {
        taken.push_back(it->second);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& u : taken) closeAndRemove(u);
}

}  // namespace tq::service
