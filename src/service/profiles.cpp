// Profile operations: completed, checked, stamped and audited here; stored by
// the store.
#include "audit/audit.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "secrets/vault.hpp"
#include "service/dispatch.hpp"
#include "service/internal.hpp"
#include "storage/store.hpp"
#include "validation/validation.hpp"

namespace tq::service {

using detail::kErrNoStore;
using detail::Require;
using detail::StampNow;

// Carries out the operations on profiles, snippets, preferences, known hosts and audit entries,
// with the store doing the keeping. Apart from NewProfile and the two preference calls, each
// operation first obtains the store and fails without one. Creating and updating a profile fills
// in defaults and times, validates, stores and only then writes the audit entry, so a failed
// change is not logged. The audit log and the vault are optional, and their steps are skipped when
// absent. Simple lookups and changes go through one macro that forwards to the store's method of
// the same name.
tq::Result<models::Profile> Service::CreateProfile(models::Profile p) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  // An ID sent by the caller is kept.
  if (p.ID.empty()) p.ID = tq::NewUUID();
  // Runs before validation, so the filled-in values are checked too.
  models::NormalizeProfileDefaults(&p);
  p.CreatedAt = p.UpdatedAt = StampNow();
  // Turns absent tags into an empty list, so the stored record and the answer both carry a list.
  if (!p.Tags) p.Tags = std::vector<std::string>{};
  // A new profile has nothing stored that could be kept.
  p.UnavailableSecrets.clear();
  // The test is the reverse of the others: a true value here means that errors were found.
  if (auto errs = validation::ValidateProfile(&p)) return tq::Fail(errs->AsError());
  if (auto s = (*st)->CreateProfile(p); !s) return tq::Failf("failed to create profile: %w", s.error());
  if (auto log = auditLog()) log->LogProfileCreate(p.ID, p.DisplayName);
  return p;
}

// Only UpdatedAt is stamped here; ID and CreatedAt stay as the caller sent them.
tq::Result<models::Profile> Service::UpdateProfile(models::Profile p) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  models::NormalizeProfileDefaults(&p);
  p.UpdatedAt = StampNow();
  if (auto errs = validation::ValidateProfile(&p)) return tq::Fail(errs->AsError());
  if (auto s = (*st)->UpdateProfile(p); !s) return tq::Failf("failed to update profile: %w", s.error());
  if (auto log = auditLog()) log->LogProfileUpdate(p.ID, p.DisplayName);
  // Secrets kept as stored were not in the record: the answer is read back,
  // so it says what is stored now (and opens now) rather than what was sent.
  if (!p.UnavailableSecrets.empty()) {
    // If the read fails, the record as sent is returned instead, because the update itself has
    // already succeeded.
    if (auto back = (*st)->GetProfile(p.ID)) return back;
  }
  return p;
}

// The profile is read before it is deleted, both to report an unknown ID and because the audit
// entry needs its name afterwards.
tq::Status Service::DeleteProfile(const std::string& id) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto p = (*st)->GetProfile(id);
  if (!p) return tq::Failf("profile not found: %w", p.error());
  if (auto s = (*st)->DeleteProfile(id); !s) return tq::Failf("failed to delete profile: %w", s.error());
  // Comes after the store's deletion, so a profile that could not be deleted keeps its secrets.
  // The result is ignored because the profile is already gone.
  if (auto v = vault(); v && v->IsUnlocked()) (void)v->DeleteProfileSecrets(id);
  if (auto log = auditLog()) log->LogProfileDelete(p->ID, p->DisplayName);
  return tq::Ok();
}

// Copies the stored record, then replaces what must not be shared with the source: ID, times and
// last connection. The audit log records it as a creation.
tq::Result<models::Profile> Service::DuplicateProfile(const std::string& id) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto src = (*st)->GetProfile(id);
  if (!src) return tq::Failf("profile not found: %w", src.error());
  models::Profile copy = *src;
  copy.ID = tq::NewUUID();
  // Added each time: copying "web (copy)" gives "web (copy) (copy)".
  copy.DisplayName += " (copy)";
  copy.CreatedAt = copy.UpdatedAt = StampNow();
  copy.LastConnected.reset();
  // What the source could not open is not in the copy at all.
  copy.UnavailableSecrets.clear();
  if (auto s = (*st)->CreateProfile(copy); !s) return tq::Failf("failed to duplicate profile: %w", s.error());
  if (auto log = auditLog()) log->LogProfileCreate(copy.ID, copy.DisplayName);
  return copy;
}

tq::Result<models::Profile> Service::GetProfile(const std::string& id) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto p = (*st)->GetProfile(id);
  if (!p) return tq::Failf("profile not found: %w", p.error());
  return p;
}

// Returns a fresh record without storing it, so it works without a store; CreateProfile is what
// saves it.
models::Profile Service::NewProfile(const std::string& protocol) { return models::NewProfile(protocol); }

// Expands to a whole function body, including the return, so nothing may follow it in a function.
// It serves methods returning a Status as well as those returning a Result, and passes the store's
// error on without a prefix. With no extra arguments it calls NAME().
#define TQ_STORE_LIST(NAME, ...)                                  \
  auto st = Require(store(), kErrNoStore);                        \
  if (!st) return tq::Fail(st.error());                           \
  return (*st)->NAME(__VA_ARGS__);

tq::Result<std::vector<models::Profile>> Service::ListProfiles() { TQ_STORE_LIST(ListProfiles) }
tq::Result<std::vector<models::Profile>> Service::SearchProfiles(const std::string& query) {
  TQ_STORE_LIST(SearchProfiles, query)
}
tq::Result<std::vector<models::Profile>> Service::ListProfilesByProtocol(const std::string& protocol) {
  TQ_STORE_LIST(ListProfilesByProtocol, protocol)
}
tq::Result<std::vector<models::Profile>> Service::ListProfilesByTag(const std::string& tag) {
  TQ_STORE_LIST(ListProfilesByTag, tag)
}
tq::Result<std::vector<models::Profile>> Service::ListProfilesByFolder(const std::string& folder) {
  TQ_STORE_LIST(ListProfilesByFolder, folder)
}
tq::Result<std::vector<models::Profile>> Service::ListFavourites() { TQ_STORE_LIST(ListFavourites) }
// Neither stamps UpdatedAt nor writes an audit entry here, unlike UpdateProfile.
tq::Status Service::SetFavourite(const std::string& id, bool favourite) { TQ_STORE_LIST(SetFavourite, id, favourite) }
tq::Result<std::vector<models::UnreadableSecret>> Service::ListUnreadableSecrets() { TQ_STORE_LIST(ListUnreadableSecrets) }
// Written out instead of using the macro because it adds a prefix to the store's error.
tq::Result<int64_t> Service::ClearUnreadableSecrets(const std::vector<models::UnreadableSecret>& which) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto n = (*st)->ClearUnreadableSecrets(which);
  if (!n) return tq::Failf("failed to clear unreadable secrets: %w", n.error());
  return n;
}

// Snippets, preferences, known hosts and the audit log.

tq::Result<std::vector<models::Snippet>> Service::ListSnippets() { TQ_STORE_LIST(ListSnippets) }

// Fills in a missing ID, the times and the tags as CreateProfile does, but neither validates nor
// audits.
tq::Result<models::Snippet> Service::CreateSnippet(models::Snippet s) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  if (s.ID.empty()) s.ID = tq::NewUUID();
  s.CreatedAt = s.UpdatedAt = StampNow();
  if (!s.Tags) s.Tags = std::vector<std::string>{};
  if (auto r = (*st)->CreateSnippet(s); !r) return tq::Failf("failed to create snippet: %w", r.error());
  return s;
}

// Stamps UpdatedAt only; the remaining fields go to the store as sent.
tq::Result<models::Snippet> Service::UpdateSnippet(models::Snippet s) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  s.UpdatedAt = StampNow();
  if (auto r = (*st)->UpdateSnippet(s); !r) return tq::Failf("failed to update snippet: %w", r.error());
  return s;
}

tq::Status Service::DeleteSnippet(const std::string& id) { TQ_STORE_LIST(DeleteSnippet, id) }

// Cannot report a failure: without a preference manager it answers with the defaults.
models::AppPreferences Service::GetPreferences() {
  if (auto p = prefs()) return p->Get();
  return preferences::DefaultPreferences();
}

// Unlike reading, saving without a manager is an error, since the caller would otherwise believe
// the change was kept.
tq::Status Service::SavePreferences(const models::AppPreferences& p) {
  auto m = prefs();
  if (!m) return tq::Fail("preferences: failed to save: no preference manager");
  return m->Save(p);
}

tq::Result<std::vector<models::KnownHost>> Service::ListKnownHosts() { TQ_STORE_LIST(ListKnownHosts) }
tq::Status Service::DeleteKnownHost(const std::string& id) { TQ_STORE_LIST(DeleteKnownHost, id) }
// The limit goes to the store unchanged; no range is checked here.
tq::Result<std::vector<models::AuditEntry>> Service::ListAuditEntries(int64_t limit) {
  TQ_STORE_LIST(ListAuditEntries, limit)
}

#undef TQ_STORE_LIST

namespace {

// Profile operations, published through ProfileOperations; the other records have their own table
// below.
const Operation kProfiles[] = {
    TQ_SERVICE_OP(CreateProfile),        TQ_SERVICE_OP(UpdateProfile),     TQ_SERVICE_OP(DeleteProfile),
    TQ_SERVICE_OP(DuplicateProfile),     TQ_SERVICE_OP(GetProfile),        TQ_SERVICE_OP(NewProfile),
    TQ_SERVICE_OP(ListProfiles),         TQ_SERVICE_OP(SearchProfiles),    TQ_SERVICE_OP(ListProfilesByProtocol),
    TQ_SERVICE_OP(ListProfilesByTag),    TQ_SERVICE_OP(ListProfilesByFolder), TQ_SERVICE_OP(ListFavourites),
    TQ_SERVICE_OP(SetFavourite),         TQ_SERVICE_OP(ListUnreadableSecrets), TQ_SERVICE_OP(ClearUnreadableSecrets),
};

const Operation kRecords[] = {
    TQ_SERVICE_OP(ListSnippets),   TQ_SERVICE_OP(CreateSnippet),   TQ_SERVICE_OP(UpdateSnippet),
    TQ_SERVICE_OP(DeleteSnippet),  TQ_SERVICE_OP(GetPreferences),  TQ_SERVICE_OP(SavePreferences),
    TQ_SERVICE_OP(ListKnownHosts), TQ_SERVICE_OP(DeleteKnownHost), TQ_SERVICE_OP(ListAuditEntries),
};

}  // namespace

// Both spans refer to static arrays, so callers may keep them.
std::span<const Operation> ProfileOperations() { return kProfiles; }
std::span<const Operation> RecordOperations() { return kRecords; }

}  // namespace tq::service
