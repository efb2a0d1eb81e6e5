/*
 * Exercises the profile side of the store: reading and writing, filters, import and export, and
 * use from several threads. A fixture opens a new database for each test, and most tests write
 * through the store and read back through it, while some go past it with a raw connection to see
 * or damage the stored column text. Both views are needed, because the store reads leniently and
 * could otherwise hide how a value was written. Timestamps are kept in whole seconds, which shapes
 * the comparisons with the current time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "fixtures.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::storage {
namespace {

using fixtures::At;
using fixtures::FullProfile;
using testsupport::RawDB;
using testsupport::TempDir;

// The thread test picks from this list with an index modulo 6, so the two must change together.
const char* kProtocols[] = {"ssh", "telnet", "raw", "github", "vnc", "irc"};

// GoogleTest builds a new fixture object for each test, so no rows carry over. Members are
// destroyed in reverse order, which means store_ gives up its hold on the database before dir_ is
// destroyed.
class ProfileStore : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may use store_ without
  // checking it.
  void SetUp() override {
    path_ = dir_.File("quorl.db");
    auto s = NewStore(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
  }
  // The fixed stamp from the start of 2025 lets a test tell an untouched row from one stamped with
  // the current time. The host comes from the id, so "p1" gets "p1.host".
  models::Profile Make(const std::string& id, const std::string& name, const std::string& protocol = "ssh") {
    models::Profile p = models::NewProfile(protocol);
    p.ID = id;
    p.DisplayName = name;
    p.Host = id + ".host";
    p.CreatedAt = p.UpdatedAt = At("2025-01-01T00:00:00Z");
    return p;
  }
  // A failure returns only from this helper, so the test goes on and its later checks run too.
  void Add(const models::Profile& p) { ASSERT_TRUE(store_->CreateProfile(p)) << p.ID; }
  // A failed query yields an empty list, but the EXPECT has already marked the test as failed.
  // That matters for cases whose expected result is empty, which would otherwise pass.
  static std::vector<std::string> Names(const Result<std::vector<models::Profile>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (r) {
      for (const auto& p : *r) out.push_back(p.DisplayName);
    }
    return out;
  }
  // The column is pasted into the SQL, so an expression such as typeof(port) works as well as a
  // name, while the id is bound as a parameter. A NULL comes back as the text "<NULL>", which
  // keeps it apart from an empty string.
  std::string RawColumn(const std::string& id, const std::string& column) {
    RawDB raw(path_);
    return raw.One("SELECT " + column + " FROM profiles WHERE id = ?1", {id});
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<Store> store_;
};

TEST_F(ProfileStore, RoundTripOfEveryProtocol) {
  for (const char* proto : kProtocols) {
    SCOPED_TRACE(proto);
    models::Profile p = FullProfile(proto, std::string("id-") + proto);
    ASSERT_TRUE(store_->CreateProfile(p));
    auto got = store_->GetProfile(p.ID);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, p);
    // Checked on its own, so a changed offset shows even if equality looks only at the moment in
    // time.
    EXPECT_EQ(got->UpdatedAt.Offset(), p.UpdatedAt.Offset());
    // Comparing the JSON text as well catches a field that the equality operator might leave out.
    EXPECT_EQ(DumpJSON(Json(*got)), DumpJSON(Json(p)));
  }
  // A profile that carries every block at once keeps them all.
  models::Profile all = FullProfile("ssh", "all");
  for (const char* proto : kProtocols) {
    auto other = FullProfile(proto, "x");
    // SSH has no line here because that block is already part of the starting profile.
    if (other.Telnet) all.Telnet = other.Telnet;
    if (other.RAW) all.RAW = other.RAW;
    if (other.GitHub) all.GitHub = other.GitHub;
    if (other.VNC) all.VNC = other.VNC;
    if (other.IRC) all.IRC = other.IRC;
  }
  ASSERT_TRUE(store_->CreateProfile(all));
  EXPECT_EQ(*store_->GetProfile("all"), all);
}

// Pins the exact text in the columns, which a round trip cannot do: reader and writer could change
// together and still agree. Existing databases hold these forms.
TEST_F(ProfileStore, StoredColumnForms) {
  models::Profile p = FullProfile("telnet", "forms");
  p.Tags = std::vector<std::string>{"a<b", "c&d", "e"};
  p.Favourite = true;
  p.CreatedAt = At("2025-01-02T03:04:05.987654321+01:00");  // the fraction is dropped
  ASSERT_TRUE(store_->CreateProfile(p));
  EXPECT_EQ(RawColumn("forms", "tags"), R"(["a\u003cb","c\u0026d","e"])");
  EXPECT_EQ(RawColumn("forms", "favourite"), "1");
  EXPECT_EQ(RawColumn("forms", "created_at"), "2025-01-02T03:04:05+01:00");
  EXPECT_EQ(RawColumn("forms", "last_connected"), "2025-06-07T08:09:10+02:00");
  // A config block that the profile lacks is stored as SQL NULL, not as the JSON word null.
  EXPECT_EQ(RawColumn("forms", "ssh_config"), "<NULL>");
  EXPECT_EQ(RawColumn("forms", "typeof(port)"), "integer");
  // Key order is part of the comparison, since the column is compared as text.
  EXPECT_EQ(RawColumn("forms", "telnet_config"),
            R"({"localEcho":true,"lineEnding":"lf","terminalType":"xterm-256color","encoding":"utf-8",)"
            R"("negotiationDebug":true,"lineMode":true,"autoReconnect":true,"maxReconnectTries":2,)"
            R"("loginScripts":[{"type":"send","value":"hi","timeout":1}]})");

  models::Profile bare = Make("bare", "Bare", "raw");
  bare.Tags.reset();
  bare.LastConnected.reset();
  bare.RAW->PayloadPresets.reset();
  ASSERT_TRUE(store_->CreateProfile(bare));
  // Absent tags are stored as the JSON text null, whereas an absent time below is an SQL NULL.
  EXPECT_EQ(RawColumn("bare", "tags"), "null");
  EXPECT_EQ(RawColumn("bare", "last_connected"), "<NULL>");
  EXPECT_TRUE(Contains(RawColumn("bare", "raw_config"), R"("payloadPresets":null)"));
  auto got = store_->GetProfile("bare");
  ASSERT_TRUE(got);
  // The null written for absent tags reads back as an empty list, so absent and empty are no
  // longer told apart after a round trip.
  EXPECT_EQ(got->Tags, std::vector<std::string>{});
  EXPECT_FALSE(got->LastConnected);
}

TEST_F(ProfileStore, LenientReadingOfDamagedColumns) {
  Add(Make("d", "Damaged"));
  // Each case is an SQL SET clause and a check on the profile then read. An empty config column
  // means no block, while text that is not a JSON object gives a block with default values. Tags
  // that are not a valid array become an empty list, an unreadable optional time becomes absent,
  // and a bad created_at becomes the zero time. Favourite 2 reads as false, so the reader does not
  // treat every nonzero number as true.
  struct Case {
    const char* set;
    std::function<void(const models::Profile&)> check;
  } cases[] = {
      {"ssh_config = ''", [](const models::Profile& p) { EXPECT_FALSE(p.SSH); }},
      {"ssh_config = '{}'", [](const models::Profile& p) { ASSERT_TRUE(p.SSH); EXPECT_EQ(*p.SSH, models::SSHConfig{}); }},
      {"ssh_config = 'not json'", [](const models::Profile& p) { ASSERT_TRUE(p.SSH); EXPECT_EQ(*p.SSH, models::SSHConfig{}); }},
      {"ssh_config = '[1,2]'", [](const models::Profile& p) { ASSERT_TRUE(p.SSH); EXPECT_EQ(*p.SSH, models::SSHConfig{}); }},
      {R"(ssh_config = '{"keepaliveInterval":"x","terminalType":"vt220","unknown":5,"authMethods":["password"]}')",
       [](const models::Profile& p) {
         // One field of the wrong type falls back to 0 while its neighbours in the same object
         // keep their values, and an unknown key does no harm.
         ASSERT_TRUE(p.SSH);
         EXPECT_EQ(p.SSH->KeepaliveInterval, 0);
         EXPECT_EQ(p.SSH->TerminalType, "vt220");
         EXPECT_EQ(p.SSH->AuthMethods, std::vector<std::string>{"password"});
       }},
      {"vnc_config = '{\"quality\":3}'", [](const models::Profile& p) { ASSERT_TRUE(p.VNC); EXPECT_EQ(p.VNC->Quality, 3); }},
      {"tags = 'null'", [](const models::Profile& p) { EXPECT_EQ(p.Tags, std::vector<std::string>{}); }},
      {"tags = '{\"a\":1}'", [](const models::Profile& p) { EXPECT_EQ(p.Tags, std::vector<std::string>{}); }},
      {"tags = '[\"x\"'", [](const models::Profile& p) { EXPECT_EQ(p.Tags, std::vector<std::string>{}); }},
      {"last_connected = 'yesterday'", [](const models::Profile& p) { EXPECT_FALSE(p.LastConnected); }},
      {"last_connected = ''", [](const models::Profile& p) { EXPECT_FALSE(p.LastConnected); }},
      {"created_at = 'garbage'", [](const models::Profile& p) { EXPECT_TRUE(p.CreatedAt.IsZero()); }},
      {"favourite = 2", [](const models::Profile& p) { EXPECT_FALSE(p.Favourite); }},
      {"description = NULL", [](const models::Profile& p) { EXPECT_EQ(p.Description, ""); }},
  };
  RawDB raw(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // The cases share one row, so the columns they touch are put back to readable values first.
    // Without this, damage from one case would leak into the next.
    ASSERT_EQ(raw.Exec("UPDATE profiles SET ssh_config = NULL, vnc_config = NULL, tags = '[]', "
                       "last_connected = NULL, created_at = '2025-01-01T00:00:00Z', favourite = 0, description = ''"),
              "");
    ASSERT_EQ(raw.Exec(std::string("UPDATE profiles SET ") + c.set), "");
    auto p = store_->GetProfile("d");
    ASSERT_TRUE(p) << p.error().Text();
    c.check(*p);
  }
  // A column that cannot become its field's type fails the read.
  ASSERT_EQ(raw.Exec("UPDATE profiles SET port = 'twenty'"), "");
  // SQLite keeps 'twenty' as text even in an integer column, so the error appears when the value
  // is read, not when it is stored.
  auto bad = store_->GetProfile("d");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().Text(), "storage: failed to get profile: ")) << bad.error().Text();
  auto list = store_->ListProfiles();
  ASSERT_FALSE(list);
  // One unreadable row fails the whole list instead of being left out.
  EXPECT_TRUE(HasPrefix(list.error().Text(), "storage: failed to scan profile row: ")) << list.error().Text();
}

TEST_F(ProfileStore, ListOrdersByteWise) {
  // Capitals come before small letters in byte order ('Z' is 90, 'a' is 97), so "Zeta" is listed
  // before "alpha".
  for (const char* n : {"beta", "alpha", "Alpha", "Zeta"}) Add(Make(std::string("id-") + n, n));
  EXPECT_EQ(Names(store_->ListProfiles()), (std::vector<std::string>{"Alpha", "Zeta", "alpha", "beta"}));
  // An empty store lists nothing.
  TempDir other;
  auto empty = NewStore(other.File("quorl.db"));
  ASSERT_TRUE(empty);
  auto none = (*empty)->ListProfiles();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The rows are close neighbours on purpose: tags that differ in case or only by a longer ending,
// folders "Web" and "web", and a name with both LIKE wildcards in it.
TEST_F(ProfileStore, FilteredQueries) {
  auto web = Make("p1", "WebServer");
  web.Tags = std::vector<std::string>{"prod"};
  web.Folder = "Web";
  web.Favourite = true;
  auto db = Make("p2", "database", "telnet");
  // This host is what makes a search for "web" find the row. Folders are not searched: "Production
  // box" lies in folder "Web" and is missing from that result.
  db.Host = "web01";
  db.Tags = std::vector<std::string>{"PROD", "db"};
  db.Folder = "web";
  auto prodn = Make("p3", "Production box", "raw");
  // Begins with "prod" but is a different tag. A tag query for "prod" must pass it by, while a
  // text search for "prod" finds the row by its name.
  prodn.Tags = std::vector<std::string>{"production"};
  prodn.Folder = "Web";
  prodn.Favourite = true;
  auto untagged = Make("p4", "Quiet", "vnc");
  untagged.Tags = std::vector<std::string>{};
  auto pct = Make("p5", "100% up_time", "irc");
  pct.Tags = std::vector<std::string>{"a\"b", "x<y"};
  auto gh = Make("p6", "Hub", "github");
  for (const auto& p : {web, db, prodn, untagged, pct, gh}) Add(p);

  // The queries run while this array is being built, so the rows must be in place before it. Tag
  // queries match the quoted tag inside the stored JSON text: "prod" finds "prod" and "PROD",
  // since LIKE ignores ASCII case, but not "production", where the closing quote comes later. A
  // text search looks at that JSON too, so a lone quote finds the rows that have at least one tag.
  // Folder and protocol are compared exactly, including case.
  struct Case {
    std::string what;
    Result<std::vector<models::Profile>> got;
    std::vector<std::string> want;
  } cases[] = {
      {"search empty", store_->SearchProfiles(""),
       {"100% up_time", "Hub", "Production box", "Quiet", "WebServer", "database"}},
      {"search web", store_->SearchProfiles("web"), {"WebServer", "database"}},
      {"search tag text", store_->SearchProfiles("prod"), {"Production box", "WebServer", "database"}},
      {"search quote", store_->SearchProfiles("\""), {"100% up_time", "Production box", "WebServer", "database"}},
      // % and _ are LIKE's wildcards, in the query as in the pattern around it.
      {"search percent", store_->SearchProfiles("%"),
       {"100% up_time", "Hub", "Production box", "Quiet", "WebServer", "database"}},
      {"search percent inside", store_->SearchProfiles("w%r"), {"WebServer"}},
      {"search underscore", store_->SearchProfiles("u_"), {"100% up_time", "Hub", "Production box", "Quiet"}},
      {"search underscore alone", store_->SearchProfiles("_"),
       {"100% up_time", "Hub", "Production box", "Quiet", "WebServer", "database"}},
      {"search underscore in place", store_->SearchProfiles("up_t"), {"100% up_time"}},
      {"search wildcard and literal", store_->SearchProfiles("0% u"), {"100% up_time"}},
      {"search injection", store_->SearchProfiles("' OR 1=1 --"), {}},
      {"tag prod", store_->ListProfilesByTag("prod"), {"WebServer", "database"}},
      {"tag escaped by the writer", store_->ListProfilesByTag("x<y"), {}},
      {"tag with quote", store_->ListProfilesByTag("a\"b"), {}},
      {"tag percent", store_->ListProfilesByTag("pro%"), {"Production box", "WebServer", "database"}},
      {"tag underscore", store_->ListProfilesByTag("pr_d"), {"WebServer", "database"}},
      {"tag percent alone", store_->ListProfilesByTag("%"), {"100% up_time", "Production box", "WebServer", "database"}},
      {"tag underscores", store_->ListProfilesByTag("__"), {"100% up_time", "database"}},  // "db", and a\" of "a\"b"
      {"folder exact", store_->ListProfilesByFolder("Web"), {"Production box", "WebServer"}},
      {"folder case", store_->ListProfilesByFolder("web"), {"database"}},
      {"protocol", store_->ListProfilesByProtocol("telnet"), {"database"}},
      {"protocol case", store_->ListProfilesByProtocol("SSH"), {}},
      {"favourites", store_->ListFavourites(), {"Production box", "WebServer"}},
  };
  for (auto& c : cases) EXPECT_EQ(Names(c.got), c.want) << c.what;
  EXPECT_EQ(Names(store_->ListProfilesByProtocol("github")), std::vector<std::string>{"Hub"});
}

// The second profile has the same id but another protocol, so the update has to fill one config
// column and empty another in the same row.
TEST_F(ProfileStore, UpdateWritesEverythingButIdAndCreated) {
  auto p = FullProfile("ssh", "u1");
  Add(p);
  auto changed = FullProfile("vnc", "u1");
  changed.DisplayName = "Renamed";
  // A different creation time is passed in so that the check below can show it is ignored.
  changed.CreatedAt = At("2030-01-01T00:00:00Z");
  changed.LastConnected.reset();
  // With no SSH block passed in, the one stored earlier must be cleared and not merely left alone.
  changed.SSH.reset();
  ASSERT_TRUE(store_->UpdateProfile(changed));
  auto got = store_->GetProfile("u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DisplayName, "Renamed");
  EXPECT_EQ(got->Protocol, "vnc");
  EXPECT_EQ(got->CreatedAt, p.CreatedAt);
  EXPECT_FALSE(got->LastConnected);
  EXPECT_FALSE(got->SSH);
  EXPECT_EQ(got->VNC, changed.VNC);
}

TEST_F(ProfileStore, MissingIdsAreNotFoundAndChangeNothing) {
  Add(Make("keep", "Keep"));
  // Rooms can be saved for an id that has no profile. They are the bait for the failing delete
  // further down.
  ASSERT_TRUE(store_->SaveIRCLastRooms("ghost", {"#a"}));
  const std::string before = RawColumn("keep", "updated_at");

  auto up = store_->UpdateProfile(Make("ghost", "Ghost"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "storage: profile \"ghost\" not found");
  // Callers can recognise this case by the error kind, without comparing message text.
  EXPECT_TRUE(up.error().Is(kErrNotFound));
  auto fav = store_->SetFavourite("ghost", true);
  ASSERT_FALSE(fav);
  EXPECT_EQ(fav.error().Text(), "storage: profile \"ghost\" not found");
  auto del = store_->DeleteProfile("ghost");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "storage: profile \"ghost\" not found");
  auto get = store_->GetProfile("ghost");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "storage: profile \"ghost\" not found");
  auto lc = store_->UpdateLastConnected("ghost");
  ASSERT_FALSE(lc);

  // The delete of "ghost" failed, so the rooms saved under that id must still be there, although a
  // successful delete removes them.
  EXPECT_EQ(*store_->GetIRCLastRooms("ghost"), std::vector<std::string>{"#a"});
  // An update without a proper condition on the id would have stamped this row as well.
  EXPECT_EQ(RawColumn("keep", "updated_at"), before);
  EXPECT_EQ(Names(store_->ListProfiles()), std::vector<std::string>{"Keep"});
}

TEST_F(ProfileStore, CreateRefusesWhatTheTableRejects) {
  Add(Make("dup", "One"));
  auto again = store_->CreateProfile(Make("dup", "Two"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "storage: failed to create profile: UNIQUE constraint failed: profiles.id");
  // NewProfile builds a profile for an unknown protocol without complaint; the refusal comes from
  // the table's CHECK constraint.
  auto ftp = store_->CreateProfile(Make("ftp", "F", "ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_TRUE(HasPrefix(ftp.error().Text(), "storage: failed to create profile: CHECK constraint failed"))
      << ftp.error().Text();
  // The name is still "One", so the refused duplicate did not replace the first row.
  EXPECT_EQ(Names(store_->ListProfiles()), std::vector<std::string>{"One"});
}

TEST_F(ProfileStore, DeleteRemovesTheProfileAndItsRooms) {
  Add(Make("a", "A"));
  Add(Make("b", "B"));
  ASSERT_TRUE(store_->SaveIRCLastRooms("a", {"#x", "#y"}));
  ASSERT_TRUE(store_->SaveIRCLastRooms("b", {"#z"}));
  ASSERT_TRUE(store_->DeleteProfile("a"));
  EXPECT_EQ(Names(store_->ListProfiles()), std::vector<std::string>{"B"});
  // Asking for the rooms of a deleted profile is not an error; the list is just empty.
  EXPECT_TRUE(store_->GetIRCLastRooms("a")->empty());
  EXPECT_EQ(*store_->GetIRCLastRooms("b"), std::vector<std::string>{"#z"});
}

TEST_F(ProfileStore, FavouriteAndLastConnectedStampNow) {
  Add(Make("f", "F"));
  // Stored stamps have no fraction. If the clock read 10:00:00.7, the row would hold 10:00:00,
  // which is earlier than an untruncated value, and the check would fail.
  const Time before = Time::Now().Truncate();
  ASSERT_TRUE(store_->SetFavourite("f", true));
  auto p = store_->GetProfile("f");
  EXPECT_TRUE(p->Favourite);
  // Make set this to 2025-01-01, so passing shows that SetFavourite wrote a new stamp.
  EXPECT_GE(p->UpdatedAt, before);
  EXPECT_EQ(RawColumn("f", "favourite"), "1");
  ASSERT_TRUE(store_->SetFavourite("f", false));
  EXPECT_EQ(RawColumn("f", "favourite"), "0");

  ASSERT_TRUE(store_->UpdateLastConnected("f"));
  // Both columns get the same stamp, so the text is identical even when the call falls on a second
  // boundary.
  EXPECT_EQ(RawColumn("f", "last_connected"), RawColumn("f", "updated_at"));
  p = store_->GetProfile("f");
  ASSERT_TRUE(p->LastConnected);
  EXPECT_GE(*p->LastConnected, before);
}

// Uses pieces of SQL, the LIKE wildcards and a backslash as names, hosts, folders and tags. They
// must come back unchanged and must not affect other rows.
TEST_F(ProfileStore, HostileTextChangesNothingElse) {
  Add(Make("victim", "Victim"));
  const char* hostile[] = {"'); DROP TABLE profiles; --", "\" OR \"1\"=\"1", "x'; DELETE FROM profiles WHERE '1'='1",
                           "%", "_", "\\"};
  int n = 0;
  for (const char* text : hostile) {
    auto p = Make("h" + std::to_string(n++), text);
    p.Host = text;
    p.Folder = text;
    p.Tags = std::vector<std::string>{text};
    Add(p);
    auto got = store_->GetProfile(p.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->DisplayName, text);
    EXPECT_EQ(got->Tags, p.Tags);
    // Folders are compared exactly, so "%" finds only its own row here.
    EXPECT_EQ(Names(store_->ListProfilesByFolder(text)), std::vector<std::string>{text});
    // Only success is checked for these two, because % and _ work as wildcards and the number of
    // hits depends on the rows added so far.
    EXPECT_TRUE(store_->SearchProfiles(text));
    EXPECT_TRUE(store_->ListProfilesByTag(text));
  }
  // The victim and the six hostile rows make 7.
  EXPECT_EQ(store_->ListProfiles()->size(), 1 + std::size(hostile));
  EXPECT_TRUE(store_->GetProfile("victim"));
  // The wildcards match every row; no escape character is set, so a
  // backslash is only itself (the quoted name's tags hold one as JSON text).
  EXPECT_EQ(store_->SearchProfiles("%")->size(), 1 + std::size(hostile));
  EXPECT_EQ(store_->SearchProfiles("_")->size(), 1 + std::size(hostile));
  // In name order, as the quote (34) comes before the backslash (92).
  const std::vector<std::string> withBackslash{"\" OR \"1\"=\"1", "\\"};
  EXPECT_EQ(Names(store_->SearchProfiles("\\")), withBackslash);
  // The % after the backslash stays a wildcard, so this finds the same rows as the backslash
  // alone.
  EXPECT_EQ(Names(store_->SearchProfiles("\\%")), withBackslash);
}

// The export follows name order, so "Name ssh" is entry 0 and "Plain" entry 1.
TEST_F(ProfileStore, ExportWithAndWithoutSecrets) {
  auto p = FullProfile("ssh", "e1");
  Add(p);
  Add(Make("e2", "Plain", "telnet"));

  auto with = store_->ExportProfiles(true);
  ASSERT_TRUE(with);
  auto parsed = ParseJSON(*with);
  ASSERT_TRUE(parsed && parsed->is_array());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0]["displayName"], "Name ssh");
  EXPECT_EQ((*parsed)[0]["ssh"]["totpSecret"], "JBFHX9CSUMMI2IFV");
  EXPECT_EQ((*parsed)[0]["ssh"]["proxyPassword"], "pr0xy\"pass<&>");
  EXPECT_TRUE(Contains(*with, "\n  {\n    \"id\": \"e1\""));  // two spaces a level
  // The proxy password contains this character. The parsed value above is intact, so the writer
  // escapes it and loses nothing.
  EXPECT_FALSE(Contains(*with, "<"));

  auto without = store_->ExportProfiles(false);
  ASSERT_TRUE(without);
  auto bare = ParseJSON(*without);
  // Secrets are blanked but their keys remain, and the proxy user name does not count as a secret.
  EXPECT_EQ((*bare)[0]["ssh"]["totpSecret"], "");
  EXPECT_EQ((*bare)[0]["ssh"]["proxyPassword"], "");
  EXPECT_EQ((*bare)[0]["ssh"]["proxyUsername"], "proxyuser");
  // The stored row keeps its secrets.
  EXPECT_EQ(store_->GetProfile("e1")->SSH->TOTPSecret, "JBFHX9CSUMMI2IFV");
}

// The three imports run one after another on the same store, so each count depends on what the
// previous one left behind.
TEST_F(ProfileStore, ImportStrategies) {
  auto existing = Make("x1", "Existing");
  Add(existing);
  // The 2020 stamps let the last part tell a copied time from a new one.
  auto entry = [](const std::string& id, const std::string& name) {
    models::Profile p = models::NewProfile("ssh");
    p.ID = id;
    p.DisplayName = name;
    p.CreatedAt = p.UpdatedAt = At("2020-01-01T00:00:00Z");
    return Json(p);
  };
  const std::string data = DumpJSON(Json::array({entry("x1", "Incoming"), entry("n1", "New")}));

  auto skip = store_->ImportProfiles(data, "skip");
  // Err is a result, so true means that the import went through.
  EXPECT_TRUE(skip.Err);
  // Only written entries count: "x1" is skipped and "n1" is created.
  EXPECT_EQ(skip.Count, 1);
  EXPECT_EQ(store_->GetProfile("x1")->DisplayName, "Existing");

  auto over = store_->ImportProfiles(data, "overwrite");
  EXPECT_TRUE(over.Err);
  // "n1" exists since the first import, so both entries replace a row here.
  EXPECT_EQ(over.Count, 2);
  EXPECT_EQ(store_->GetProfile("x1")->DisplayName, "Incoming");

  const Time before = Time::Now().Truncate();
  auto dup = store_->ImportProfiles(data, "duplicate");
  EXPECT_TRUE(dup.Err);
  EXPECT_EQ(dup.Count, 2);
  auto all = store_->ListProfiles();
  // Two rows from before and two copies under new ids.
  ASSERT_EQ(all->size(), 4u);
  int fresh = 0;
  for (const auto& p : *all) {
    if (p.ID == "x1" || p.ID == "n1") continue;
    ++fresh;
    EXPECT_TRUE(IsUUID(p.ID));
    EXPECT_GE(p.CreatedAt, before);
    // Creation and update time of a copy are equal, neither being the 2020 value of the incoming
    // entry.
    EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
  }
  EXPECT_EQ(fresh, 2);
}

TEST_F(ProfileStore, ImportRefusals) {
  // Strategy names are case sensitive, and the name is checked even when there is no entry to
  // import.
  auto unknown = store_->ImportProfiles("[]", "Skip");
  EXPECT_EQ(unknown.Count, 0);
  ASSERT_FALSE(unknown.Err);
  EXPECT_EQ(unknown.Err.error().Text(), "storage: unknown import strategy \"Skip\"");

  // Broken JSON, an object in place of the array, an entry that is no object, and a field of the
  // wrong type. Import refuses the last one, unlike the reading of stored columns, which replaces
  // such a value by its default.
  for (const char* bad : {"{", "{}", "[1]", R"([{"port":"x"}])"}) {
    auto r = store_->ImportProfiles(bad, "skip");
    EXPECT_EQ(r.Count, 0) << bad;
    ASSERT_FALSE(r.Err) << bad;
    EXPECT_TRUE(HasPrefix(r.Err.error().Text(), "storage: invalid import data: ")) << r.Err.error().Text();
  }
  EXPECT_TRUE(store_->ListProfiles()->empty());

  models::Profile a = models::NewProfile("ssh");
  a.ID = "a";
  auto withNull = store_->ImportProfiles(DumpJSON(Json::array({Json(a), nullptr, Json(a)})), "skip");
  // The entry before the null was written and stays. The message counts from 0, so the second
  // entry is number 1.
  EXPECT_EQ(withNull.Count, 1);
  ASSERT_FALSE(withNull.Err);
  EXPECT_EQ(withNull.Err.error().Text(), "storage: import profile entry 1 is null");

  // A failing create stops the import; what was written stays.
  models::Profile b = models::NewProfile("ssh");
  b.ID = "b";
  models::Profile bad = models::NewProfile("ftp");
  bad.ID = "bad";
  models::Profile c = models::NewProfile("ssh");
  c.ID = "c";
  auto stopped = store_->ImportProfiles(DumpJSON(Json::array({Json(b), Json(bad), Json(c)})), "skip");
  // "b" is written, "bad" fails on the protocol check and "c" is never tried.
  EXPECT_EQ(stopped.Count, 1);
  ASSERT_FALSE(stopped.Err);
  EXPECT_TRUE(HasPrefix(stopped.Err.error().Text(), "storage: failed to create profile: ")) << stopped.Err.error().Text();
  EXPECT_TRUE(store_->GetProfile("b"));
  EXPECT_FALSE(store_->GetProfile("c"));
}

// Eight threads share one store and work on rows of their own, so a failure points to the store's
// handling of concurrent calls and not to a clash of ids.
TEST_F(ProfileStore, ConcurrentCallersAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  // The threads only count failures; the count is checked once, after they have ended.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids join thread and step, as in "t3-17", so no two threads create the same profile.
        auto p = FullProfile(kProtocols[(t + i) % 6], "t" + std::to_string(t) + "-" + std::to_string(i));
        if (!store_->CreateProfile(p)) ++failures;
        if (!store_->GetProfile(p.ID)) ++failures;
        if (!store_->SetFavourite(p.ID, i % 2 == 0)) ++failures;
        if (!store_->ListProfilesByTag("prod")) ++failures;
        if (!store_->SaveIRCLastRooms(p.ID, {"#r" + std::to_string(i)})) ++failures;
        models::AuditEntry e{NewUUID(), Time::Now(), "connect", p.ID, "", ""};
        if (!store_->AddAuditEntry(e)) ++failures;
        // Deletes steps 0, 10, 20 and 30, which is four rows for each thread.
        if (i % 10 == 0 && !store_->DeleteProfile(p.ID)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 * (40 - 4) = 288 profiles remain. The division agrees with the number of deletes only while
  // kEach is a multiple of 10: with 45 there would be five deletes, but 45 / 10 is 4.
  EXPECT_EQ(store_->ListProfiles()->size(), static_cast<size_t>(kThreads * (kEach - kEach / 10)));
  // A limit of -1 returns all entries, 8 * 40 = 320. Deleting a profile leaves its audit entries
  // in place.
  EXPECT_EQ(store_->ListAuditEntries(-1)->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tq::storage
