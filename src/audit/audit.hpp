#pragma once
// The audit log: one entry per connection, disconnection, profile change,
// use of a stored credential, import and export. Writes never fail towards
// their callers: the audited operation must not depend on the log.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::audit {

inline constexpr const char* kActionConnect = "connect";
inline constexpr const char* kActionDisconnect = "disconnect";
inline constexpr const char* kActionProfileCreate = "profile.create";
inline constexpr const char* kActionProfileUpdate = "profile.update";
inline constexpr const char* kActionProfileDelete = "profile.delete";
inline constexpr const char* kActionSecretAccess = "secret.access";
inline constexpr const char* kActionImport = "import";
inline constexpr const char* kActionExport = "export";

// What the logger needs of the database (the storage Store implements it).
class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual Status AddAuditEntry(const models::AuditEntry& entry) = 0;
  // Up to `limit` entries, newest first; a negative limit means all.
  virtual Result<std::vector<models::AuditEntry>> ListAuditEntries(int64_t limit) = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<AuditStore> store) : store_(std::move(store)) {}

  void Log(const std::string& action, const std::string& profileID, const std::string& sessionID,
           const std::string& details);

  void LogConnect(const std::string& profileID, const std::string& sessionID, const std::string& protocol,
                  const std::string& host);
  void LogDisconnect(const std::string& sessionID);
  void LogProfileCreate(const std::string& profileID, const std::string& displayName);
  void LogProfileUpdate(const std::string& profileID, const std::string& displayName);
  void LogProfileDelete(const std::string& profileID, const std::string& displayName);
  void LogSecretAccess(const std::string& profileID, const std::string& secretKind);
  void LogImport(int64_t count);
  void LogExport(int64_t count, bool withSecrets);

  Result<std::vector<models::AuditEntry>> ListEntries(int64_t limit);

 private:
  std::shared_ptr<AuditStore> store_;
};

std::shared_ptr<Logger> NewLogger(std::shared_ptr<AuditStore> store);

}  // namespace tq::audit
