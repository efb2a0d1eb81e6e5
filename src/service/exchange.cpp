// Profiles in and out: the plain JSON export and import, the encrypted export
// file through native dialogs, and the import of the SSH client configuration.
#include "audit/audit.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "exportimport/exportimport.hpp"
#include "service/dispatch.hpp"
#include "service/internal.hpp"
#include "sshconfig/sshconfig.hpp"
#include "storage/store.hpp"
#include "validation/validation.hpp"

namespace tq::service {

using detail::kErrNoStore;
using detail::Require;
using detail::StampNow;

namespace {

constexpr size_t kMaxImportBytes = 5242880;  // 5 MiB
const uicontext::FileFilter kQuorlFilter{"Quorl Export (*.quorl)", "*.quorl"};

// The extension as the path's last "." after its last separator gives it.
std::string_view Extension(std::string_view path) {
  // Both separators count, so a dot in a directory name isn't taken for an extension: in
  // "a.d/file" the dot is at 1 and the separator at 3, which gives an empty result.
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return path.substr(dot);
}

}  // namespace

// Appends rather than replaces, and compares case exactly: with ".quorl", "a.json" becomes
// "a.json.quorl" and "a.QUORL" becomes "a.QUORL.quorl".
std::string WithExtension(std::string path, std::string_view ext) {
  if (Extension(path) != ext) path += ext;
  return path;
}

tq::Result<std::string> Service::ExportProfiles(bool includeSecrets) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  auto list = (*st)->ListProfiles();
  if (!list) return tq::Failf("failed to list profiles for export: %w", list.error());
  // The fields are cleared in the listed profiles only; nothing is written back to the store.
  // Profiles without an SSH part skip the first step.
  if (!includeSecrets) {
    for (auto& p : *list) {
      if (p.SSH) {
        p.SSH->TOTPSecret.clear();
        p.SSH->ProxyPassword.clear();
      }
      p.UnavailableSecrets.clear();  // no secret is exported, so none is missing
    }
  }
  std::string text;
  // Building or dumping the JSON can throw, and the caller expects a Result, so the exception is
  // turned into an error here.
  try {
    text = tq::DumpJSONHTMLSafe(tq::Json(*list), 2);
  } catch (const std::exception& e) {
    return tq::Failf("failed to serialise profiles: %s", e.what());
  }
  // Reached only once the text exists, so a failed export isn't logged as done. Without an audit
  // log the export still succeeds.
  if (auto log = auditLog()) log->LogExport(static_cast<int64_t>(list->size()), includeSecrets);
  return text;
}

// Shared last step of the plain and encrypted imports. It works in two passes: the first
// normalises and validates the entries and can refuse the whole batch, the second writes. The
// result counts stored profiles, so it can be lower than the number of entries.
tq::Result<int64_t> Service::importEntries(std::vector<std::optional<models::Profile>> entries,
                                           const std::string& strategy) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  if (strategy != "skip" && strategy != "overwrite" && strategy != "duplicate") {
    return tq::Failf("unknown import strategy %q (expected skip, overwrite, or duplicate)", strategy);
  }
  // This pass finishes before the first write, so one bad entry leaves the store untouched.
  // Defaults are filled in before validation, which therefore judges the completed profile.
  // Indexes in the errors start at 0.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i]) return tq::Failf("profile import entry %d is null", i);
    models::NormalizeProfileDefaults(&*entries[i]);
    if (auto errs = validation::ValidateProfile(&*entries[i])) {
      return tq::Failf("profile import entry %d is invalid: %w", i, errs->AsError());
    }
  }
  int64_t count = 0;
  // A failed write doesn't stop the loop or undo earlier ones; that entry just isn't counted.
  // Entries are handled in order against the live store: if two share a new ID and the writes
  // succeed, "skip" stores the first and counts 1, while "overwrite" ends with the second and
  // counts 2.
  for (auto& entry : entries) {
    models::Profile& p = *entry;
    bool stored = false;
    if (strategy == "skip") {
      if (!(*st)->GetProfile(p.ID)) stored = (*st)->CreateProfile(p).has_value();
    } else if (strategy == "overwrite") {
      // Stamped whether the profile is then updated or created, so the imported file's own update
      // time is not kept.
      p.UpdatedAt = StampNow();
      if ((*st)->GetProfile(p.ID)) {
        stored = (*st)->UpdateProfile(p).has_value();
      } else {
        stored = (*st)->CreateProfile(p).has_value();
      }
    } else {
      // A fresh ID keeps the entry from colliding with the profile it was copied from; both times
      // restart at the same instant.
      p.ID = tq::NewUUID();
      p.CreatedAt = p.UpdatedAt = StampNow();
      stored = (*st)->CreateProfile(p).has_value();
    }
    if (stored) ++count;
  }
  if (auto log = auditLog()) log->LogImport(count);
  return count;
}

tq::Result<int64_t> Service::ImportProfiles(const std::string& data, const std::string& strategy) {
  // Checked before parsing, so oversized text never reaches the parser. Exactly 5242880 bytes is
  // still accepted.
  if (data.size() > kMaxImportBytes) return tq::Failf("import data is too large (max %d bytes)", kMaxImportBytes);
  std::vector<std::optional<models::Profile>> entries;
  auto parsed = tq::ParseJSON(data);
  if (!parsed) return tq::Fail(parsed.error());
  try {
    const tq::Json& doc = *parsed;
    // A document that is just null counts as an empty list: importEntries still checks the
    // strategy, then returns 0.
    if (!doc.is_null()) {
      if (!doc.is_array()) return tq::Failf("invalid JSON: expected an array of profiles, not %s", doc.type_name());
      entries.reserve(doc.size());
      for (const auto& item : doc) {
        if (item.is_null()) {
          // A null item keeps its place as an empty optional, so importEntries can refuse it by
          // its index in the array.
          entries.emplace_back();
          continue;
        }
        if (!item.is_object()) return tq::Failf("invalid JSON: expected a profile object, not %s", item.type_name());
        auto p = models::FromJSON<models::Profile>(item);
        if (!p) return tq::Failf("invalid JSON: %w", p.error());
        entries.emplace_back(std::move(*p));
      }
    }
  } catch (const std::exception& e) {
    return tq::Failf("invalid JSON: %s", e.what());
  }
  return importEntries(std::move(entries), strategy);
}

tq::Result<std::string> Service::ExportProfilesEncrypted(const std::vector<std::string>& ids,
                                                         const std::string& password) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  std::vector<models::Profile> profiles;
  // No IDs means the whole store. With IDs given, those that can't be fetched are left out
  // silently, and the export fails only if no profile remains.
  if (ids.empty()) {
    auto list = (*st)->ListProfiles();
    if (!list) return tq::Failf("failed to list profiles: %w", list.error());
    profiles = std::move(*list);
  } else {
    for (const auto& id : ids) {
      if (auto p = (*st)->GetProfile(id)) profiles.push_back(std::move(*p));
    }
  }
  if (profiles.empty()) return tq::Fail("no profiles to export");
  uicontext::SaveDialogOptions opts;
  opts.title = "Export Encrypted Profiles";
  opts.defaultFilename = "quorl-profiles.quorl";
  opts.filters.push_back(kQuorlFilter);
  auto chosen = ctx->SaveFileDialog(opts);
  if (!chosen) return tq::Failf("save dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("export cancelled");
  // The returned path is the one written, which may differ from the dialog's choice by the added
  // extension.
  std::string path = WithExtension(*chosen, ".quorl");
  if (auto s = exportimport::EncryptAndExport(profiles, password, path); !s) return tq::Fail(s.error());
  if (auto log = auditLog()) log->LogExport(static_cast<int64_t>(profiles.size()), false);
  return path;
}

tq::Result<int64_t> Service::ImportProfilesEncrypted(const std::string& password, const std::string& strategy) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::OpenDialogOptions opts;
  opts.title = "Import Encrypted Profiles";
  opts.filters.push_back(kQuorlFilter);
  auto chosen = ctx->OpenFileDialog(opts);
  if (!chosen) return tq::Failf("open dialog failed: %w", chosen.error());
  if (chosen->empty()) return tq::Fail("import cancelled");
  auto profiles = exportimport::DecryptAndImport(*chosen, password);
  if (!profiles) return tq::Fail(profiles.error());
  std::vector<std::optional<models::Profile>> entries;
  entries.reserve(profiles->size());
  // These optionals are always filled, so the null check in importEntries can't fire for this
  // import.
  for (auto& p : *profiles) entries.emplace_back(std::move(p));
  return importEntries(std::move(entries), strategy);
}

// An empty path selects the default configuration file. Profiles go straight to CreateProfile,
// without the strategies of importEntries.
tq::Result<int64_t> Service::ImportSSHConfig(const std::string& path, const std::string& folder) {
  auto st = Require(store(), kErrNoStore);
  if (!st) return tq::Fail(st.error());
  const std::string file = path.empty() ? sshconfig::DefaultConfigPath() : path;
  auto blocks = sshconfig::ParseFile(file);
  if (!blocks) return tq::Fail(blocks.error());
  int64_t count = 0;
  for (auto& p : sshconfig::ToProfiles(*blocks, folder)) {
    // A profile the store refuses is passed over and not counted, and the rest are still tried.
    if ((*st)->CreateProfile(p)) ++count;
  }
  if (auto log = auditLog()) log->LogImport(count);
  return count;
}

namespace {

// Only the members listed here become operations for the page; importEntries is left out and is
// reached through the two profile imports.
const Operation kExchange[] = {
    TQ_SERVICE_OP(ExportProfiles),          TQ_SERVICE_OP(ImportProfiles), TQ_SERVICE_OP(ExportProfilesEncrypted),
    TQ_SERVICE_OP(ImportProfilesEncrypted), TQ_SERVICE_OP(ImportSSHConfig),
};

}  // namespace

std::span<const Operation> ExchangeOperations() { return kExchange; }

}  // namespace tq::service
