/*
 * Turns program events into audit entries and passes them to an AuditStore. The event methods only
 * choose the action name, the IDs and the detail text; Log then adds a fresh ID and the current
 * time and drops the store's status. Reading goes straight to the store and does report failure.
 */
#include "audit/audit.hpp"

#include "core/format.hpp"
#include "core/random.hpp"

namespace tq::audit {

std::shared_ptr<Logger> NewLogger(std::shared_ptr<AuditStore> store) {
  return std::make_shared<Logger>(std::move(store));
}

void Logger::Log(const std::string& action, const std::string& profileID, const std::string& sessionID,
                 const std::string& details) {
  // A logger without a store is valid and drops its entries, so callers need no check of their
  // own.
  if (!store_) return;
  models::AuditEntry entry;
  entry.ID = NewUUID();
  entry.Timestamp = Time::Now();
  entry.Action = action;
  entry.ProfileID = profileID;
  entry.SessionID = sessionID;
  entry.Details = details;
  (void)store_->AddAuditEntry(entry);
}

void Logger::LogConnect(const std::string& profileID, const std::string& sessionID, const std::string& protocol,
                        const std::string& host) {
  Log(kActionConnect, profileID, sessionID, Sprintf("Connected via %s to %s", protocol, host));
}

void Logger::LogDisconnect(const std::string& sessionID) {
  // The caller knows only the session here, so the profile stays empty; the session ID ties this
  // entry to the one from LogConnect.
  Log(kActionDisconnect, "", sessionID, "Session disconnected");
}

void Logger::LogProfileCreate(const std::string& profileID, const std::string& displayName) {
  Log(kActionProfileCreate, profileID, "", Sprintf("Created profile %q", displayName));
}

void Logger::LogProfileUpdate(const std::string& profileID, const std::string& displayName) {
  Log(kActionProfileUpdate, profileID, "", Sprintf("Updated profile %q", displayName));
}

void Logger::LogProfileDelete(const std::string& profileID, const std::string& displayName) {
  Log(kActionProfileDelete, profileID, "", Sprintf("Deleted profile %q", displayName));
}

void Logger::LogSecretAccess(const std::string& profileID, const std::string& secretKind) {
  // The argument goes into the stored text as it is, so pass the kind of secret and never its
  // value.
  Log(kActionSecretAccess, profileID, "", Sprintf("Accessed %s credential", secretKind));
}

void Logger::LogImport(int64_t count) { Log(kActionImport, "", "", Sprintf("Imported %d profile(s)", count)); }

void Logger::LogExport(int64_t count, bool withSecrets) {
  Log(kActionExport, "", "", Sprintf("Exported %d profile(s) %s", count, withSecrets ? "with secrets" : "without secrets"));
}

Result<std::vector<models::AuditEntry>> Logger::ListEntries(int64_t limit) {
  // Unlike Log, this fails without a store, so that nobody mistakes a missing log for an empty
  // one.
  if (!store_) return Fail("audit: no store");
  return store_->ListAuditEntries(limit);
}

}  // namespace tq::audit
