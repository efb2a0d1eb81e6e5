// SFTP operations of the page: listing, status, folders and renames forward
// to the session manager (forward.hpp); transfers through native dialogs or
// given paths, the upload of a Base64 payload, and the chunked upload
// protocol over the manager's remote files are the facade's own.
#include <sys/stat.h>

#include <cerrno>

#include "config/config.hpp"
#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "service/forward.hpp"
#include "service/internal.hpp"

namespace tq::service {

namespace {

// Adapts the SFTP client's writer to the interface the upload table writes through, so the table
// needs no knowledge of SFTP. It shares ownership of the writer, which therefore lasts at least as
// long as the upload's handle.
class WriterFile : public RemoteFile {
 public:
  explicit WriterFile(std::shared_ptr<sftpclient::RemoteWriter> w) : w_(std::move(w)) {}
  tq::Result<size_t> Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  tq::Status Close() override { return w_->Close(); }

 private:
  std::shared_ptr<sftpclient::RemoteWriter> w_;
};

// Cuts after the last slash of either kind: "/var/log/app.log" gives "app.log". A path that ends
// in a slash gives "", which SafeLocalName later turns into "download".
std::string RemoteBaseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

}  // namespace

namespace detail {

// Walks the name one rune at a time and puts a single underscore in place of each one refused, so
// "a/b.txt" becomes "a_b.txt". Other runes are copied byte for byte. The loop advances by the
// length DecodeRune reports, so that length must never be 0 for non-empty input.
std::string SafeLocalName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = 0;
    char32_t r = DecodeRune(name.substr(i), n);
    // A real U+FFFD takes three bytes and is kept; only a length of 1 marks a byte that did not
    // decode. The ranges cover control characters and the Unicode direction marks, which can make
    // a name display in a different order from the one stored, and both slashes, which would turn
    // the name into a path.
    bool bad = (r == kRuneError && n == 1) || r < 0x20 || (r >= 0x7F && r < 0xA0) || (r >= 0x202A && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F || r == '/' || r == '\\';
    if (bad) out.push_back('_');
    else out.append(name.substr(i, n));
    i += n;
  }
  // An empty name and the two directory names cannot name a file, so a fixed name stands in for
  // them.
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

// Tells the user in the dialog title when the suggested name differs from the remote one. For
// "a:b" the title stays as given; for "a\b" it adds that the name was changed to "a_b".
uicontext::SaveDialogOptions DownloadDialog(std::string title, std::string_view proposed) {
  uicontext::SaveDialogOptions opts;
  opts.defaultDirectory = config::downloadDir();
  opts.defaultFilename = SafeLocalName(proposed);
  if (opts.defaultFilename != proposed) title += Sprintf(" (the name %q was changed to %q)", proposed, opts.defaultFilename);
  opts.title = std::move(title);
  return opts;
}

}  // namespace detail

// Declares the variable in the caller's scope and returns from the calling function when there is
// no manager. It expands to several statements, so it cannot be the body of an if without braces.
#define TQ_NEED_SESSIONS(var)  \
  auto var = sessionManager(); \
  if (!var) return tq::Fail(kErrNoSessions);

// Without a manager the backend stays empty, and SFTPUploadStart recognises that by its missing
// open function. Otherwise both functions hold the manager weakly: the backend is stored in the
// service and its remove function is copied into open uploads, and neither should keep the manager
// alive. Each call locks the pointer for its own length and fails with kErrNoSessions once the
// manager is gone.
UploadBackend Service::makeUploadBackend(const std::shared_ptr<sessions::Manager>& mgr) {
  UploadBackend b;
  if (!mgr) return b;
  std::weak_ptr<sessions::Manager> weak = mgr;
  b.open = [weak](const std::string& id, const std::string& path) -> tq::Result<std::unique_ptr<RemoteFile>> {
    auto m = weak.lock();
    if (!m) return tq::Fail(kErrNoSessions);
    auto w = m->SFTPOpenUpload(id, path);
    if (!w) return tq::Fail(w.error());
    return std::unique_ptr<RemoteFile>(std::make_unique<WriterFile>(std::move(*w)));
  };
  b.remove = [weak](const std::string& id, const std::string& path) -> tq::Status {
    auto m = weak.lock();
    if (!m) return tq::Fail(kErrNoSessions);
    return m->SFTPRemove(id, path);
  };
  return b;
}

// The path comes from the remote host and may hold bytes that are not UTF-8, which a JSON string
// cannot carry, so it is converted after trimming.
tq::Result<tq::Json> Service::GetSessionCwd(const std::string& id) {
  TQ_NEED_SESSIONS(m)
  auto p = m->GetSessionCwd(id);
  if (!p) return tq::Fail(p.error());
  return tq::Json(tq::ToValidUTF8(tq::TrimSpace(*p)));
}

// ---- transfers ----

tq::Result<tq::Json> Service::download(const std::string& id, const std::string& remote, const std::string& local) {
  TQ_NEED_SESSIONS(m)
  return forward::Reshape(m->SFTPDownload(id, remote, local));
}

tq::Result<tq::Json> Service::upload(const std::string& id, const std::string& local, const std::string& remote) {
  TQ_NEED_SESSIONS(m)
  return forward::Reshape(m->SFTPUpload(id, local, remote));
}

// The session manager is looked up only in download, after the dialog, so a missing manager is
// reported once the user has picked a file. A dismissed dialog arrives as an empty path and
// becomes an error, not a silent success.
tq::Result<tq::Json> Service::SFTPDownload(const std::string& id, const std::string& remotePath) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  auto chosen = ctx->SaveFileDialog(detail::DownloadDialog("Save File", RemoteBaseName(remotePath)));
  if (!chosen) return tq::Failf("save dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("download cancelled");
  return download(id, remotePath, *chosen);
}

// The remote path is trimmed only for the emptiness test and passed on as given, because spaces at
// its ends can belong to the name. The local path is used trimmed.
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

// Checks the local file before any remote work. For folder "/srv/in/" and local path "/tmp/a.txt"
// the target is "/srv/in/a.txt", as CleanJoin folds the doubled slash.
tq::Result<tq::Json> Service::SFTPUploadPath(const std::string& id, const std::string& remoteFolder,
                                             const std::string& localPath) {
  std::string local(tq::TrimSpace(localPath));
  if (local.empty()) return tq::Fail("local path cannot be empty");
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    return tq::Failf("reading local file metadata: %w", tq::Errorf("stat %s: %s", local, tq::ErrnoText(errno)));
  }
  // stat follows symbolic links, so a link to a directory is refused too.
  if (S_ISDIR(st.st_mode)) return tq::Fail("local path is a directory");
  auto name = SafeUploadName(tq::BaseName(local));
  if (!name) return tq::Fail(name.error());
  return upload(id, local, CleanJoin(remoteFolder, *name));
}

tq::Result<tq::Json> Service::SFTPUploadData(const std::string& id, const std::string& remoteFolder,
                                             const std::string& fileName, const std::string& data) {
  if (data.empty()) return tq::Fail("empty upload payload");
  // The text is measured before decoding so that an oversized payload costs no decoding or memory.
  if (data.size() > kMaxUploadDataText) {
    return tq::Failf("upload payload is too large (max %d bytes)", kMaxUploadDataBytes);
  }
  auto bytes = DecodeBase64Strict(data);
  if (!bytes) return tq::Failf("failed to decode upload data: %w", bytes.error());
  // Still needed after the text check: 34952536 characters without padding decode to 26214402
  // bytes, two more than the limit.
  if (bytes->size() > kMaxUploadDataBytes) {
    return tq::Failf("upload payload is too large (max %d bytes)", kMaxUploadDataBytes);
  }
  auto name = SafeUploadName(fileName);
  if (!name) return tq::Fail(name.error());
  TQ_NEED_SESSIONS(m)
  return forward::Reshape(m->SFTPUploadBytes(id, CleanJoin(remoteFolder, *name), *bytes));
}

#undef TQ_NEED_SESSIONS

// ---- chunked uploads ----

void Service::SetUploadBackend(UploadBackend backend) {
  // Uploads already open hold their own writer and remove function, so a new backend affects only
  // later starts.
  std::unique_lock lock(mu_);
  uploadBackend_ = std::move(backend);
}

tq::Result<std::string> Service::SFTPUploadStart(const std::string& sessionID, const std::string& remoteFolder,
                                                 const std::string& fileName, int64_t declaredSize) {
  UploadBackend backend;
  {
    // Copied under the lock and used after it, so a slow remote open does not hold up others that
    // need the service's lock.
    std::shared_lock lock(mu_);
    backend = uploadBackend_;
  }
  if (!backend.open) return tq::Fail(kErrNoSessions);
  return uploads_.Start(backend, sessionID, remoteFolder, fileName, declaredSize);
}

// The ID is the one SFTPUploadStart returned. Chunks carry no position: they are written in the
// order they arrive, so the page must send them in file order.
tq::Status Service::SFTPUploadChunk(const std::string& uploadID, const std::string& chunk) {
  return uploads_.Chunk(uploadID, chunk);
}

tq::Status Service::SFTPUploadFinish(const std::string& uploadID) { return uploads_.Finish(uploadID); }

tq::Status Service::SFTPUploadCancel(const std::string& uploadID) { return uploads_.Cancel(uploadID); }

namespace {

const Operation kSFTP[] = {
    TQ_SERVICE_OP(SFTPUploadStart),
    TQ_SERVICE_OP(SFTPUploadChunk),
    TQ_SERVICE_OP(SFTPUploadFinish),
    TQ_SERVICE_OP(SFTPUploadCancel),
};

using forward::Text;

// The first six entries spell out the manager call and its text arguments; the others name Service
// methods defined above.
const Operation kSFTPFiles[] = {
    TQ_MANAGER_OP(SFTPList, (Text id, Text path), SFTPList(id, path)),
    TQ_MANAGER_OP(SFTPStat, (Text id, Text path), SFTPStat(id, path)),
    TQ_MANAGER_OP(SFTPMkdir, (Text id, Text path), SFTPMkdir(id, path)),
    TQ_MANAGER_OP(SFTPRemove, (Text id, Text path), SFTPRemove(id, path)),
    TQ_MANAGER_OP(SFTPRename, (Text id, Text from, Text to), SFTPRename(id, from, to)),
    TQ_MANAGER_OP(SFTPPwd, (Text id), SFTPPwd(id)),
    TQ_SERVICE_OP(GetSessionCwd),
    TQ_SERVICE_OP(SFTPDownload),
    TQ_SERVICE_OP(SFTPDownloadToPath),
    TQ_SERVICE_OP(SFTPUpload),
    TQ_SERVICE_OP(SFTPUploadPath),
    TQ_SERVICE_OP(SFTPUploadData),
};

}  // namespace

// Both spans view static arrays, so callers may keep them for the life of the program.
std::span<const Operation> SFTPOperations() { return kSFTP; }
std::span<const Operation> SFTPFileOperations() { return kSFTPFiles; }

}  // namespace tq::service
