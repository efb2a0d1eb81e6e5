// SFTP operations of the page, and the chunked upload protocol over the
// session manager's remote files.
#include "service/dispatch.hpp"

namespace tq::service {

void Service::SetUploadBackend(UploadBackend backend) {
  std::unique_lock lock(mu_);
  uploadBackend_ = std::move(backend);
}

tq::Result<std::string> Service::SFTPUploadStart(const std::string& sessionID, const std::string& remoteFolder,
                                                 const std::string& fileName, int64_t declaredSize) {
  UploadBackend backend;
  {
    std::shared_lock lock(mu_);
    backend = uploadBackend_;
  }
  if (!backend.open) return tq::Fail("sessions service is not configured");
  return uploads_.Start(backend, sessionID, remoteFolder, fileName, declaredSize);
}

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

}  // namespace

std::span<const Operation> SFTPOperations() { return kSFTP; }

}  // namespace tq::service
