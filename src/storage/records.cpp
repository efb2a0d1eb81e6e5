// Known hosts, audit entries, the preferences record, remembered IRC rooms
// and snippets.
#include <set>

#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "storage/rows.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"

namespace tq::storage {
namespace {

// The order of this list is a contract. ScanKnownHost reads the columns by index 0 to 8, and
// SaveKnownHostLocked binds ?1 to ?9 in the same order, so adding or moving a column means
// changing all three together.
constexpr const char* kKnownHostColumns =
    "id, host, port, key_type, fingerprint, public_key, first_seen, last_seen, trusted";

Result<models::KnownHost> ScanKnownHost(const sqlite::Stmt& s) {
  models::KnownHost h;
  h.ID = s.Text(0);
  h.Host = s.Text(1);
  // Integer reads return a Result, so a port or trusted value that can't be read fails the whole
  // row. The text and time columns have no error path here.
  auto port = s.Int(2);
  if (!port) return Fail(port.error());
  h.Port = *port;
  h.KeyType = s.Text(3);
  h.Fingerprint = s.Text(4);
  h.PublicKey = s.Text(5);
  h.FirstSeen = rows::ParseTimeOrZero(s.Text(6));
  h.LastSeen = rows::ParseTimeOrZero(s.Text(7));
  auto trusted = s.Int(8);
  if (!trusted) return Fail(trusted.error());
  // Exactly 1 counts as trusted. A stored 0, 2 or -1 reads back as false.
  h.Trusted = *trusted == 1;
  return h;
}

// Indexes 0 to 5 follow the column list written out in the ListAuditEntries query, not a shared
// constant. No read here reports an error, so a row always yields an entry.
models::AuditEntry ScanAuditEntry(const sqlite::Stmt& s) {
  models::AuditEntry e;
  e.ID = s.Text(0);
  e.Timestamp = rows::ParseTimeOrZero(s.Text(1));
  e.Action = s.Text(2);
  e.ProfileID = s.Text(3);
  e.SessionID = s.Text(4);
  e.Details = s.Text(5);
  return e;
}

constexpr const char* kSnippetColumns = "id, name, command, description, folder, tags, created_at, updated_at";

// The indexes follow kSnippetColumns. The JSON reader that decodes the tags comes from the caller;
// ListSnippets and GetSnippet pass the store's json_ while holding mu_, so the shared reader
// serves one call at a time.
models::Snippet ScanSnippet(const sqlite::Stmt& s, JsonReader& json) {
  models::Snippet sn;
  sn.ID = s.Text(0);
  sn.Name = s.Text(1);
  sn.Command = s.Text(2);
  sn.Description = s.Text(3);
  sn.Folder = s.Text(4);
  sn.Tags = rows::DecodeTags(json, s.View(5));
  sn.CreatedAt = rows::ParseTimeOrZero(s.Text(6));
  sn.UpdatedAt = rows::ParseTimeOrZero(s.Text(7));
  return sn;
}

}  // namespace

// ---- known hosts

Result<std::optional<models::KnownHost>> Store::GetKnownHost(const std::string& host, int64_t port) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(
      db_, std::string("SELECT ") + kKnownHostColumns + " FROM known_hosts WHERE host = ?1 AND port = ?2");
  if (!stmt) return Failf("storage: failed to get known host: %w", stmt.error());
  stmt->BindAll(host, port);
  auto row = stmt->Step();
  if (!row) return Failf("storage: failed to get known host: %w", row.error());
  // An unknown host is a normal outcome, returned as an empty optional, so callers can tell it
  // apart from a failed query.
  if (!*row) return std::optional<models::KnownHost>{};
  auto h = ScanKnownHost(*stmt);
  if (!h) return Failf("storage: failed to get known host: %w", h.error());
  return std::optional<models::KnownHost>(std::move(*h));
}

// Takes no lock itself: the caller must already hold mu_, as both SaveKnownHost overloads do.
Status Store::SaveKnownHostLocked(models::KnownHost& h) {
  // The generated ID is written into h, which is how the non-const overload hands it back to its
  // caller.
  if (h.ID.empty()) h.ID = NewUUID();
  // A row is identified by host, port and key type. Saving example:22 again with the same key type
  // overwrites the fingerprint, public key, last_seen and trusted flag, while the existing row
  // keeps its id and first_seen. A different key type for example:22 adds a second row. The upsert
  // needs a unique constraint on exactly those three columns.
  auto stmt = sqlite::Stmt::Prepare(
      db_, std::string("INSERT INTO known_hosts (") + kKnownHostColumns +
               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
               "ON CONFLICT(host, port, key_type) DO UPDATE SET fingerprint = excluded.fingerprint, "
               "public_key = excluded.public_key, last_seen = excluded.last_seen, trusted = excluded.trusted");
  if (!stmt) return Failf("storage: failed to save known host: %w", stmt.error());
  stmt->BindAll(h.ID, h.Host, h.Port, h.KeyType, h.Fingerprint, h.PublicKey, rows::FormatTime(h.FirstSeen),
                rows::FormatTime(h.LastSeen), h.Trusted);
  if (auto st = stmt->Run(); !st) return Failf("storage: failed to save known host: %w", st.error());
  return Ok();
}

Status Store::SaveKnownHost(models::KnownHost& host) {
  std::lock_guard lock(mu_);
  return SaveKnownHostLocked(host);
}

// Works on a copy because the shared helper may fill in an ID. An ID generated here is stored but
// never reaches the caller, who needs the non-const overload to learn it.
Status Store::SaveKnownHost(const models::KnownHost& host) {
  models::KnownHost copy = host;
  std::lock_guard lock(mu_);
  return SaveKnownHostLocked(copy);
}

Result<std::vector<models::KnownHost>> Store::ListKnownHosts() {
  std::lock_guard lock(mu_);
  auto stmt =
      sqlite::Stmt::Prepare(db_, std::string("SELECT ") + kKnownHostColumns + " FROM known_hosts ORDER BY host, port");
  if (!stmt) return Failf("storage: failed to list known hosts: %w", stmt.error());
  std::vector<models::KnownHost> out;
  // Step has three outcomes: an error, false once the rows run out, and true for a row ready to
  // scan.
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      // Rows already collected are dropped on an error, so callers never get a partial list. Only
      // the wording differs: a failure before the first row gets context added, a later one is
      // passed on as it is.
      if (out.empty()) return Failf("storage: failed to list known hosts: %w", row.error());
      return Fail(row.error());
    }
    if (!*row) break;
    auto h = ScanKnownHost(*stmt);
    if (!h) return Failf("storage: failed to scan known host: %w", h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

Status Store::DeleteKnownHost(const std::string& id) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, "DELETE FROM known_hosts WHERE id = ?1");
  if (!stmt) return Failf("storage: failed to delete known host: %w", stmt.error());
  if (auto st = stmt->Bind(1, id).Run(); !st) return Failf("storage: failed to delete known host: %w", st.error());
  // The count belongs to the latest change made on this connection, so it has to be read before
  // the lock is released and another method can run its own statement.
  if (sqlite3_changes(db_) == 0) {
    return Fail(Error::Kind(kErrNotFound, Sprintf("storage: known host %q not found", id)));
  }
  return Ok();
}

// ---- audit log

Status Store::AddAuditEntry(const models::AuditEntry& e) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(
      db_,
      "INSERT INTO audit_log (id, timestamp, action, profile_id, session_id, details) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return Failf("storage: failed to add audit entry: %w", stmt.error());
  // The ID and timestamp are stored as the caller set them. Unlike SaveKnownHostLocked, nothing is
  // generated for an empty ID.
  stmt->BindAll(e.ID, rows::FormatTime(e.Timestamp), e.Action, e.ProfileID, e.SessionID, e.Details);
  if (auto st = stmt->Run(); !st) return Failf("storage: failed to add audit entry: %w", st.error());
  return Ok();
}

// Sorting happens on the stored timestamp, so newest first depends on rows::FormatTime producing
// values that sort in time order. SQLite treats a negative limit as no limit, and 0 returns no
// rows.
Result<std::vector<models::AuditEntry>> Store::ListAuditEntries(int64_t limit) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_,
                                    "SELECT id, timestamp, action, profile_id, session_id, details FROM audit_log "
                                    "ORDER BY timestamp DESC LIMIT ?1");
  if (!stmt) return Failf("storage: failed to list audit entries: %w", stmt.error());
  stmt->Bind(1, limit);
  std::vector<models::AuditEntry> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      if (out.empty()) return Failf("storage: failed to list audit entries: %w", row.error());
      return Fail(row.error());
    }
    if (!*row) break;
    out.push_back(ScanAuditEntry(*stmt));
  }
  return out;
}

// ---- preferences

Result<std::optional<models::AppPreferences>> Store::GetPreferences() {
  // Declared outside the block so the text outlives the statement and the lock. Parsing then runs
  // without holding up other users of the store.
  std::string text;
  {
    std::lock_guard lock(mu_);
    auto stmt = sqlite::Stmt::Prepare(db_, "SELECT value FROM preferences WHERE key = ?1");
    // A database that cannot be read is an error, not "nothing stored":
    // otherwise the defaults would silently replace the user's settings.
    if (!stmt) return Failf("storage: failed to read preferences: %w", stmt.error());
    // All preferences live as one JSON document in a single row under this key, which
    // SavePreferences must use too.
    stmt->Bind(1, "_all");
    auto row = stmt->Step();
    if (!row) return Failf("storage: failed to read preferences: %w", row.error());
    if (!*row) return std::optional<models::AppPreferences>{};
    text = stmt->Text(0);
  }
  auto parsed = ParseJSON(text);
  if (!parsed) return Failf("storage: failed to unmarshal preferences: %w", parsed.error());
  // A stored null is let through to FromJSON, while an array such as [1] or a bare number is
  // rejected here with a clear message.
  if (!parsed->is_object() && !parsed->is_null()) {
    return Failf("storage: failed to unmarshal preferences: %w", Error("the stored value is not a JSON object"));
  }
  auto prefs = models::FromJSON<models::AppPreferences>(*parsed);
  if (!prefs) return Failf("storage: failed to unmarshal preferences: %w", prefs.error());
  return std::optional<models::AppPreferences>(std::move(*prefs));
}

Status Store::SavePreferences(const models::AppPreferences& prefs) {
  std::string text;
  // Serialising can throw, and the exception is turned into a Status here. It also runs before the
  // lock is taken, so a failure leaves the stored row untouched.
  try {
    text = DumpJSONHTMLSafe(Json(prefs));
  } catch (const std::exception& e) {
    return Failf("storage: failed to marshal preferences: %w", Error(e.what()));
  }
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(
      db_, "INSERT INTO preferences (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return Failf("storage: failed to save preferences: %w", stmt.error());
  stmt->BindAll("_all", text);
  if (auto st = stmt->Run(); !st) return Failf("storage: failed to save preferences: %w", st.error());
  return Ok();
}

// ---- remembered IRC rooms

Result<std::vector<std::string>> Store::GetIRCLastRooms(const std::string& profileID) {
  std::lock_guard lock(mu_);
  // The profile ID is matched exactly as given, whereas SaveIRCLastRooms stores it trimmed, so
  // pass it without surrounding spaces. Position restores the saved order, and room_name settles
  // ties.
  auto stmt = sqlite::Stmt::Prepare(
      db_, "SELECT room_name FROM irc_channel_state WHERE profile_id = ?1 ORDER BY position, room_name");
  if (!stmt) return Failf("storage: failed to get IRC channel state: %w", stmt.error());
  stmt->Bind(1, profileID);
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      if (out.empty()) return Failf("storage: failed to get IRC channel state: %w", row.error());
      return Failf("storage: failed to read IRC channel state: %w", row.error());
    }
    if (!*row) break;
    out.push_back(stmt->Text(0));
  }
  return out;
}

// Replaces the profile's whole list, so an empty list clears it. Names are trimmed, blanks skipped
// and duplicates dropped regardless of case: " #Go ", "#go", "" and "#rust" are stored as "#Go" at
// position 0 and "#rust" at position 1.
Status Store::SaveIRCLastRooms(const std::string& profileID, const std::vector<std::string>& rooms) {
  std::string id(TrimSpace(profileID));
  if (id.empty()) return Fail("storage: IRC channel state requires a profile ID");
  std::vector<std::string> keep;
  std::set<std::string> seen;
  for (const auto& raw : rooms) {
    std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    // The set holds lowercase forms for comparison only; the first spelling seen is the one kept.
    if (!seen.insert(rows::UnicodeLower(name)).second) continue;
    keep.push_back(std::move(name));
  }

  std::lock_guard lock(mu_);
  // The delete and the inserts take effect together at Commit, and every error return before it
  // leaves the update uncommitted. Because tx is declared after the lock, it is destroyed while
  // mu_ is still held.
  rows::Tx tx(db_);
  if (auto st = tx.Begin(); !st) return Failf("storage: failed to begin IRC channel state update: %w", st.error());
  {
    auto stmt = sqlite::Stmt::Prepare(db_, "DELETE FROM irc_channel_state WHERE profile_id = ?1");
    if (!stmt) return Failf("storage: failed to clear IRC channel state: %w", stmt.error());
    if (auto st = stmt->Bind(1, id).Run(); !st) return Failf("storage: failed to clear IRC channel state: %w", st.error());
  }
  const std::string now = rows::FormatTime(Time::Now());
  auto stmt = sqlite::Stmt::Prepare(
      db_, "INSERT INTO irc_channel_state (profile_id, room_name, position, updated_at) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return Failf("storage: failed to save IRC channel state: %w", stmt.error());
  for (size_t i = 0; i < keep.size(); ++i) {
    // One prepared statement serves all rows. SQLite refuses new bindings on a statement that has
    // run until it is reset; on the first pass this changes nothing.
    stmt->Reset();
    stmt->BindAll(id, keep[i], static_cast<int64_t>(i), now);
    if (auto st = stmt->Run(); !st) return Failf("storage: failed to save IRC channel state: %w", st.error());
  }
  if (auto st = tx.Commit(); !st) return Failf("storage: failed to commit IRC channel state: %w", st.error());
  return Ok();
}

// ---- snippets

Status Store::CreateSnippet(const models::Snippet& s) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, std::string("INSERT INTO snippets (") + kSnippetColumns +
                                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return Fail(stmt.error());
  // The caller supplies the ID and both times. Errors from the snippet methods are returned
  // without the "storage:" context used above.
  stmt->BindAll(s.ID, s.Name, s.Command, s.Description, s.Folder, rows::EncodeTags(s.Tags),
                rows::FormatTime(s.CreatedAt), rows::FormatTime(s.UpdatedAt));
  return stmt->Run();
}

// created_at is left out of the update, so a changed CreatedAt in s is ignored. An ID that matches
// no row changes nothing and still returns success.
Status Store::UpdateSnippet(const models::Snippet& s) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_,
                                    "UPDATE snippets SET name = ?1, command = ?2, description = ?3, folder = ?4, "
                                    "tags = ?5, updated_at = ?6 WHERE id = ?7");
  if (!stmt) return Fail(stmt.error());
  stmt->BindAll(s.Name, s.Command, s.Description, s.Folder, rows::EncodeTags(s.Tags), rows::FormatTime(s.UpdatedAt),
                s.ID);
  return stmt->Run();
}

// Deleting an absent ID succeeds, unlike DeleteKnownHost, which reports not found.
Status Store::DeleteSnippet(const std::string& id) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, "DELETE FROM snippets WHERE id = ?1");
  if (!stmt) return Fail(stmt.error());
  return stmt->Bind(1, id).Run();
}

Result<std::vector<models::Snippet>> Store::ListSnippets() {
  std::lock_guard lock(mu_);
  auto stmt =
      sqlite::Stmt::Prepare(db_, std::string("SELECT ") + kSnippetColumns + " FROM snippets ORDER BY name ASC");
  if (!stmt) return Fail(stmt.error());
  std::vector<models::Snippet> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(ScanSnippet(*stmt, json_));
  }
  return out;
}

Result<models::Snippet> Store::GetSnippet(const std::string& id) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, std::string("SELECT ") + kSnippetColumns + " FROM snippets WHERE id = ?1");
  if (!stmt) return Fail(stmt.error());
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  // A missing snippet is an error of kind kErrNoRows, not an empty optional as in GetKnownHost, so
  // callers must check the kind to tell it from a database failure.
  if (!*row) return Fail(Error::Kind(kErrNoRows, "no rows in result set"));
  return ScanSnippet(*stmt, json_);
}

}  // namespace tq::storage
