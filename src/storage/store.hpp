#pragma once
// The one object through which the system keeps its records in a single
// SQLite file: profiles, known hosts, audit entries, the preferences record,
// remembered IRC rooms and command snippets. One connection; every statement
// and transaction runs under one lock, so callers from any thread are served
// one at a time.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.hpp"
#include "core/error.hpp"
#include "models/models.hpp"
#include "preferences/preferences.hpp"
#include "storage/fieldcrypt.hpp"
#include "storage/jsonread.hpp"

namespace tq::storage {

// Error kinds callers may branch on.
inline constexpr const char* kErrNotFound = "storage.not_found";  // "storage: profile %q not found" and the like
inline constexpr const char* kErrNoRows = "storage.no_rows";      // a single-row read found nothing

struct ImportResult {
  int64_t Count = 0;  // profiles written, also those written before a failure
  Status Err;
};

class Store : public audit::AuditStore, public preferences::PreferenceStore {
 public:
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();

  // Profiles.
  Status CreateProfile(const models::Profile& profile);
  Result<models::Profile> GetProfile(const std::string& id);
  Status UpdateProfile(const models::Profile& profile);
  Status DeleteProfile(const std::string& id);
  Result<std::vector<models::Profile>> ListProfiles();
  Result<std::vector<models::Profile>> SearchProfiles(const std::string& query);
  Result<std::vector<models::Profile>> ListProfilesByProtocol(const std::string& protocol);
  Result<std::vector<models::Profile>> ListProfilesByTag(const std::string& tag);
  Result<std::vector<models::Profile>> ListProfilesByFolder(const std::string& folder);
  Result<std::vector<models::Profile>> ListFavourites();
  Status SetFavourite(const std::string& id, bool favourite);
  Status UpdateLastConnected(const std::string& id);
  Result<std::string> ExportProfiles(bool includeSecrets);
  ImportResult ImportProfiles(std::string_view data, const std::string& strategy);

  // Known hosts. A record with an empty ID gets a new one, written back into
  // the caller's record.
  Result<std::optional<models::KnownHost>> GetKnownHost(const std::string& host, int64_t port);
  Status SaveKnownHost(models::KnownHost& host);
  Status SaveKnownHost(const models::KnownHost& host);
  Result<std::vector<models::KnownHost>> ListKnownHosts();
  Status DeleteKnownHost(const std::string& id);

  // Audit log.
  Status AddAuditEntry(const models::AuditEntry& entry) override;
  Result<std::vector<models::AuditEntry>> ListAuditEntries(int64_t limit) override;

  // Preferences: the one record under the key "_all".
  Result<std::optional<models::AppPreferences>> GetPreferences() override;
  Status SavePreferences(const models::AppPreferences& prefs) override;

  // IRC rooms remembered per profile.
  Result<std::vector<std::string>> GetIRCLastRooms(const std::string& profileID);
  Status SaveIRCLastRooms(const std::string& profileID, const std::vector<std::string>& rooms);

  // Sealed secrets that no key at hand opens, by display name.
  Result<std::vector<models::UnreadableSecret>> ListUnreadableSecrets();
  // Empties the listed secrets that still do not open (the others are left
  // as they are) and answers how many were emptied. Once none is left, a new
  // field key may be made.
  Result<int64_t> ClearUnreadableSecrets(const std::vector<models::UnreadableSecret>& which);

  // Asks every place of the field key again (for instance once the
  // credential store answers) and moves the key to the preferred place.
  void RefreshFieldKeys();

  // Snippets.
  Status CreateSnippet(const models::Snippet& snippet);
  Status UpdateSnippet(const models::Snippet& snippet);
  Status DeleteSnippet(const std::string& id);
  Result<std::vector<models::Snippet>> ListSnippets();
  Result<models::Snippet> GetSnippet(const std::string& id);

 private:
  friend Result<std::shared_ptr<Store>> NewStore(const std::string&, std::vector<std::shared_ptr<FieldKeyProvider>>);
  Store(sqlite3* db, std::vector<std::shared_ptr<FieldKeyProvider>> keys) : db_(db), cipher_(std::move(keys)) {}

  Status WriteProfile(const models::Profile& p, bool create);
  Status ForEachSealedLocked(const std::function<Status(const std::string& id, const std::string& displayName,
                                                       const char* name, const std::string& stored)>& fn);
  Result<std::vector<SealedValue>> StoredSealedLocked();
  Result<std::vector<models::UnreadableSecret>> UnreadableSecretsLocked();
  std::string UnreadableSummaryLocked();
  Result<std::optional<std::string>> StoredSSHBlockLocked(const std::string& id);
  Result<std::vector<models::Profile>> QueryProfiles(const char* where, const char* failText,
                                                     const std::optional<std::string>& arg);
  Status SaveKnownHostLocked(models::KnownHost& host);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  FieldCipher cipher_;
  JsonReader json_;  // used under mu_
};

// Opens (creating when absent) the database at path, configures it and
// brings its schema up to date. `keys` are the places where the key of the
// encrypted profile secrets may be kept, the preferred one first; without
// any, a key file beside the database is used.
Result<std::shared_ptr<Store>> NewStore(const std::string& path, std::vector<std::shared_ptr<FieldKeyProvider>> keys);
Result<std::shared_ptr<Store>> NewStore(const std::string& path, std::shared_ptr<FieldKeyProvider> keys = nullptr);

}  // namespace tq::storage
