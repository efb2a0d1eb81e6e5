// Profiles, snippets, preferences, known hosts, the audit log, the vault and
// import/export, all through the dispatcher over a real data folder.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "core/random.hpp"
#include "secrets/vault.hpp"
#include "service/harness.hpp"

namespace tq::servicetest {
namespace {

// Adds an audit lookup to the shared facade fixture. LastAudit returns the details of the first
// entry with the given action among at most 100 entries, or an empty string when there is none.
// Use it only where a single entry of that action is expected, or where their order does not
// matter.
class ProfileOps : public Facade {
 protected:
  // Details of the newest audit entry of an action (entries of one second
  // have no order among themselves).
  std::string LastAudit(const std::string& action) {
    for (const auto& e : Must("ListAuditEntries", {100})) {
      if (e["action"] == action) return e["details"];
    }
    return "";
  }
};

TEST_F(ProfileOps, CreateCompletesStampsAndAudits) {
  tq::Json in = SSHProfile("Web");
  // A null tag list has to come back as an empty array, so that readers of a profile can loop over
  // it without a null check. The secret mode "prompt" below is likewise rewritten, to
  // "ask-every-time".
  in["tags"] = nullptr;
  in["ssh"] = {{"secretMode", "prompt"}, {"authMethods", {"password"}}};
  tq::Json p = Must("CreateProfile", {in});
  ASSERT_TRUE(p.is_object());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(tq::IsUUID(p["id"].get<std::string>()));
  EXPECT_EQ(p["createdAt"], p["updatedAt"]);
  EXPECT_EQ(p["tags"], tq::Json::array());
  EXPECT_EQ(p["ssh"]["secretMode"], "ask-every-time");

  tq::Json got = Must("GetProfile", {p["id"]});
  // The profile returned by the create call is the completed one, equal to what is stored, so a
  // caller need not read it back.
  EXPECT_EQ(got, p);
  tq::Json audit = Must("ListAuditEntries", {10});
  // Exactly one entry: the create is recorded and the GetProfile call before this line is not.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["action"], "profile.create");
  EXPECT_EQ(audit[0]["details"], "Created profile \"Web\"");
}

TEST_F(ProfileOps, ValidationFailuresListEveryProblemUnwrapped) {
  // Several fields are wrong at once: the name and the host are empty, and port 70000 is above the
  // highest port, 65535.
  tq::Json bad = {{"displayName", ""}, {"protocol", "ssh"}, {"host", ""}, {"port", 70000}};
  std::string err = MustFail("CreateProfile", {bad});
  // The text starts directly with the validation prefix, with no "failed to ..." in front. The ";
  // " separates problems, so finding one proves that at least two were reported and checking did
  // not stop at the first.
  EXPECT_EQ(err.rfind("validation failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("; "), std::string::npos) << err;
  EXPECT_EQ(Must("ListProfiles").size(), 0u);
}

TEST_F(ProfileOps, UpdateDeleteDuplicateAndNotFoundTexts) {
  tq::Json p = Must("CreateProfile", {SSHProfile("Web")});
  p["notes"] = "edited";
  tq::Json u = Must("UpdateProfile", {p});
  EXPECT_EQ(u["notes"], "edited");
  // The creation time must survive an update; only the edited fields and the update stamp may
  // differ.
  EXPECT_EQ(u["createdAt"], p["createdAt"]);

  tq::Json copy = Must("DuplicateProfile", {p["id"]});
  EXPECT_EQ(copy["displayName"], "Web (copy)");
  EXPECT_NE(copy["id"], p["id"]);
  // The copy has never been connected, so the field may be absent or null. Both forms pass.
  EXPECT_FALSE(copy.contains("lastConnected") && !copy["lastConnected"].is_null());
  EXPECT_EQ(Must("ListProfiles").size(), 2u);

  tq::Json ghost = SSHProfile("Ghost");
  // A well-formed ID on a valid profile gets past the field checks, so the failure has to come
  // from the missing row. The expected text shows both layers: the operation's prefix and the
  // storage message.
  ghost["id"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(MustFail("UpdateProfile", {ghost}),
            "failed to update profile: storage: profile \"00000000-0000-4000-8000-000000000000\" not found");
  EXPECT_EQ(MustFail("GetProfile", {"nope"}), "profile not found: storage: profile \"nope\" not found");
  EXPECT_EQ(MustFail("DeleteProfile", {"nope"}), "profile not found: storage: profile \"nope\" not found");
  EXPECT_EQ(MustFail("DuplicateProfile", {"nope"}), "profile not found: storage: profile \"nope\" not found");

  Must("DeleteProfile", {p["id"]});
  // Two profiles were stored, the original and its copy. Deleting the original leaves the copy,
  // which is independent of it.
  EXPECT_EQ(Must("ListProfiles").size(), 1u);
}

TEST_F(ProfileOps, ListsSearchesAndFavourites) {
  tq::Json a = SSHProfile("Alpha", "alpha.example");
  a["tags"] = {"prod", "db"};
  a["folder"] = "Work";
  tq::Json b = SSHProfile("Beta", "beta.example");
  b["protocol"] = "telnet";
  b["port"] = 23;
  a = Must("CreateProfile", {a});
  b = Must("CreateProfile", {b});
  EXPECT_EQ(Must("SearchProfiles", {"alpha"}).size(), 1u);
  EXPECT_EQ(Must("ListProfilesByTag", {"prod"}).size(), 1u);
  // Tags are compared whole: "pro" does not match the tag "prod", although it is the start of it.
  EXPECT_EQ(Must("ListProfilesByTag", {"pro"}).size(), 0u);
  EXPECT_EQ(Must("ListProfilesByFolder", {"Work"}).size(), 1u);
  EXPECT_EQ(Must("ListProfilesByProtocol", {"telnet"})[0]["displayName"], "Beta");
  EXPECT_EQ(Must("ListFavourites"), tq::Json::array());
  Must("SetFavourite", {b["id"], true});
  EXPECT_EQ(Must("ListFavourites")[0]["id"], b["id"]);
  // Here the storage message comes without a prefix, unlike in the get, delete and duplicate
  // calls, which put "profile not found: " before it. The page sees these texts, so the difference
  // is part of the behaviour held here.
  EXPECT_EQ(MustFail("SetFavourite", {"nope", true}), "storage: profile \"nope\" not found");
  tq::Json fresh = Must("NewProfile", {"vnc"});
  EXPECT_EQ(fresh["protocol"], "vnc");
  EXPECT_TRUE(tq::IsUUID(fresh["id"].get<std::string>()));
  EXPECT_EQ(Must("ListProfiles").size(), 2u);  // NewProfile stores nothing
}

TEST_F(ProfileOps, SnippetsPreferencesKnownHosts) {
  // The outermost braces are the argument list and the next ones the snippet object, made of key
  // and value pairs.
  tq::Json s = Must("CreateSnippet", {{{"name", "uptime"}, {"command", "uptime"}}});
  EXPECT_TRUE(tq::IsUUID(s["id"].get<std::string>()));
  EXPECT_EQ(s["tags"], tq::Json::array());
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  s["command"] = "uptime -p";
  Must("UpdateSnippet", {s});
  EXPECT_EQ(Must("ListSnippets")[0]["command"], "uptime -p");
  Must("UpdateSnippet", {{{"id", "not-stored"}, {"name", "x"}}});  // no row, no error
  Must("DeleteSnippet", {s["id"]});
  // Deleting an unknown snippet is silent, as is updating one. An unknown known host is an error,
  // as the last check of this test shows.
  Must("DeleteSnippet", {"not-stored"});
  EXPECT_EQ(Must("ListSnippets"), tq::Json::array());

  tq::Json prefs = Must("GetPreferences");
  EXPECT_EQ(prefs["theme"], "dark");
  EXPECT_EQ(prefs["sidebarWidth"], 280);
  // Zero must not be taken for "not set": if it were, reading the preferences back would give the
  // default of 280 again.
  prefs["sidebarWidth"] = 0;
  prefs["terminalTheme"] = "ocean";
  Must("SavePreferences", {prefs});
  EXPECT_EQ(Must("GetPreferences")["sidebarWidth"], 0);  // stored as given

  EXPECT_EQ(Must("ListKnownHosts"), tq::Json::array());
  EXPECT_EQ(MustFail("DeleteKnownHost", {"nope"}), "storage: known host \"nope\" not found");
}

TEST_F(ProfileOps, VaultWithoutKeychainDecidesWhereSecretsGo) {
  // No session bus here: the keychain store is unavailable.
  tq::Json p = Must("CreateProfile", {SSHProfile("Web")});
  std::string id = p["id"];
  EXPECT_EQ(Must("IsSecretStoreInitialised"), false);
  // A store that was never initialised gives the same message as a locked one. The profile exists,
  // so the store is the only thing in the way.
  EXPECT_EQ(MustFail("SetProfileSecret", {id, "password", "pw"}), "secret store is locked; unlock it first");
  Must("InitialiseSecretStore", {"master-password"});
  EXPECT_EQ(Must("IsSecretStoreUnlocked"), true);
  // A second initialisation is refused even while the vault is unlocked. Accepting it would
  // replace the master password under which the existing secrets are sealed.
  EXPECT_EQ(MustFail("InitialiseSecretStore", {"again"}), "secrets: vault already initialised");
  Must("SetProfileSecret", {id, "password", "pw"});
  Must("SetTOTPSecret", {id, "JBFHX9CSUMMI2IFV"});
  EXPECT_EQ(Must("HasTOTPSecret", {id}), true);
  std::string code = Must("GetTOTPCode", {id});
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit));

  // Storing does not check the format. The bad text is accepted here and only shows up when a code
  // is asked for, which is why the next line expects the failure from GetTOTPCode.
  Must("SetTOTPSecret", {id, "not base32 !"});
  EXPECT_EQ(MustFail("GetTOTPCode", {id}).rfind("failed to generate TOTP code: ", 0), 0u);
  Must("DeleteTOTPSecret", {id});
  EXPECT_EQ(Must("HasTOTPSecret", {id}), false);
  EXPECT_EQ(MustFail("GetTOTPCode", {id}), "no TOTP secret configured for this profile");

  // Locked: deleting the profile leaves its vault secrets; unlocked it removes them.
  tq::Json q = Must("CreateProfile", {SSHProfile("Db")});
  // The ID is kept in a variable of its own because the vault is searched with it after the
  // profile is gone.
  std::string qid = q["id"];
  Must("SetProfileSecret", {qid, "password", "db-pw"});
  Must("LockSecretStore");
  EXPECT_EQ(Must("IsSecretStoreUnlocked"), false);
  EXPECT_EQ(MustFail("UnlockSecretStore", {"wrong"}), "secrets: incorrect master password or corrupt vault");
  // The profile can be deleted while the store is locked, and its secret then stays behind. The
  // checks after the unlock find it under "profile:<id>:password" by asking the vault directly.
  Must("DeleteProfile", {qid});
  Must("UnlockSecretStore", {"master-password"});
  auto vault = app_->SecretStore();
  EXPECT_TRUE(vault->GetSecret("profile:" + qid + ":password"));
  Must("DeleteProfile", {id});
  EXPECT_FALSE(vault->GetSecret("profile:" + id + ":password"));
  // The secrets can still be removed by ID after their profile has been deleted, which is the way
  // to clear what a delete under lock left behind.
  Must("DeleteProfileSecrets", {qid});
  EXPECT_FALSE(vault->GetSecret("profile:" + qid + ":password"));
}

// A mistyped master password on a vault with no secrets yet fails, so the
// next secret is never sealed under the typo.
TEST_F(ProfileOps, AMistypedUnlockOfAnEmptyVaultFails) {
  tq::Json p = Must("CreateProfile", {SSHProfile("Web")});
  std::string id = p["id"];
  Must("InitialiseSecretStore", {"master-password"});
  Must("LockSecretStore");
  EXPECT_EQ(MustFail("UnlockSecretStore", {"master-pasword"}), "secrets: incorrect master password or corrupt vault");
  // A failed unlock must leave the store locked. The secret is then refused, and only after the
  // right password is it accepted, so the failed try has not changed the vault.
  EXPECT_EQ(Must("IsSecretStoreUnlocked"), false);
  EXPECT_EQ(MustFail("SetProfileSecret", {id, "password", "pw"}), "secret store is locked; unlock it first");
  Must("UnlockSecretStore", {"master-password"});
  Must("SetProfileSecret", {id, "password", "pw"});
}

TEST_F(ProfileOps, PlainExportStripsSecretsOnlyInTheCopy) {
  tq::Json in = SSHProfile("Web");
  in["ssh"] = {{"authMethods", {"password"}}, {"proxyPassword", "proxy-pw"}, {"totpSecret", "JBFHX9CSUMMI2IFV"}};
  tq::Json p = Must("CreateProfile", {in});
  tq::Json text = Must("ExportProfiles", {false});
  ASSERT_TRUE(text.is_string());
  // The export is a string that contains JSON, not a JSON array, so it has to be parsed a second
  // time before its entries can be read.
  tq::Json exported = tq::Json::parse(text.get<std::string>());
  // Secret fields are emptied, not removed, so the exported profile keeps its shape.
  EXPECT_EQ(exported[0]["ssh"]["proxyPassword"], "");
  EXPECT_EQ(exported[0]["ssh"]["totpSecret"], "");
  EXPECT_NE(text.get<std::string>().find("\n  "), std::string::npos);  // two-space indent
  // The stored profile still has its password, so the stripping worked on a copy. Done in place,
  // it would have wiped the user's own data.
  EXPECT_EQ(Must("GetProfile", {p["id"]})["ssh"]["proxyPassword"], "proxy-pw");
  tq::Json with = tq::Json::parse(Must("ExportProfiles", {true}).get<std::string>());
  EXPECT_EQ(with[0]["ssh"]["proxyPassword"], "proxy-pw");
  // Both exports can fall into the same second, where audit entries have no fixed order. A
  // multiset compares them without regard to order and still notices a missing or doubled entry.
  std::multiset<std::string> exports;
  for (const auto& e : Must("ListAuditEntries", {100})) {
    if (e["action"] == "export") exports.insert(e["details"].get<std::string>());
  }
  EXPECT_EQ(exports, (std::multiset<std::string>{"Exported 1 profile(s) with secrets",
                                                 "Exported 1 profile(s) without secrets"}));
}

TEST_F(ProfileOps, PlainImportStrategiesAndChecks) {
  tq::Json p = Must("CreateProfile", {SSHProfile("Web")});
  // The text holds the stored profile with its own ID, so each import of it meets an existing row
  // and the strategy decides what happens.
  std::string one = tq::Json::array({p}).dump();

  EXPECT_EQ(Must("ImportProfiles", {"[]", "skip"}), 0);
  // An import that stores nothing is still recorded, with a count of 0.
  EXPECT_EQ(LastAudit("import"), "Imported 0 profile(s)");
  // The strategy name is case-sensitive, and it is checked even when the list is empty and no
  // entry would need it.
  EXPECT_EQ(MustFail("ImportProfiles", {"[]", "Skip"}),
            "unknown import strategy \"Skip\" (expected skip, overwrite, or duplicate)");
  EXPECT_EQ(MustFail("ImportProfiles", {"[null]", "skip"}), "profile import entry 0 is null");
  EXPECT_EQ(MustFail("ImportProfiles", {"{", "skip"}).rfind("invalid JSON: ", 0), 0u);
  // Entry 0 is valid and entry 1 is not, counted from 0. All entries are checked before the first
  // is stored, so the valid one must not be left behind: the list still has one profile.
  tq::Json invalid = tq::Json::array({SSHProfile("ok"), {{"displayName", "bad"}, {"protocol", "ssh"}, {"port", 99999}}});
  EXPECT_EQ(MustFail("ImportProfiles", {invalid.dump(), "duplicate"}).rfind("profile import entry 1 is invalid: validation failed: ", 0),
            0u);
  EXPECT_EQ(Must("ListProfiles").size(), 1u);  // nothing stored

  // The result counts the profiles written, not those read: 0 when the only entry is skipped, and
  // 1 for the overwrite and the duplicate further down.
  EXPECT_EQ(Must("ImportProfiles", {one, "skip"}), 0);
  tq::Json changed = p;
  changed["notes"] = "from import";
  EXPECT_EQ(Must("ImportProfiles", {tq::Json::array({changed}).dump(), "overwrite"}), 1);
  tq::Json now = Must("GetProfile", {p["id"]});
  EXPECT_EQ(now["notes"], "from import");
  EXPECT_EQ(now["createdAt"], p["createdAt"]);
  EXPECT_EQ(Must("ImportProfiles", {one, "duplicate"}), 1);
  EXPECT_EQ(Must("ListProfiles").size(), 2u);

  // 5 MiB exactly is decoded (and refused as JSON); one byte more is refused first.
  std::string big(5242880, ' ');
  // With the brackets at both ends and blanks between, the text is an empty array of exactly 5 *
  // 1024 * 1024 = 5242880 bytes, so the import returns 0.
  big[0] = '[';
  big[big.size() - 1] = ']';
  EXPECT_EQ(Must("ImportProfiles", {big, "skip"}), 0);
  // A trailing blank keeps the JSON valid, so the refusal at 5242881 bytes can only come from the
  // size check.
  big.push_back(' ');
  EXPECT_EQ(MustFail("ImportProfiles", {big, "skip"}), "import data is too large (max 5242880 bytes)");
}

TEST_F(ProfileOps, EncryptedExportAndImportThroughDialogs) {
  tq::Json in = SSHProfile("Web");
  in["ssh"] = {{"authMethods", {"password"}}, {"proxyPassword", "proxy-pw"}};
  tq::Json p = Must("CreateProfile", {in});

  // The selection is resolved before the user is asked for a file: with no matching profile, no
  // dialog may open, as the empty dialog list confirms.
  EXPECT_EQ(MustFail("ExportProfilesEncrypted", {{"unknown-id"}, "pw"}), "no profiles to export");
  EXPECT_TRUE(ctx_->SaveDialogs().empty());

  // An empty answer stands for a dialog the user closed. The empty ID list gets as far as the
  // dialog, so it is not treated like a selection that matched nothing.
  ctx_->AnswerDialog("");
  EXPECT_EQ(MustFail("ExportProfilesEncrypted", {tq::Json::array(), "pw"}), "export cancelled");
  ctx_->FailDialog("no display");
  EXPECT_EQ(MustFail("ExportProfilesEncrypted", {tq::Json::array(), "pw"}), "save dialog failed: no display");
  ctx_->AnswerDialog(dir_ / "out.QUORL");
  tq::Json saved = Must("ExportProfilesEncrypted", {{p["id"]}, "export-pw"});
  // The extension check is case-sensitive: out.QUORL does not count as having the extension, so
  // .quorl is added. The path returned is the file really written, and the imports below use it.
  EXPECT_EQ(saved, dir_ / "out.QUORL.quorl");
  auto dlg = ctx_->SaveDialogs().back();
  EXPECT_EQ(dlg.title, "Export Encrypted Profiles");
  EXPECT_EQ(dlg.defaultFilename, "quorl-profiles.quorl");
  ASSERT_EQ(dlg.filters.size(), 1u);
  EXPECT_EQ(dlg.filters[0].pattern, "*.quorl");
  struct stat st {};
  ASSERT_EQ(::stat(saved.get<std::string>().c_str(), &st), 0);
  // The file carries secrets, even though encrypted, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ctx_->AnswerDialog(dir_ / "empty-pw.quorl");
  EXPECT_EQ(MustFail("ExportProfilesEncrypted", {tq::Json::array(), ""}), "exportimport: password cannot be empty");

  // The strategy is checked only after the dialog and the decryption.
  ctx_->AnswerDialog(saved);
  EXPECT_EQ(MustFail("ImportProfilesEncrypted", {"export-pw", "bogus"}),
            "unknown import strategy \"bogus\" (expected skip, overwrite, or duplicate)");
  ctx_->AnswerDialog(saved);
  // A wrong password and a damaged file share one message. The three escaped bytes are the UTF-8
  // form of a long dash.
  EXPECT_EQ(MustFail("ImportProfilesEncrypted", {"wrong", "skip"}),
            "exportimport: decryption failed \xE2\x80\x94 wrong password or corrupt file");
  ctx_->AnswerDialog("");
  EXPECT_EQ(MustFail("ImportProfilesEncrypted", {"export-pw", "skip"}), "import cancelled");
  ctx_->AnswerDialog(saved);
  EXPECT_EQ(Must("ImportProfilesEncrypted", {"export-pw", "duplicate"}), 1);
  auto all = Must("ListProfiles");
  ASSERT_EQ(all.size(), 2u);
  // Both the original and the imported copy have the proxy password, so the encrypted export keeps
  // secrets without being asked.
  for (const auto& q : all) EXPECT_EQ(q["ssh"]["proxyPassword"], "proxy-pw");
  EXPECT_EQ(ctx_->OpenDialogs().back().title, "Import Encrypted Profiles");
}

TEST_F(ProfileOps, SSHConfigImportAddsEveryAliasEachTime) {
  std::string cfg = dir_ / "ssh_config";
  // The first host sets an address, user and port, the second only a user. Both count as aliases,
  // so one import returns 2.
  std::ofstream(cfg) << "Host web\n  HostName web.example\n  User deploy\n  Port 2222\n\nHost db\n  User root\n";
  EXPECT_EQ(Must("ImportSSHConfig", {cfg, "Imported"}), 2);
  EXPECT_EQ(Must("ImportSSHConfig", {cfg, "Imported"}), 2);
  auto list = Must("ListProfilesByFolder", {"Imported"});
  // Two imports of two aliases make four profiles. Nothing is matched against earlier imports, so
  // repeating an import adds the same hosts again.
  ASSERT_EQ(list.size(), 4u);
  for (const auto& p : list) EXPECT_EQ(p["tags"], tq::Json::array({"ssh-config-import"}));
  EXPECT_EQ(Must("SearchProfiles", {"web.example"})[0]["port"], 2222);
  EXPECT_EQ(MustFail("ImportSSHConfig", {dir_ / "missing", ""}).rfind("sshconfig: failed to open ", 0), 0u);
  // The default path is ~/.ssh/config.
  EXPECT_EQ(MustFail("ImportSSHConfig", {"", ""}).rfind("sshconfig: failed to open " + home_ + "/.ssh/config", 0), 0u);
}

}  // namespace
}  // namespace tq::servicetest
