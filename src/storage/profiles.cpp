// Profiles: the 27-column row mapping and every profile query.
#include <algorithm>
#include <array>
#include <set>

#include "core/format.hpp"
#include "core/random.hpp"
#include "storage/rows.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"

namespace tq::storage {
namespace {

// ScanProfile reads these by position, from id at 0 to updated_at at 26, so a new column goes at
// the end or the indexes there must move with it.
constexpr const char* kColumns =
    "id, display_name, description, protocol, host, port, username, tags, folder, environment, notes, "
    "favourite, last_connected, connect_timeout, read_timeout, terminal_font_family, terminal_font_size, "
    "terminal_scrollback, terminal_cursor_style, ssh_config, telnet_config, raw_config, github_config, "
    "vnc_config, irc_config, created_at, updated_at";

// Parameter n fills the nth column of kColumns. WriteProfile binds ?1 to ?25 in one call and ?26
// and ?27 by number, so a column added before those shifts them.
constexpr const char* kInsert =
    "INSERT INTO profiles (id, display_name, description, protocol, host, port, username, tags, folder, "
    "environment, notes, favourite, last_connected, connect_timeout, read_timeout, terminal_font_family, "
    "terminal_font_size, terminal_scrollback, terminal_cursor_style, ssh_config, telnet_config, raw_config, "
    "github_config, vnc_config, irc_config, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
    "?22, ?23, ?24, ?25, ?26, ?27)";

// Same numbering as kInsert; created_at (?26) is not written.
constexpr const char* kUpdate =
    "UPDATE profiles SET display_name = ?2, description = ?3, protocol = ?4, host = ?5, port = ?6, "
    "username = ?7, tags = ?8, folder = ?9, environment = ?10, notes = ?11, favourite = ?12, "
    "last_connected = ?13, connect_timeout = ?14, read_timeout = ?15, terminal_font_family = ?16, "
    "terminal_font_size = ?17, terminal_scrollback = ?18, terminal_cursor_style = ?19, ssh_config = ?20, "
    "telnet_config = ?21, raw_config = ?22, github_config = ?23, vnc_config = ?24, irc_config = ?25, "
    "updated_at = ?27 WHERE id = ?1";

// This text is bound into the tag when a secret is sealed, so a sealed value copied to another
// profile or another field does not open. For profile a1 it is profile:a1:totpSecret. Changing the
// form would leave stored values unopenable.
std::string SecretContext(const std::string& id, const char* field) { return "profile:" + id + ":" + field; }

// The SSH block's members that are sealed at rest, with their JSON names.
std::array<std::pair<std::string*, const char*>, 2> SecretFields(models::SSHConfig& ssh) {
  // The pointers lead into `ssh`, so it must outlive them, and writing through them changes the
  // block. The names serve as JSON keys and as part of the sealing context. ClearUnreadableSecrets
  // and ExportProfiles name the same two fields themselves, so a new secret has to be added there
  // as well.
  return {{{&ssh.TOTPSecret, "totpSecret"}, {&ssh.ProxyPassword, "proxyPassword"}}};
}

template <class T>
std::optional<std::string> EncodeBlock(const std::optional<T>& block) {
  if (!block) return std::nullopt;
  return DumpJSONHTMLSafe(Json(*block));
}

bool BlockPresent(const sqlite::Stmt& s, int col) { return !s.IsNull(col) && !s.View(col).empty(); }

Error NotFound(const std::string& id) {
  return Error::Kind(kErrNotFound, Sprintf("storage: profile %q not found", id));
}

}  // namespace

// Reads the current row into a profile; fails only on a column that cannot
// be converted to its field's type.
static Status ScanProfile(const sqlite::Stmt& s, FieldCipher& cipher, JsonReader& json, models::Profile& p) {
  // `p` must be fresh, because absent blocks and an unusable last_connected leave their members
  // untouched. The ID is read first since opening the secrets below needs it.
  p.ID = s.Text(0);
  p.DisplayName = s.Text(1);
  p.Description = s.Text(2);
  p.Protocol = s.Text(3);
  p.Host = s.Text(4);
  auto port = s.Int(5);
  if (!port) return Fail(port.error());
  p.Port = *port;
  p.Username = s.Text(6);
  p.Tags = rows::DecodeTags(json, s.View(7));
  p.Folder = s.Text(8);
  p.Environment = s.Text(9);
  p.Notes = s.Text(10);
  auto fav = s.Int(11);
  if (!fav) return Fail(fav.error());
  p.Favourite = *fav == 1;
  // A time that cannot be parsed leaves the profile without one instead of failing the row, unlike
  // the integer columns.
  if (auto lc = s.View(12); !lc.empty()) {
    if (auto t = Time::Parse(lc)) p.LastConnected = *t;
  }
  int64_t* ints[] = {&p.ConnectTimeout, &p.ReadTimeout};
  for (int i = 0; i < 2; ++i) {
    auto v = s.Int(13 + i);
    if (!v) return Fail(v.error());
    *ints[i] = *v;
  }
  p.TerminalFontFamily = s.Text(15);
  int64_t* term[] = {&p.TerminalFontSize, &p.TerminalScrollback};
  for (int i = 0; i < 2; ++i) {
    auto v = s.Int(16 + i);
    if (!v) return Fail(v.error());
    *term[i] = *v;
  }
  p.TerminalCursorStyle = s.Text(18);
  if (BlockPresent(s, 19)) {
    auto ssh = rows::DecodeBlock<models::SSHConfig>(json, s.View(19));
    // Sealed secrets open to their clear value; clear ones from older rows
    // are taken as they are. One that does not open is handed out empty and
    // named, with the reason, so nobody takes it for an empty secret.
    for (auto [field, name] : SecretFields(ssh)) {
      if (!FieldCipher::IsSealed(*field)) continue;
      // The context must be built from the same ID and name as in WriteProfile, or the tag does
      // not match.
      auto clear = cipher.Open(*field, SecretContext(p.ID, name));
      if (clear) {
        *field = std::move(*clear);
      } else {
        field->clear();
        // WriteProfile looks for this exact key, for example ssh.totpSecret. It is what lets a
        // profile be read, edited and saved without its unopened secret being replaced by an empty
        // one.
        p.UnavailableSecrets[std::string("ssh.") + name] = clear.error().Text();
      }
    }
    p.SSH = std::move(ssh);
  }
  if (BlockPresent(s, 20)) p.Telnet = rows::DecodeBlock<models::TelnetConfig>(json, s.View(20));
  if (BlockPresent(s, 21)) p.RAW = rows::DecodeBlock<models::RAWConfig>(json, s.View(21));
  if (BlockPresent(s, 22)) p.GitHub = rows::DecodeBlock<models::GitHubConfig>(json, s.View(22));
  if (BlockPresent(s, 23)) p.VNC = rows::DecodeBlock<models::VNCConfig>(json, s.View(23));
  if (BlockPresent(s, 24)) p.IRC = rows::DecodeBlock<models::IRCConfig>(json, s.View(24));
  p.CreatedAt = rows::ParseTimeOrZero(s.View(25));
  p.UpdatedAt = rows::ParseTimeOrZero(s.View(26));
  return Ok();
}

// Serves create and update: the secrets in a copy of the SSH block are sealed, then one statement
// writes the row. Nothing is written when a secret cannot be sealed.
Status Store::WriteProfile(const models::Profile& p, bool create) {
  const char* failText = create ? "storage: failed to create profile: %w" : "storage: failed to update profile: %w";
  std::optional<std::string> lastConnected;
  if (p.LastConnected) lastConnected = rows::FormatTime(*p.LastConnected);

  // Sealing runs under the store's lock: deciding whether a field key may
  // be made reads the table, and the stored row is read for the update.
  std::lock_guard lock(mu_);
  std::optional<std::string> ssh;
  if (p.SSH) {
    models::SSHConfig block = *p.SSH;
    std::optional<Json> stored;
    // A new profile has no row to look at, so on create the read is marked as done and `stored`
    // stays empty.
    bool storedRead = create;
    for (auto [field, name] : SecretFields(block)) {
      if (field->empty()) {
        // Empty and named as unavailable: the caller never had the value, so
        // it stays exactly as stored, whether or not it would open now.
        // Empty and not named: the caller cleared it.
        if (!p.UnavailableSecrets.contains(std::string("ssh.") + name)) continue;
        if (!storedRead) {
          storedRead = true;
          auto text = StoredSSHBlockLocked(p.ID);
          if (!text) return Failf(failText, text.error());
          if (*text) {
            // A block that is missing or is not a JSON object leaves `stored` unset, and the
            // secret is then saved empty.
            if (auto j = ParseJSON(**text); j && j->is_object()) stored = std::move(*j);
          }
        }
        if (stored) {
          auto it = stored->find(name);
          if (it != stored->end() && it->is_string()) *field = it->get_ref<const std::string&>();
        }
        // The stored text goes back without passing through Seal, which would encrypt the sealed
        // form a second time.
        continue;
      }
      // The callback runs only when the cipher has no sealing key. Both the store's and the
      // cipher's lock are held by then, so it reads the table through a Locked method and must not
      // seal or open anything.
      auto sealed = cipher_.Seal(*field, SecretContext(p.ID, name), [this] { return StoredSealedLocked(); });
      // The list of unreadable secrets is built after Seal has returned, because it calls Open,
      // which takes the cipher's lock again.
      if (!sealed && sealed.error().Is(kErrNoFieldKey)) {
        return Failf(failText, Errorf("failed to encrypt %s: %w%s", name, sealed.error(), UnreadableSummaryLocked()));
      }
      if (!sealed) return Failf(failText, Errorf("failed to encrypt %s: %w", name, sealed.error()));
      Wipe(*field);
      *field = std::move(*sealed);
    }
    ssh = DumpJSONHTMLSafe(Json(block));
  }

  auto stmt = sqlite::Stmt::Prepare(db_, create ? kInsert : kUpdate);
  if (!stmt) return Failf(failText, stmt.error());
  stmt->BindAll(p.ID, p.DisplayName, p.Description, p.Protocol, p.Host, p.Port, p.Username, rows::EncodeTags(p.Tags),
                p.Folder, p.Environment, p.Notes, p.Favourite, lastConnected, p.ConnectTimeout, p.ReadTimeout,
                p.TerminalFontFamily, p.TerminalFontSize, p.TerminalScrollback, p.TerminalCursorStyle, ssh,
                EncodeBlock(p.Telnet), EncodeBlock(p.RAW), EncodeBlock(p.GitHub), EncodeBlock(p.VNC),
                EncodeBlock(p.IRC));
  // kUpdate has no ?26, so an update keeps the stored created_at whatever the profile says.
  if (create) stmt->Bind(26, rows::FormatTime(p.CreatedAt));
  stmt->Bind(27, rows::FormatTime(p.UpdatedAt));
  if (auto st = stmt->Run(); !st) return Failf(failText, st.error());
  // SQLite counts a matched row even when its values stay the same, so 0 means that the ID does
  // not exist.
  if (!create && sqlite3_changes(db_) == 0) return Fail(NotFound(p.ID));
  return Ok();
}

// A missing row and a NULL block give the same empty answer. Errors are passed on bare, as the
// callers add their own text.
Result<std::optional<std::string>> Store::StoredSSHBlockLocked(const std::string& id) {
  auto stmt = sqlite::Stmt::Prepare(db_, "SELECT ssh_config FROM profiles WHERE id = ?1");
  if (!stmt) return Fail(stmt.error());
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row || stmt->IsNull(0)) return std::optional<std::string>{};
  return std::optional<std::string>(stmt->Text(0));
}

// Calls `fn` for each sealed secret; a profile with two of them gives two calls in a row. The
// store's lock is held and the SELECT is still open meanwhile, so `fn` must not take that lock. An
// error from it ends the walk and is returned.
Status Store::ForEachSealedLocked(
    const std::function<Status(const std::string& id, const std::string& displayName, const char* name,
                               const std::string& stored)>& fn) {
  // LIKE narrows the rows cheaply; each candidate is then read as JSON, so a
  // clear text that merely contains the marker does not count.
  auto stmt = sqlite::Stmt::Prepare(
      db_, "SELECT id, display_name, ssh_config FROM profiles WHERE ssh_config LIKE ?1 ORDER BY display_name, id");
  if (!stmt) return Fail(stmt.error());
  stmt->Bind(1, std::string("%quorl-enc:v%"));
  for (;;) {
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
    const std::string id = stmt->Text(0);
    const std::string displayName = stmt->Text(1);
    auto ssh = rows::DecodeBlock<models::SSHConfig>(json_, stmt->View(2));
    for (auto [field, name] : SecretFields(ssh)) {
      if (!FieldCipher::IsSealed(*field)) continue;
      if (auto st = fn(id, displayName, name, *field); !st) return st;
    }
  }
}

Result<std::vector<SealedValue>> Store::StoredSealedLocked() {
  std::vector<SealedValue> out;
  // The context is rebuilt as it was at sealing, so the receiver can open the values without
  // knowing about profiles.
  auto st = ForEachSealedLocked([&](const std::string& id, const std::string&, const char* name, const std::string& v) {
    out.push_back({v, SecretContext(id, name)});
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Tries to open each stored secret; the clear text is wiped at once since only success or failure
// matters. Open may ask the key places again, so the answer can change between calls.
Result<std::vector<models::UnreadableSecret>> Store::UnreadableSecretsLocked() {
  std::vector<models::UnreadableSecret> out;
  auto st = ForEachSealedLocked(
      [&](const std::string& id, const std::string& displayName, const char* name, const std::string& v) {
        auto clear = cipher_.Open(v, SecretContext(id, name));
        if (clear) {
          Wipe(*clear);
        } else {
          out.push_back({id, displayName, std::string("ssh.") + name, clear.error().Text()});
        }
        return Ok();
      });
  if (!st) return Fail(st.error());
  return out;
}

std::string Store::UnreadableSummaryLocked() {
  auto list = UnreadableSecretsLocked();
  // This text is only added to another error, so a failed read gives nothing instead of hiding
  // that error.
  if (!list || list->empty()) return "";
  // Named by profile, a bounded number of them, so the text stays readable.
  constexpr size_t kNamed = 10;
  std::string out = "; to save new secrets, clear the ones no key opens: ";
  size_t profiles = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& u = (*list)[i];
    // A profile's secrets follow each other in the list, so comparing with the previous entry is
    // enough to name the profile once.
    bool sameProfile = i > 0 && (*list)[i - 1].ProfileID == u.ProfileID;
    if (!sameProfile) {
      // Counting goes on past the limit. With 12 profiles, ten are named, the last two only raise
      // `profiles`, and the text ends with 12 - 10 = 2 more profiles.
      if (++profiles > kNamed) continue;
      if (profiles > 1) out += "; ";
      out += Sprintf("%q ", u.DisplayName.empty() ? u.ProfileID : u.DisplayName);
    } else if (profiles > kNamed) {
      continue;
    } else {
      out += ", ";
    }
    out += u.Field;
  }
  if (profiles > kNamed) out += Sprintf("; and %d more profiles", static_cast<int64_t>(profiles - kNamed));
  return out;
}

Result<std::vector<models::UnreadableSecret>> Store::ListUnreadableSecrets() {
  std::lock_guard lock(mu_);
  return UnreadableSecretsLocked();
}

// Returns how many secrets were emptied. The entries share one transaction, and the commit comes
// after the last of them, so an early return does not reach it.
Result<int64_t> Store::ClearUnreadableSecrets(const std::vector<models::UnreadableSecret>& which) {
  std::lock_guard lock(mu_);
  int64_t cleared = 0;
  rows::Tx tx(db_);
  if (auto st = tx.Begin(); !st) return Failf("storage: failed to clear unreadable secrets: %w", st.error());
  for (const auto& u : which) {
    // Unknown names are refused instead of being used as a JSON key, as `which` comes from the
    // caller.
    const char* name = u.Field == "ssh.totpSecret" ? "totpSecret" : u.Field == "ssh.proxyPassword" ? "proxyPassword" : nullptr;
    if (name == nullptr) return Failf("storage: %q is not a sealed field", u.Field);
    auto text = StoredSSHBlockLocked(u.ProfileID);
    if (!text) return Failf("storage: failed to clear unreadable secrets: %w", text.error());
    if (!*text) continue;
    // The block is edited as JSON and not through SSHConfig, so the other members it holds are
    // written back as they were parsed.
    auto block = ParseJSON(**text);
    if (!block || !block->is_object()) continue;
    auto it = block->find(name);
    if (it == block->end() || !it->is_string()) continue;
    // Only what still does not open is cleared: a key that came back since
    // the list was shown keeps the value.
    const std::string old = it->get<std::string>();
    // An entry listed twice is counted once: on the second pass the field is empty text and no
    // longer sealed.
    if (!FieldCipher::IsSealed(old)) continue;
    if (auto clear = cipher_.Open(old, SecretContext(u.ProfileID, name))) {
      Wipe(*clear);
      continue;
    }
    (*block)[name] = "";
    auto stmt = sqlite::Stmt::Prepare(db_, "UPDATE profiles SET ssh_config = ?1 WHERE id = ?2");
    if (!stmt) return Failf("storage: failed to clear unreadable secrets: %w", stmt.error());
    stmt->BindAll(DumpJSONHTMLSafe(*block), u.ProfileID);
    if (auto st = stmt->Run(); !st) return Failf("storage: failed to clear unreadable secrets: %w", st.error());
    ++cleared;
  }
  if (auto st = tx.Commit(); !st) return Failf("storage: failed to clear unreadable secrets: %w", st.error());
  return cleared;
}

void Store::RefreshFieldKeys() {
  std::lock_guard lock(mu_);
  cipher_.Refresh();
}

Status Store::CreateProfile(const models::Profile& profile) { return WriteProfile(profile, true); }

Status Store::UpdateProfile(const models::Profile& profile) { return WriteProfile(profile, false); }

Result<models::Profile> Store::GetProfile(const std::string& id) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, std::string("SELECT ") + kColumns + " FROM profiles WHERE id = ?1");
  if (!stmt) return Failf("storage: failed to get profile: %w", stmt.error());
  stmt->Bind(1, id);
  auto row = stmt->Step();
  if (!row) return Failf("storage: failed to get profile: %w", row.error());
  if (!*row) return Fail(NotFound(id));
  models::Profile p;
  if (auto st = ScanProfile(*stmt, cipher_, json_, p); !st) return Failf("storage: failed to get profile: %w", st.error());
  return p;
}

// The channel state and the profile go in one transaction, so a failure between the two deletes
// does not commit half of the work.
Status Store::DeleteProfile(const std::string& id) {
  std::lock_guard lock(mu_);
  rows::Tx tx(db_);
  if (auto st = tx.Begin(); !st) return Failf("storage: failed to begin profile deletion: %w", st.error());
  {
    auto stmt = sqlite::Stmt::Prepare(db_, "DELETE FROM irc_channel_state WHERE profile_id = ?1");
    if (!stmt) return Failf("storage: failed to delete IRC channel state: %w", stmt.error());
    if (auto st = stmt->Bind(1, id).Run(); !st) return Failf("storage: failed to delete IRC channel state: %w", st.error());
  }
  {
    auto stmt = sqlite::Stmt::Prepare(db_, "DELETE FROM profiles WHERE id = ?1");
    if (!stmt) return Failf("storage: failed to delete profile: %w", stmt.error());
    if (auto st = stmt->Bind(1, id).Run(); !st) return Failf("storage: failed to delete profile: %w", st.error());
  }
  // sqlite3_changes reports on the latest write, so it has to follow the delete from profiles
  // directly. With no such profile the method returns before the commit.
  if (sqlite3_changes(db_) == 0) return Fail(NotFound(id));
  if (auto st = tx.Commit(); !st) return Failf("storage: failed to commit profile deletion: %w", st.error());
  return Ok();
}

// `where` becomes part of the SQL text, so it must be a fixed fragment with its leading space, or
// empty for the full list. Values from outside go through `arg`, bound as ?1.
Result<std::vector<models::Profile>> Store::QueryProfiles(const char* where, const char* failText,
                                                          const std::optional<std::string>& arg) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, std::string("SELECT ") + kColumns + " FROM profiles" + where +
                                             " ORDER BY display_name");
  if (!stmt) return Failf(failText, stmt.error());
  if (arg) stmt->Bind(1, *arg);
  std::vector<models::Profile> out;
  // Profiles are large records: each is filled in place, and the full list,
  // whose size the table knows cheaply, is sized up front.
  if (*where == '\0') {
    // Only a hint for the reserve: a failed count is ignored, and the limit of 2^24 (16,777,216)
    // rows keeps an odd count from asking for a huge block.
    auto count = sqlite::Stmt::Prepare(db_, "SELECT count(*) FROM profiles");
    if (count && count->Step().value_or(false)) {
      if (auto n = count->Int(0); n && *n > 0 && *n < (int64_t{1} << 24)) out.reserve(static_cast<size_t>(*n));
    }
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      // The first step runs the query; a failure later ends the walk.
      if (out.empty()) return Failf(failText, row.error());
      return Fail(row.error());
    }
    if (!*row) break;
    if (auto st = ScanProfile(*stmt, cipher_, json_, out.emplace_back()); !st) {
      return Failf("storage: failed to scan profile row: %w", st.error());
    }
  }
  return out;
}

Result<std::vector<models::Profile>> Store::ListProfiles() {
  return QueryProfiles("", "storage: failed to list profiles: %w", std::nullopt);
}

// The one bound value serves all three uses of ?1. LIKE ignores case for ASCII letters by default.
Result<std::vector<models::Profile>> Store::SearchProfiles(const std::string& query) {
  // % and _ in the query are LIKE's wildcards; the query is still only ever
  // a bound value.
  return QueryProfiles(" WHERE display_name LIKE ?1 OR host LIKE ?1 OR tags LIKE ?1",
                       "storage: failed to search profiles: %w", "%" + query + "%");
}

Result<std::vector<models::Profile>> Store::ListProfilesByProtocol(const std::string& protocol) {
  return QueryProfiles(" WHERE protocol = ?1", "storage: failed to list profiles by protocol: %w", protocol);
}

// Tags are stored as JSON text, so the added quotes make the match cover a whole tag: db finds
// ["db","web"] but not ["dbadmin"].
Result<std::vector<models::Profile>> Store::ListProfilesByTag(const std::string& tag) {
  return QueryProfiles(" WHERE tags LIKE ?1", "storage: failed to list profiles by tag: %w", "%\"" + tag + "\"%");
}

Result<std::vector<models::Profile>> Store::ListProfilesByFolder(const std::string& folder) {
  return QueryProfiles(" WHERE folder = ?1", "storage: failed to list profiles by folder: %w", folder);
}

Result<std::vector<models::Profile>> Store::ListFavourites() {
  return QueryProfiles(" WHERE favourite = 1", "storage: failed to list favourites: %w", std::nullopt);
}

// Touches just these two columns, so no secret has to be opened or sealed again.
Status Store::SetFavourite(const std::string& id, bool favourite) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, "UPDATE profiles SET favourite = ?1, updated_at = ?2 WHERE id = ?3");
  if (!stmt) return Failf("storage: failed to update favourite: %w", stmt.error());
  stmt->BindAll(favourite, rows::FormatTime(Time::Now()), id);
  if (auto st = stmt->Run(); !st) return Failf("storage: failed to update favourite: %w", st.error());
  if (sqlite3_changes(db_) == 0) return Fail(NotFound(id));
  return Ok();
}

Status Store::UpdateLastConnected(const std::string& id) {
  std::lock_guard lock(mu_);
  auto stmt = sqlite::Stmt::Prepare(db_, "UPDATE profiles SET last_connected = ?1, updated_at = ?1 WHERE id = ?2");
  if (!stmt) return Failf("storage: failed to update last_connected: %w", stmt.error());
  stmt->BindAll(rows::FormatTime(Time::Now()), id);
  if (auto st = stmt->Run(); !st) return Failf("storage: failed to update last_connected: %w", st.error());
  if (sqlite3_changes(db_) == 0) return Fail(NotFound(id));
  return Ok();
}

Result<std::string> Store::ExportProfiles(bool includeSecrets) {
  // ListProfiles takes and releases the lock itself; the rest works on the returned list. With
  // `includeSecrets` the opened secrets go out as clear text.
  auto profiles = ListProfiles();
  if (!profiles) return Failf("storage: export failed: %w", profiles.error());
  Json out = Json::array();
  for (auto& p : *profiles) {
    if (!includeSecrets) {
      if (p.SSH) {
        p.SSH->TOTPSecret.clear();
        p.SSH->ProxyPassword.clear();
      }
      p.UnavailableSecrets.clear();  // no secret is exported, so none is missing
    }
    out.push_back(Json(p));
  }
  return DumpJSONHTMLSafe(out, 2);
}

// On an error, Count still tells how many entries were written, and those stay, since no
// transaction spans the import. Each call below takes the lock for itself, so it is not held from
// one entry to the next.
ImportResult Store::ImportProfiles(std::string_view data, const std::string& strategy) {
  ImportResult res;
  if (strategy != "skip" && strategy != "overwrite" && strategy != "duplicate") {
    res.Err = Failf("storage: unknown import strategy %q", strategy);
    return res;
  }
  auto parsed = ParseJSON(data);
  if (!parsed) {
    res.Err = Failf("storage: invalid import data: %w", parsed.error());
    return res;
  }
  if (!parsed->is_array()) {
    res.Err = Failf("storage: invalid import data: %w", Error("expected a JSON array of profiles"));
    return res;
  }
  // Every entry is decoded before anything is written, so bad data writes nothing.
  std::vector<std::optional<models::Profile>> entries;
  entries.reserve(parsed->size());
  for (const auto& item : *parsed) {
    // A null entry passes this stage as an empty slot and stops the import when the loop below
    // reaches it: of A, null, B, only A is written, and the error names entry 1.
    if (item.is_null()) {
      entries.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      res.Err = Failf("storage: invalid import data: %w", Error("a profile entry is not a JSON object"));
      return res;
    }
    auto p = models::FromJSON<models::Profile>(item);
    if (!p) {
      res.Err = Failf("storage: invalid import data: %w", p.error());
      return res;
    }
    entries.emplace_back(std::move(*p));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) {
      res.Err = Failf("storage: import profile entry %d is null", static_cast<int64_t>(i));
      return res;
    }
    models::Profile& p = *entries[i];
    // Asked anew for each entry, so two entries with the same ID also meet: under skip the second
    // is left out, under overwrite it wins, and under duplicate it gets a new ID.
    bool exists = GetProfile(p.ID).has_value();
    Status st;
    if (strategy == "skip") {
      if (exists) continue;
      st = CreateProfile(p);
    } else if (strategy == "overwrite") {
      st = exists ? UpdateProfile(p) : CreateProfile(p);
    } else {
      // An entry that clashes with nothing keeps its ID and times. The secrets of a copy are
      // sealed afterwards, in CreateProfile, and so are bound to the new ID.
      if (exists) {
        p.ID = NewUUID();
        p.CreatedAt = p.UpdatedAt = Time::Now();
      }
      st = CreateProfile(p);
    }
    if (!st) {
      res.Err = st;
      return res;
    }
    ++res.Count;
  }
  return res;
}

}  // namespace tq::storage
