/*
 * Checks how connection profiles and their companion records are created, completed and carried to
 * JSON text and back. NewProfile builds a filled record from a protocol name,
 * NormalizeProfileDefaults completes a record that already exists, and the Json conversion and
 * FromJSONText move records to and from text. The tests share nothing but a constant protocol list
 * and build their own records, so they can run in any order. Many expectations turn on the
 * difference between a value that is unset, one that is empty and one that is zero, and the last
 * two tests compare whole strings so that key order is fixed too.
 */
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "models/models.hpp"

namespace tq::models {
namespace {

// The round-trip and idempotence tests loop over this list, so a new protocol is covered there
// once it is added here. The table in the next test and the literal JSON near the end have to be
// extended separately.
const char* kProtocols[] = {"ssh", "telnet", "raw", "github", "vnc", "irc"};

// The last two rows are names that NewProfile does not know. "SSH" gets port 0 just like "ftp", so
// the protocol name is matched with its case.
TEST(NewProfile, DefaultsPerProtocol) {
  struct Case {
    std::string protocol;
    // Port 0 doubles as the mark of an unsupported protocol: the block count at the end of the
    // loop expects no block where it is 0.
    int64_t port;
  } cases[] = {{"ssh", 22}, {"telnet", 23}, {"raw", 23}, {"github", 443}, {"vnc", 5900}, {"irc", 6667},
               {"ftp", 0},  {"SSH", 0}};
  for (const auto& c : cases) {
    Profile p = NewProfile(c.protocol);
    EXPECT_EQ(p.Port, c.port) << c.protocol;
    EXPECT_TRUE(IsUUID(p.ID));
    // A new profile must use one time value for both stamps. Two separate clock readings could
    // differ by a tiny amount and fail here.
    EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
    EXPECT_EQ(p.ConnectTimeout, 30);
    EXPECT_EQ(p.TerminalFontSize, 14);
    EXPECT_EQ(p.TerminalScrollback, 10000);
    EXPECT_EQ(p.TerminalCursorStyle, "block");
    // NewProfile leaves the display name empty, unlike NormalizeProfileDefaults, which fills it
    // from the host or a protocol label.
    EXPECT_TRUE(p.DisplayName.empty());
    // Each has_value() is a bool that adds 0 or 1, so the sum is the number of protocol blocks
    // present: "telnet" gives 0+1+0+0+0+0 = 1 and "ftp" gives 0. A stray second block would make
    // it 2.
    int blocks = p.SSH.has_value() + p.Telnet.has_value() + p.RAW.has_value() + p.GitHub.has_value() +
                 p.VNC.has_value() + p.IRC.has_value();
    EXPECT_EQ(blocks, c.port == 0 ? 0 : 1) << c.protocol;
  }
  // GitHub profiles start with a host and an API base taken from the two public constants.
  Profile g = NewProfile("github");
  EXPECT_EQ(g.Host, kGitHubPublicHost);
  EXPECT_EQ(g.GitHub->BaseURL, kGitHubPublicAPI);
  Profile irc = NewProfile("irc");
  EXPECT_EQ(irc.IRC->Nick, "quorl");
  EXPECT_EQ(irc.IRC->ServerPasswordMode, "ask-every-time");
  EXPECT_TRUE(irc.IRC->AutoReconnect);
}

// The JSON form tells a list that is set but empty, written as [], from one that was never set,
// written as null. NewProfile sets the jump hosts, port forwards and variables to empty containers
// and leaves the login scripts unset.
TEST(ProfileJSON, NewSSHProfileShape) {
  Json j = NewProfile("ssh");
  EXPECT_EQ(j["ssh"]["authMethods"], Json::array({"publickey", "password", "keyboard-interactive"}));
  EXPECT_EQ(j["ssh"]["jumpHosts"], Json::array());
  EXPECT_EQ(j["ssh"]["portForwards"], Json::array());
  EXPECT_EQ(j["ssh"]["envVars"], Json::object());
  EXPECT_TRUE(j["ssh"]["loginScripts"].is_null());
  EXPECT_TRUE(j["lastConnected"].is_null());
  EXPECT_EQ(j["tags"], Json::array());
  // Blocks of other protocols are left out entirely, not written as null the way lastConnected is.
  for (const char* k : {"telnet", "raw", "github", "vnc", "irc"}) EXPECT_FALSE(j.contains(k)) << k;
  // field order is the record's order
  auto it = j.begin();
  // This needs a JSON type that keeps insertion order. One that sorts its keys would put
  // connectTimeout first.
  EXPECT_EQ(it.key(), "id");
  EXPECT_EQ((++it).key(), "displayName");
}

// Takes a new profile of each protocol, adds nested entries and sends it through text and back.
// Values go into optional fields too, so the set form is checked as well as the null form.
TEST(ProfileJSON, EveryProtocolRoundTrips) {
  for (const char* proto : kProtocols) {
    Profile p = NewProfile(proto);
    // The escaped bytes are the UTF-8 form of a check mark, so the text must keep non-ASCII
    // characters intact.
    p.DisplayName = "name \xe2\x9c\x93";
    p.LastConnected = Time::FromUnix(1700000000, 5000, 3600);
    p.Tags = std::vector<std::string>{"a", "b"};
    // What can be filled depends on the block NewProfile made. JumpHosts, PortForwards and EnvVars
    // already hold empty containers and can be added to directly, while LoginScripts is unset and
    // must be assigned a whole list.
    if (p.SSH) {
      p.SSH->LoginScripts = std::vector<LoginScriptStep>{{"send", "ls", 5}};
      p.SSH->JumpHosts->push_back({"jump", 2222, "u", "password", "prompt", "/k"});
      p.SSH->PortForwards->push_back({"f1", "local", "127.0.0.1", 8080, "db", 5432, true, "db"});
      (*p.SSH->EnvVars)["LANG"] = "C";
    }
    if (p.RAW) p.RAW->PayloadPresets->push_back({"id", "n", "ff", "hex"});
    if (p.IRC) p.IRC->AutoJoinRooms->push_back("#room");
    std::string text = DumpJSON(Json(p));
    auto back = FromJSONText<Profile>(text);
    // This must stop the test on failure, because the lines after it dereference the result.
    ASSERT_TRUE(back) << back.error().Text();
    // Comparing records shows a lost or altered value. Comparing the second text with the first
    // also shows a change of form, such as null turning into [].
    EXPECT_EQ(*back, p) << proto;
    EXPECT_EQ(DumpJSON(Json(*back)), text);
  }
}

// Covers keys that vanish when their value is empty, next to keys that stay and show null or a
// zero time, then round trips of the smaller records.
TEST(RecordJSON, OmitWhenEmpty) {
  SessionInfo s;
  s.ID = "x";
  Json j = s;
  EXPECT_FALSE(j.contains("error"));
  // A time that was never set is written as the first instant of year 1. It is neither null nor
  // left out, so readers of the JSON must treat this string as "no time".
  EXPECT_EQ(j["connectedAt"], "0001-01-01T00:00:00Z");
  s.Error = "boom";
  EXPECT_EQ(Json(s)["error"], "boom");

  AuditEntry a;
  Json ja = a;
  EXPECT_FALSE(ja.contains("profileId"));
  EXPECT_FALSE(ja.contains("sessionId"));
  a.ProfileID = "p";
  EXPECT_EQ(Json(a)["profileId"], "p");

  Snippet sn;
  // An unset tag list stays in the output as null, in contrast to the omitted keys of the audit
  // entry above.
  EXPECT_TRUE(Json(sn)["tags"].is_null());
  // The values follow the field order of the struct, so reordering its fields changes what this
  // line means. The two times differ so that mixing up first and last seen would show.
  KnownHost kh{"i", "h", 22, "ssh-ed25519", "SHA256:x", "AAAA", Time::FromUnix(1), Time::FromUnix(2), true};
  EXPECT_EQ(*FromJSON<KnownHost>(Json(kh)), kh);
  GitHubRepo r;
  r.FullName = "o/r";
  r.Stars = 3;
  EXPECT_EQ(*FromJSON<GitHubRepo>(Json(r)), r);
  AppPreferences pr;
  pr.Theme = "dark";
  pr.KeelmawEnabled = true;
  EXPECT_EQ(*FromJSON<AppPreferences>(Json(pr)), pr);
}

// Reading is lenient about what is absent and strict about what is there: a missing key leaves the
// field empty, while a value of the wrong kind makes the whole read fail.
TEST(ProfileJSON, MissingKeysReadEmptyAndBadTypesFail) {
  auto p = FromJSONText<Profile>(R"({"id":"x","ssh":{"authMethods":null}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "x");
  // The ssh object is in the text, so the block exists even though its one key is null. The list
  // inside it is then unset, exactly as the missing tags are.
  ASSERT_TRUE(p->SSH);
  EXPECT_FALSE(p->SSH->AuthMethods);
  EXPECT_FALSE(p->Tags);
  EXPECT_TRUE(p->CreatedAt.IsZero());

  // The first five inputs are well-formed JSON with an unfit value, and the last two are cut
  // short. Digits in quotes are not turned into a number, so "22" fails as a port. A failure must
  // come back as a result, since an exception leaving the call would fail the test.
  for (const char* bad : {R"({"port":"22"})", R"({"tags":"a"})", R"({"createdAt":"yesterday"})",
                          R"({"ssh":{"envVars":[1]}})", R"({"ssh":[]})", "{\"id\":", "[1,2"}) {
    auto r = FromJSONText<Profile>(bad);
    EXPECT_FALSE(r) << bad;
  }
}

// The protocol has to be settled first, because the port, the block and the display name follow
// from it: empty becomes "ssh", which gives port 22, three authentication methods and the name
// "SSH".
TEST(Normalize, EmptyProtocolBecomesSSH) {
  Profile p;
  NormalizeProfileDefaults(&p);
  EXPECT_EQ(p.Protocol, "ssh");
  EXPECT_EQ(p.Port, 22);
  ASSERT_TRUE(p.SSH);
  EXPECT_EQ(p.SSH->AuthMethods->size(), 3u);
  EXPECT_EQ(p.DisplayName, "SSH");
  EXPECT_TRUE(IsUUID(p.ID));
  EXPECT_FALSE(p.CreatedAt.IsZero());
  NormalizeProfileDefaults(nullptr);  // harmless
}

// An unknown protocol still gets a timeout and a name, but no port and no block.
TEST(Normalize, UnsupportedProtocolGetsCommonFieldsOnly) {
  Profile p;
  p.Protocol = "ftp";
  NormalizeProfileDefaults(&p);
  // "SSH" is merely the fallback label here. The port of 0 and the absent block show that the
  // profile is not treated as an ssh one.
  EXPECT_EQ(p.DisplayName, "SSH");
  EXPECT_EQ(p.Port, 0);
  EXPECT_FALSE(p.SSH);
  EXPECT_EQ(p.ConnectTimeout, 30);
}

// A host becomes the display name, and so does a VNC host when the plain host is empty. With
// neither, the protocol's label is used. In the last row a telnet profile that carries a VNC block
// is named "v", so the VNC host counts whatever the protocol is.
TEST(Normalize, DisplayNameChoices) {
  struct Case {
    std::string protocol, host, vncHost, want;
  } cases[] = {
      {"vnc", "", "vnc.local", "vnc.local"}, {"vnc", "", "", "VNC"},     {"irc", "", "", "IRC"},
      {"raw", "", "", "RAW TCP"},            {"github", "", "", "GitHub"}, {"telnet", "", "", "Telnet"},
      {"ssh", "box", "", "box"},             {"telnet", "", "v", "v"},
  };
  for (const auto& c : cases) {
    Profile p;
    p.Protocol = c.protocol;
    p.Host = c.host;
    // The block is added just for rows that name a VNC host, so the other rows also cover a
    // profile without one.
    if (!c.vncHost.empty()) {
      p.VNC = VNCConfig{};
      p.VNC->VNCHost = c.vncHost;
    }
    NormalizeProfileDefaults(&p);
    EXPECT_EQ(p.DisplayName, c.want) << c.protocol;
  }
  Profile blank;
  // Three spaces count as a name. The check is for an empty string and does not trim.
  blank.DisplayName = "   ";
  NormalizeProfileDefaults(&blank);
  EXPECT_EQ(blank.DisplayName, "   ");
}

// Starts from partly filled JSON, where missing keys read as empty, and checks which values are
// replaced and which are kept. The rules differ by field, so each input mixes values from both
// sides.
TEST(Normalize, BlockFillsAndSecretModes) {
  auto p = *FromJSONText<Profile>(R"({"protocol":"ssh","connectTimeout":-4,
      "ssh":{"authMethods":[],"jumpHosts":[{"host":"j","secretMode":"prompt"}],
             "secretMode":"prompt","keySecretMode":"Saved"}})");
  NormalizeProfileDefaults(&p);
  // A negative timeout is kept. Zero is what counts as missing here, as the ftp test shows by
  // getting 30.
  EXPECT_EQ(p.ConnectTimeout, -4);
  // An empty list of methods is filled just like an unset one.
  EXPECT_EQ(p.SSH->AuthMethods->size(), 3u);
  EXPECT_EQ(p.SSH->SecretMode, "ask-every-time");
  // The match on "prompt" is exact and other non-empty text is left alone, so "Saved" keeps its
  // capital.
  EXPECT_EQ(p.SSH->KeySecretMode, "Saved");
  // The rewrite covers the block's own mode fields and does not reach into the jump hosts, where
  // "prompt" stays.
  EXPECT_EQ((*p.SSH->JumpHosts)[0].SecretMode, "prompt");
  // Missing port forwards become an empty list, while missing login scripts stay unset. In JSON
  // that is the difference between [] and null.
  EXPECT_EQ(p.SSH->PortForwards->size(), 0u);
  EXPECT_FALSE(p.SSH->LoginScripts);
  EXPECT_EQ(p.SSH->KeepaliveInterval, 30);

  auto v = *FromJSONText<Profile>(
      R"({"protocol":"vnc","vnc":{"quality":-1,"secretMode":"prompt","sshSecretMode":"prompt"}})");
  NormalizeProfileDefaults(&v);
  // Quality has another rule than the timeout: a negative number is replaced by 6, and 0 is a real
  // setting that stays, as the next profile shows.
  EXPECT_EQ(v.VNC->Quality, 6);
  EXPECT_EQ(v.VNC->SecretMode, "ask-every-time");
  EXPECT_EQ(v.VNC->SSHSecretMode, "ask-every-time");
  EXPECT_EQ(v.VNC->VNCPort, 5900);
  auto v0 = *FromJSONText<Profile>(R"({"protocol":"vnc","vnc":{"quality":0}})");
  NormalizeProfileDefaults(&v0);
  EXPECT_EQ(v0.VNC->Quality, 0);

  auto g = *FromJSONText<Profile>(R"({"protocol":"github","github":{"secretMode":"prompt"}})");
  NormalizeProfileDefaults(&g);
  EXPECT_EQ(g.Host, kGitHubPublicHost);
  EXPECT_EQ(g.GitHub->SecretMode, "ask-every-time");
  EXPECT_EQ(g.GitHub->RefreshIntervalSecs, 300);
  // A host that is already set wins over the public default, even when the github block itself is
  // absent.
  auto g2 = *FromJSONText<Profile>(R"({"protocol":"github","host":"ghe.local"})");
  NormalizeProfileDefaults(&g2);
  EXPECT_EQ(g2.Host, "ghe.local");

  auto i = *FromJSONText<Profile>(
      R"({"protocol":"irc","irc":{"serverPasswordMode":"prompt","nickServMode":"prompt","sshSecretMode":""}})");
  NormalizeProfileDefaults(&i);
  EXPECT_EQ(i.IRC->ServerPasswordMode, "ask-every-time");
  EXPECT_EQ(i.IRC->NickServMode, "ask-every-time");
  // An empty mode becomes "saved", whereas "prompt" becomes "ask-every-time".
  EXPECT_EQ(i.IRC->SSHSecretMode, "saved");
  // NewProfile turns this on for irc, but here the key is missing and reads as false. A plain bool
  // cannot tell that from a deliberate false, so it has to stay as it is.
  EXPECT_FALSE(i.IRC->AutoReconnect);  // booleans are never changed

  // Filling goes down into the list's entries: a preset without an id gets a fresh one, and an
  // empty format becomes "text".
  auto r = *FromJSONText<Profile>(R"({"protocol":"raw","raw":{"payloadPresets":[{"name":"a"}]}})");
  NormalizeProfileDefaults(&r);
  EXPECT_TRUE(IsUUID((*r.RAW->PayloadPresets)[0].ID));
  EXPECT_EQ((*r.RAW->PayloadPresets)[0].Format, "text");
}

// Running the function on its own result must change nothing. The first pass creates an id and a
// creation time, so a version that made new ones on each call would fail here.
TEST(Normalize, IsIdempotent) {
  for (const char* proto : kProtocols) {
    Profile p;
    p.Protocol = proto;
    NormalizeProfileDefaults(&p);
    Profile again = p;
    NormalizeProfileDefaults(&again);
    EXPECT_EQ(again, p) << proto;
  }
}

// Default blocks must be separate values. If both profiles pointed at one default list, the push
// through a would leave four methods in b instead of three.
TEST(Normalize, AbsentBlockIsACopyNotShared) {
  Profile a, b;
  a.Protocol = b.Protocol = "ssh";
  NormalizeProfileDefaults(&a);
  NormalizeProfileDefaults(&b);
  a.SSH->AuthMethods->push_back("x");
  EXPECT_EQ(b.SSH->AuthMethods->size(), 3u);
}

// Every key of every record, each with a value other than its default, in the
// order the record writes them: reading and writing again gives the same
// bytes, so a key dropped or renamed on one side shows here.
TEST(RecordJSON, EveryKeyRoundTripsByteForByte) {
  // The small records are written once and spliced into the larger ones: this step appears inside
  // both the ssh and the telnet text. Changing it therefore changes the input and the expected
  // output of those rows together.
  const std::string step = R"({"type":"send","value":"ls","timeout":5})";
  const std::string jump =
      R"({"host":"j","port":2222,"username":"u","authMethod":"password","secretMode":"prompt","privateKeyPath":"/k"})";
  const std::string fwd =
      R"({"id":"f","direction":"local","bindHost":"127.0.0.1","bindPort":8080,"destHost":"db","destPort":5432,"enabled":true,"label":"L"})";
  const std::string preset = R"({"id":"p","name":"n","payload":"ff","format":"hex"})";
  // The compiler joins neighbouring literals before any + is applied, so each + here has a
  // std::string on one side. The pieces must keep their commas and brackets matched across the
  // joins.
  const std::string ssh =
      R"({"authMethods":["password"],"secretMode":"saved","privateKeyPath":"/id","keySecretMode":"saved",)"
      R"("hostKeyPolicy":"ask","terminalType":"xterm","keepaliveInterval":7,"keepaliveCountMax":3,"compression":true,)"
      R"("agentAuth":true,"agentForwarding":true,"autoReconnect":true,"maxReconnectTries":4,"loginScripts":[)" + step +
      R"(],"totpSecret":"T","proxyType":"socks5","proxyHost":"ph","proxyPort":1080,"proxyUsername":"pu",)"
      R"("proxyPassword":"pp","jumpHosts":[)" + jump + R"(],"portForwards":[)" + fwd +
      R"(],"startupCommand":"top","envVars":{"LANG":"C"}})";
  const std::string telnet =
      R"({"localEcho":true,"lineEnding":"crlf","terminalType":"vt100","encoding":"utf-8","negotiationDebug":true,)"
      R"("lineMode":true,"autoReconnect":true,"maxReconnectTries":2,"loginScripts":[)" + step + "]}";
  const std::string raw =
      R"({"autoReconnect":true,"lineEnding":"lf","encoding":"latin1","showTimestamps":true,"showDirection":true,"payloadPresets":[)" +
      preset + "]}";
  const std::string github = R"({"baseURL":"https://ghe/api","secretMode":"saved","refreshIntervalSecs":60})";
  // This is a fragment without braces, because the tunnel keys stand directly among the keys of
  // the vnc and irc records. It closes the vnc object, but in irc more keys follow, which is why
  // the next piece there starts with a comma.
  const std::string tunnel =
      R"("sshTunnel":true,"sshHost":"sh","sshPort":2022,"sshUsername":"su","sshAuthMethod":"key",)"
      R"("sshSecretMode":"saved","sshPrivateKeyPath":"/sk","sshAgentAuth":true)";
  const std::string vnc = R"({"vncHost":"vh","vncPort":5901,"secretMode":"saved","viewOnly":true,"scaleToFit":true,)"
                          R"("quality":3,"sharedSession":true,)" + tunnel + "}";
  const std::string irc = R"({"nick":"n","realName":"r","useTLS":true,"serverPasswordRequired":true,)"
                          R"("serverPasswordMode":"saved","nickServIdentify":true,"nickServAccount":"acc",)"
                          R"("nickServMode":"saved","autoJoinRooms":["#a"],)" + tunnel +
                          R"(,"autoReconnect":true,"maxReconnectTries":9})";
  // Holds six protocol blocks at once although the protocol is ssh. Reading and writing go by the
  // blocks that are present, not by the protocol name. The three times are one second apart so
  // that a swap would show.
  const std::string profile =
      R"({"id":"i","displayName":"d","description":"de","protocol":"ssh","host":"h","port":2200,"username":"u",)"
      R"("tags":["t"],"folder":"f","environment":"prod","notes":"no","favourite":true,)"
      R"("lastConnected":"2023-11-14T22:13:20Z","connectTimeout":11,"readTimeout":12,)"
      R"("createdAt":"2023-11-14T22:13:21Z","updatedAt":"2023-11-14T22:13:22Z","terminalFontFamily":"mono",)"
      R"("terminalFontSize":15,"terminalScrollback":500,"terminalCursorStyle":"bar","ssh":)" + ssh +
      R"(,"telnet":)" + telnet + R"(,"raw":)" + raw + R"(,"github":)" + github + R"(,"vnc":)" + vnc +
      R"(,"irc":)" + irc + "}";
  // The error text must be non-empty, since the key is left out otherwise. The same goes for the
  // two ids in the audit entry below.
  const std::string session =
      R"({"id":"s","profileId":"p","profileName":"pn","protocol":"ssh","host":"h","port":22,"state":"connected",)"
      R"("tabName":"t","pinned":true,"connectedAt":"2023-11-14T22:13:20Z","error":"e"})";
  const std::string known =
      R"({"id":"k","host":"h","port":22,"keyType":"ssh-ed25519","fingerprint":"SHA256:x","publicKey":"AAAA",)"
      R"("firstSeen":"2023-11-14T22:13:20Z","lastSeen":"2023-11-14T22:13:21Z","trusted":true})";
  const std::string audit =
      R"({"id":"a","timestamp":"2023-11-14T22:13:20Z","action":"connect","profileId":"p","sessionId":"s","details":"d"})";
  const std::string snippet =
      R"({"id":"n","name":"nm","command":"ls","description":"d","folder":"f","tags":["x"],)"
      R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:21Z"})";
  // The dates of this record are plain strings passed through untouched, so "2023" must come back
  // as "2023", unlike the parsed times in the records above.
  const std::string repo =
      R"({"fullName":"o/r","name":"r","owner":"o","description":"d","htmlURL":"https://h","defaultBranch":"main",)"
      R"("latestCommitter":"c","latestCommitAt":"2023","private":true,"fork":true,"archived":true,"language":"C",)"
      R"("stars":3,"pushedAt":"2024","updatedAt":"2025"})";
  const std::string prefs =
      R"({"theme":"dark","terminalTheme":"tt","defaultProtocol":"ssh","confirmOnClose":true,"confirmOnDisconnect":true,)"
      R"("showStatusBar":true,"sidebarWidth":250,"defaultFontFamily":"mono","defaultFontSize":13,)"
      R"("defaultScrollback":900,"defaultCursorStyle":"underline","useNativePaste":true,"localShell":"/bin/zsh",)"
      R"("keelmawEnabled":true})";

  // The first argument serves for its type alone: decltype picks the record to read. A failed read
  // is returned as text, so it shows up as a mismatch beside the record's name and the remaining
  // rows are still compared.
  auto again = [](auto record, const std::string& text) {
    auto v = FromJSONText<decltype(record)>(text);
    if (!v) return std::string("read failed: ") + v.error().Text();
    return DumpJSON(Json(*v));
  };
  struct Case {
    const char* name;
    std::string text, got;
  } cases[] = {
      {"LoginScriptStep", step, again(LoginScriptStep{}, step)},
      {"JumpHost", jump, again(JumpHost{}, jump)},
      {"PortForward", fwd, again(PortForward{}, fwd)},
      {"PayloadPreset", preset, again(PayloadPreset{}, preset)},
      {"SSHConfig", ssh, again(SSHConfig{}, ssh)},
      {"TelnetConfig", telnet, again(TelnetConfig{}, telnet)},
      {"RAWConfig", raw, again(RAWConfig{}, raw)},
      {"GitHubConfig", github, again(GitHubConfig{}, github)},
      {"VNCConfig", vnc, again(VNCConfig{}, vnc)},
      {"IRCConfig", irc, again(IRCConfig{}, irc)},
      {"Profile", profile, again(Profile{}, profile)},
      {"SessionInfo", session, again(SessionInfo{}, session)},
      {"KnownHost", known, again(KnownHost{}, known)},
      {"AuditEntry", audit, again(AuditEntry{}, audit)},
      {"Snippet", snippet, again(Snippet{}, snippet)},
      {"GitHubRepo", repo, again(GitHubRepo{}, repo)},
      {"AppPreferences", prefs, again(AppPreferences{}, prefs)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.text) << c.name;
}

// The empty form of each record: which keys are null, which are left out.
TEST(RecordJSON, EmptyRecordsKeepTheirForm) {
  // These rows write default-built records without reading them back, so they fix the writer's
  // form alone. Unset lists are null, and unset times are the year 1 string. The session's error,
  // the audit entry's two ids and the profile's protocol blocks are missing from the text, whereas
  // the profile's lastConnected stays as null.
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"LoginScriptStep", DumpJSON(Json(LoginScriptStep{})), R"({"type":"","value":"","timeout":0})"},
      {"SSHConfig", DumpJSON(Json(SSHConfig{})), 
       R"({"authMethods":null,"secretMode":"","privateKeyPath":"","keySecretMode":"","hostKeyPolicy":"","terminalType":"",)"
       R"("keepaliveInterval":0,"keepaliveCountMax":0,"compression":false,"agentAuth":false,"agentForwarding":false,)"
       R"("autoReconnect":false,"maxReconnectTries":0,"loginScripts":null,"totpSecret":"","proxyType":"","proxyHost":"",)"
       R"("proxyPort":0,"proxyUsername":"","proxyPassword":"","jumpHosts":null,"portForwards":null,"startupCommand":"",)"
       R"("envVars":null})"},
      {"TelnetConfig", DumpJSON(Json(TelnetConfig{})), 
       R"({"localEcho":false,"lineEnding":"","terminalType":"","encoding":"","negotiationDebug":false,"lineMode":false,)"
       R"("autoReconnect":false,"maxReconnectTries":0,"loginScripts":null})"},
      {"RAWConfig", DumpJSON(Json(RAWConfig{})), 
       R"({"autoReconnect":false,"lineEnding":"","encoding":"","showTimestamps":false,"showDirection":false,"payloadPresets":null})"},
      {"IRCConfig", DumpJSON(Json(IRCConfig{})),
       R"({"nick":"","realName":"","useTLS":false,"serverPasswordRequired":false,"serverPasswordMode":"","nickServIdentify":false,)"
       R"("nickServAccount":"","nickServMode":"","autoJoinRooms":null,"sshTunnel":false,"sshHost":"","sshPort":0,)"
       R"("sshUsername":"","sshAuthMethod":"","sshSecretMode":"","sshPrivateKeyPath":"","sshAgentAuth":false,)"
       R"("autoReconnect":false,"maxReconnectTries":0})"},
      {"Profile", DumpJSON(Json(Profile{})), 
       R"({"id":"","displayName":"","description":"","protocol":"","host":"","port":0,"username":"","tags":null,"folder":"",)"
       R"("environment":"","notes":"","favourite":false,"lastConnected":null,"connectTimeout":0,"readTimeout":0,)"
       R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","terminalFontFamily":"",)"
       R"("terminalFontSize":0,"terminalScrollback":0,"terminalCursorStyle":""})"},
      {"SessionInfo", DumpJSON(Json(SessionInfo{})), 
       R"({"id":"","profileId":"","profileName":"","protocol":"","host":"","port":0,"state":"","tabName":"",)"
       R"("pinned":false,"connectedAt":"0001-01-01T00:00:00Z"})"},
      {"AuditEntry", DumpJSON(Json(AuditEntry{})), 
       R"({"id":"","timestamp":"0001-01-01T00:00:00Z","action":"","details":""})"},
      {"Snippet", DumpJSON(Json(Snippet{})), 
       R"({"id":"","name":"","command":"","description":"","folder":"","tags":null,)"
       R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
  };
  // A non-fatal check lets one run report each record whose form has changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tq::models
