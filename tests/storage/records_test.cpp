/*
 * Checks how the store keeps known hosts, audit entries, preferences, IRC rooms and snippets,
 * using a SQLite file in a temporary directory. Tests write and read through the store, and
 * several then open a second, raw connection to the same file to check the column text or to plant
 * rows and faults that the store's own calls would not produce. Error texts are compared in full
 * or by prefix, so rewording a message in the store fails tests here. Within a test the steps
 * build on each other: later counts depend on rows left by earlier saves.
 */
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "fixtures.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::storage {
namespace {

using fixtures::At;
using testsupport::RawDB;
using testsupport::TempDir;

// GoogleTest builds a new fixture object for each test, so no rows carry over. Members are
// destroyed in reverse order, which drops store_ before dir_, the directory its database lies in.
class RecordStore : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why the tests use store_
  // without a null check.
  void SetUp() override {
    path_ = dir_.File("quorl.db");
    auto s = NewStore(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
};

// Leaves ID empty so that saving has to supply one. The public key is derived from the
// fingerprint: "SHA256:two" gives "AAAASHA256:two", which lets a test see that both changed
// together.
models::KnownHost Host(const std::string& host, int64_t port, const std::string& type, const std::string& fp) {
  models::KnownHost h;
  h.Host = host;
  h.Port = port;
  h.KeyType = type;
  h.Fingerprint = fp;
  h.PublicKey = "AAAA" + fp;
  h.FirstSeen = At("2025-01-01T00:00:00Z");
  // The offset is deliberate: this instant is 2025-01-01T23:00:00Z, so comparing whole records
  // after a read also covers a time not given in UTC.
  h.LastSeen = At("2025-01-02T00:00:00+01:00");
  h.Trusted = true;
  return h;
}

TEST_F(RecordStore, KnownHostsSaveGetUpsertListDelete) {
  // Finding nothing is a successful result holding an empty optional; callers must test both
  // layers before using the record.
  auto none = store_->GetKnownHost("nowhere", 22);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto h = Host("srv", 22, "ssh-ed25519", "SHA256:one");
  ASSERT_TRUE(store_->SaveKnownHost(h));
  EXPECT_TRUE(IsUUID(h.ID));  // filled into the caller's record
  auto got = store_->GetKnownHost("srv", 22);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, h);
  EXPECT_FALSE(*store_->GetKnownHost("srv", 2222));

  // Same host, port and key type: only fingerprint, key, last seen and trust change.
  auto newer = Host("srv", 22, "ssh-ed25519", "SHA256:two");
  newer.FirstSeen = At("2026-01-01T00:00:00Z");
  newer.LastSeen = At("2026-02-02T00:00:00Z");
  newer.Trusted = false;
  ASSERT_TRUE(store_->SaveKnownHost(newer));
  // After an update of an existing row the caller's record does not carry the stored ID. Code that
  // needs the ID, for a delete say, has to read the row back.
  EXPECT_NE(newer.ID, h.ID);
  got = store_->GetKnownHost("srv", 22);
  EXPECT_EQ((*got)->ID, h.ID);
  EXPECT_EQ((*got)->FirstSeen, h.FirstSeen);
  EXPECT_EQ((*got)->Fingerprint, "SHA256:two");
  EXPECT_EQ((*got)->PublicKey, "AAAASHA256:two");
  EXPECT_EQ((*got)->LastSeen, newer.LastSeen);
  EXPECT_FALSE((*got)->Trusted);

  // A const record can be saved too (the verifier's own copy).
  const models::KnownHost rsa = Host("srv", 22, "ssh-rsa", "SHA256:rsa");
  ASSERT_TRUE(store_->SaveKnownHost(rsa));
  ASSERT_TRUE(store_->SaveKnownHost(Host("alpha", 2222, "ssh-ed25519", "a2")));
  ASSERT_TRUE(store_->SaveKnownHost(Host("alpha", 22, "ssh-ed25519", "a1")));
  ASSERT_TRUE(store_->SaveKnownHost(Host("Zulu", 22, "ssh-ed25519", "z")));
  auto list = store_->ListKnownHosts();
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& k : *list) order.push_back(k.Host + ":" + std::to_string(k.Port));
  // Five rows from six saves: srv twice (one per key type, the ed25519 one updated in place),
  // alpha twice and Zulu once.
  ASSERT_EQ(order.size(), 5u);
  // Host order is case-sensitive, with "Z" before "a", and ports order rows of the same host.
  // alpha:2222 was saved before alpha:22, so insertion order would fail here.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"Zulu:22", "alpha:22", "alpha:2222"}));
  EXPECT_EQ(order[3], "srv:22");

  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM known_hosts WHERE host = 'srv'"), "2");
  EXPECT_EQ(raw.One("SELECT last_seen FROM known_hosts WHERE key_type = 'ssh-ed25519' AND host = 'srv'"),
            "2026-02-02T00:00:00Z");
  EXPECT_EQ(raw.One("SELECT trusted FROM known_hosts WHERE key_type = 'ssh-ed25519' AND host = 'srv'"), "0");

  ASSERT_TRUE(store_->DeleteKnownHost(h.ID));
  // Deleting an ID that is already gone is an error for known hosts, unlike snippets. The ID
  // belonged to the ed25519 row, so srv's ssh-rsa row stays among the four left.
  auto missing = store_->DeleteKnownHost(h.ID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), Sprintf("storage: known host %q not found", h.ID));
  EXPECT_EQ(store_->ListKnownHosts()->size(), 4u);
}

TEST_F(RecordStore, KnownHostHostileHostIsJustText) {
  auto h = Host("x' OR '1'='1", 22, "ssh-ed25519", "f");
  ASSERT_TRUE(store_->SaveKnownHost(h));
  // Gives the lookup a wrong row to return if the quotes in the host were ever read as SQL instead
  // of being compared as text.
  ASSERT_TRUE(store_->SaveKnownHost(Host("other", 22, "ssh-ed25519", "g")));
  EXPECT_FALSE(*store_->GetKnownHost("x' OR '1'='2", 22));
  EXPECT_EQ((*store_->GetKnownHost("x' OR '1'='1", 22))->Fingerprint, "f");
}

TEST_F(RecordStore, AuditEntriesNewestFirstWithLimit) {
  // Entries are a minute apart with e149 the newest; even numbers carry a profile ID and odd ones
  // leave it empty.
  for (int i = 0; i < 150; ++i) {
    models::AuditEntry e;
    e.ID = "e" + std::to_string(i);
    e.Timestamp = Time::FromUnix(1700000000 + i * 60);
    e.Action = "connect";
    if (i % 2 == 0) e.ProfileID = "p";
    e.Details = "d" + std::to_string(i);
    ASSERT_TRUE(store_->AddAuditEntry(e));
  }
  // A limit of 0 means no entries, while a negative limit means no limit at all.
  EXPECT_TRUE(store_->ListAuditEntries(0)->empty());
  EXPECT_EQ(store_->ListAuditEntries(-1)->size(), 150u);
  auto top = store_->ListAuditEntries(100);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 100u);
  EXPECT_EQ(top->front().ID, "e149");
  // 100 entries counted down from e149 end at e50.
  EXPECT_EQ(top->back().ID, "e50");
  EXPECT_EQ(top->front().Timestamp, Time::FromUnix(1700000000 + 149 * 60));
  EXPECT_EQ(top->front().ProfileID, "");
  EXPECT_EQ((*top)[1].ProfileID, "p");

  RawDB raw(path_);
  // In SQL, joining with NULL gives NULL, so the bare "|" proves that both unset columns are
  // stored as empty strings.
  EXPECT_EQ(raw.One("SELECT session_id || '|' || profile_id FROM audit_log WHERE id = 'e1'"), "|");
  // "zzz" sorts after any timestamp that begins with a digit, which moves the oldest entry to the
  // front. Its unreadable time comes back as zero and does not fail the listing.
  ASSERT_EQ(raw.Exec("UPDATE audit_log SET timestamp = 'zzz' WHERE id = 'e0'"), "");
  auto first = store_->ListAuditEntries(1);
  EXPECT_EQ(first->front().ID, "e0");  // text order, not instants
  EXPECT_TRUE(first->front().Timestamp.IsZero());

  models::AuditEntry dup;
  dup.ID = "e1";
  auto st = store_->AddAuditEntry(dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().Text(), "storage: failed to add audit entry: ")) << st.error().Text();
}

TEST_F(RecordStore, PreferencesRecord) {
  auto none = store_->GetPreferences();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  models::AppPreferences p;
  p.Theme = "light";
  p.SidebarWidth = 300;
  p.ConfirmOnClose = true;
  p.LocalShell = "/bin/zsh";
  p.KeelmawEnabled = true;
  ASSERT_TRUE(store_->SavePreferences(p));
  p.Theme = "solarized";
  ASSERT_TRUE(store_->SavePreferences(p));
  auto got = store_->GetPreferences();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, p);

  RawDB raw(path_);
  EXPECT_EQ(raw.One("SELECT count(*) FROM preferences"), "1");
  // The text is compared exactly, so adding, renaming or reordering a preference member changes
  // this expectation. Unset members are written out too, with their zero values.
  EXPECT_EQ(raw.One("SELECT value FROM preferences WHERE key = '_all'"),
            R"({"theme":"solarized","terminalTheme":"","defaultProtocol":"","confirmOnClose":true,)"
            R"("confirmOnDisconnect":false,"showStatusBar":false,"sidebarWidth":300,"defaultFontFamily":"",)"
            R"("defaultFontSize":0,"defaultScrollback":0,"defaultCursorStyle":"","useNativePaste":false,)"
            R"("localShell":"/bin/zsh","keelmawEnabled":true})");

  // Missing members stay zero, unknown ones are ignored; other keys are not read.
  ASSERT_EQ(raw.Exec(R"(UPDATE preferences SET value = '{"theme":"x","extra":1}';)"
                     R"(INSERT INTO preferences VALUES ('other', 'not json'))"),
            "");
  got = store_->GetPreferences();
  ASSERT_TRUE(got && *got);
  // Starts from zero values: the width of 300 saved earlier must be gone, because a read does not
  // merge with what was stored before.
  models::AppPreferences want;
  want.Theme = "x";
  EXPECT_EQ(**got, want);

  // Three different failures: a member of the wrong type, text that is not JSON, and valid JSON
  // that is not an object.
  for (const char* bad : {R"({"sidebarWidth":"wide"})", "not json", "[1]"}) {
    ASSERT_EQ(raw.Exec(std::string("UPDATE preferences SET value = '") + bad + "' WHERE key = '_all'"), "");
    auto r = store_->GetPreferences();
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(HasPrefix(r.error().Text(), "storage: failed to unmarshal preferences: ")) << r.error().Text();
  }

  // A database error is an error, never "nothing stored".
  ASSERT_EQ(raw.Exec("DROP TABLE preferences"), "");
  auto broken = store_->GetPreferences();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "storage: failed to read preferences: no such table: preferences");
  auto save = store_->SavePreferences(p);
  ASSERT_FALSE(save);
  EXPECT_TRUE(HasPrefix(save.error().Text(), "storage: failed to save preferences: ")) << save.error().Text();
}

TEST_F(RecordStore, IRCRoomsTrimDeduplicateAndOrder) {
  // "#Ops" is kept, "#ops" and "#OPS" repeat it once trimmed and case-folded, and the empty name
  // is dropped, leaving two rooms.
  ASSERT_TRUE(store_->SaveIRCLastRooms("  p1 ", {"#Ops", "  #ops ", "", "#dev", "#OPS"}));
  EXPECT_EQ(*store_->GetIRCLastRooms("p1"), (std::vector<std::string>{"#Ops", "#dev"}));
  // Saving trims the profile ID but reading does not, so a reader has to pass the trimmed form.
  EXPECT_TRUE(store_->GetIRCLastRooms("  p1 ")->empty());
  RawDB raw(path_);
  auto rows = raw.Rows("SELECT profile_id, room_name, position, updated_at FROM irc_channel_state ORDER BY position");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "p1");
  EXPECT_EQ(rows[0][2], "0");
  // Positions are numbered after duplicates and blanks are dropped: "#dev" was fourth in the input
  // but gets 1.
  EXPECT_EQ(rows[1][2], "1");
  // All rows of one save share a single timestamp.
  EXPECT_EQ(rows[0][3], rows[1][3]);
  EXPECT_TRUE(Time::Parse(rows[0][3]));

  // Full Unicode case folding decides duplicates; the first form wins.
  ASSERT_TRUE(store_->SaveIRCLastRooms("p2", {"#ÄRGER", "#ärger", "#Αθήνα", "#ΑΘΉΝΑ", "\t#x\n"}));
  EXPECT_EQ(*store_->GetIRCLastRooms("p2"), (std::vector<std::string>{"#ÄRGER", "#Αθήνα", "#x"}));

  // Replacing, clearing, refusing.
  ASSERT_TRUE(store_->SaveIRCLastRooms("p1", {"#new"}));
  EXPECT_EQ(*store_->GetIRCLastRooms("p1"), std::vector<std::string>{"#new"});
  // A list with nothing left after trimming is not an error; it clears the profile's rooms.
  ASSERT_TRUE(store_->SaveIRCLastRooms("p1", {" ", ""}));
  EXPECT_TRUE(store_->GetIRCLastRooms("p1")->empty());
  auto blank = store_->SaveIRCLastRooms("   ", {"#a"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "storage: IRC channel state requires a profile ID");
  // The three rows are p2's: p1 was just cleared and the refused save wrote nothing.
  EXPECT_EQ(raw.One("SELECT count(*) FROM irc_channel_state"), "3");

  // Equal positions come back in room-name order.
  ASSERT_EQ(raw.Exec("INSERT INTO irc_channel_state VALUES ('p3', '#b', 0, 't'), ('p3', '#a', 0, 't'), "
                     "('p3', '#c', 1, 't')"),
            "");
  EXPECT_EQ(*store_->GetIRCLastRooms("p3"), (std::vector<std::string>{"#a", "#b", "#c"}));
}

// Saving replaces a profile's rows by delete and insert, which must be one transaction; otherwise
// this failure would leave "#a" and "#b" in place of the old rooms.
TEST_F(RecordStore, IRCRoomsFailedSaveKeepsThePreviousRooms) {
  ASSERT_TRUE(store_->SaveIRCLastRooms("p", {"#keep", "#these"}));
  RawDB raw(path_);
  // A trigger makes the third insert fail after the delete and two inserts ran.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER no_third BEFORE INSERT ON irc_channel_state WHEN NEW.position = 2 "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            "");
  auto st = store_->SaveIRCLastRooms("p", {"#a", "#b", "#c"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "storage: failed to save IRC channel state: refused");
  EXPECT_EQ(*store_->GetIRCLastRooms("p"), (std::vector<std::string>{"#keep", "#these"}));
  // The connection is usable afterwards (no transaction left open).
  ASSERT_TRUE(store_->SaveIRCLastRooms("p", {"#a"}));
}

TEST_F(RecordStore, Snippets) {
  models::Snippet a{"s1", "zeta", "ls -la", "list", "fs", std::vector<std::string>{"x", "y"},
                    At("2025-01-01T00:00:00Z"), At("2025-01-02T00:00:00Z")};
  models::Snippet b{"s2", "Alpha", "uptime", "", "", std::nullopt, At("2025-01-01T00:00:00Z"),
                    At("2025-01-01T00:00:00Z")};
  ASSERT_TRUE(store_->CreateSnippet(a));
  ASSERT_TRUE(store_->CreateSnippet(b));
  auto list = store_->ListSnippets();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Alpha");
  EXPECT_EQ((*list)[0].Tags, std::vector<std::string>{});  // written without tags
  EXPECT_EQ((*list)[1], a);
  RawDB raw(path_);
  // Absent tags are stored as JSON null but read back as an empty list, so a snippet saved without
  // tags does not compare equal to its read copy.
  EXPECT_EQ(raw.One("SELECT tags FROM snippets WHERE id = 's2'"), "null");

  a.Name = "renamed";
  a.Command = "ls";
  a.Tags.reset();
  a.CreatedAt = At("2030-01-01T00:00:00Z");  // not written by an update
  a.UpdatedAt = At("2025-05-05T05:05:05Z");
  ASSERT_TRUE(store_->UpdateSnippet(a));
  auto got = store_->GetSnippet("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->CreatedAt, At("2025-01-01T00:00:00Z"));
  // The update time is the one the caller supplied; the store does not set its own.
  EXPECT_EQ(got->UpdatedAt, a.UpdatedAt);

  models::Snippet ghost{"ghost", "g", "g", "", "", std::nullopt, {}, {}};
  // Updating or deleting an unknown snippet succeeds and changes nothing, so a caller learns that
  // it is missing only from GetSnippet.
  EXPECT_TRUE(store_->UpdateSnippet(ghost));
  EXPECT_TRUE(store_->DeleteSnippet("ghost"));
  EXPECT_EQ(store_->ListSnippets()->size(), 2u);
  auto missing = store_->GetSnippet("ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRows));

  auto dup = store_->CreateSnippet(b);
  ASSERT_FALSE(dup);
  // Here the database's message arrives as it is, without the "storage: " prefix that the other
  // records' errors carry.
  EXPECT_EQ(dup.error().Text(), "UNIQUE constraint failed: snippets.id");
  ASSERT_TRUE(store_->DeleteSnippet("s1"));
  EXPECT_EQ(store_->ListSnippets()->size(), 1u);
}

}  // namespace
}  // namespace tq::storage
