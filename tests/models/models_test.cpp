#include <gtest/gtest.h>

#include "core/random.hpp"
#include "models/models.hpp"

namespace tq::models {
namespace {

const char* kProtocols[] = {"ssh", "telnet", "raw", "github", "vnc", "irc"};

TEST(NewProfile, DefaultsPerProtocol) {
  struct Case {
    std::string protocol;
    int64_t port;
  } cases[] = {{"ssh", 22}, {"telnet", 23}, {"raw", 23}, {"github", 443}, {"vnc", 5900}, {"irc", 6667},
               {"ftp", 0},  {"SSH", 0}};
  for (const auto& c : cases) {
    Profile p = NewProfile(c.protocol);
    EXPECT_EQ(p.Port, c.port) << c.protocol;
    EXPECT_TRUE(IsUUID(p.ID));
    EXPECT_EQ(p.CreatedAt, p.UpdatedAt);
    EXPECT_EQ(p.ConnectTimeout, 30);
    EXPECT_EQ(p.TerminalFontSize, 14);
    EXPECT_EQ(p.TerminalScrollback, 10000);
    EXPECT_EQ(p.TerminalCursorStyle, "block");
    EXPECT_TRUE(p.DisplayName.empty());
    int blocks = p.SSH.has_value() + p.Telnet.has_value() + p.RAW.has_value() + p.GitHub.has_value() +
                 p.VNC.has_value() + p.IRC.has_value();
    EXPECT_EQ(blocks, c.port == 0 ? 0 : 1) << c.protocol;
  }
  Profile g = NewProfile("github");
  EXPECT_EQ(g.Host, kGitHubPublicHost);
  EXPECT_EQ(g.GitHub->BaseURL, kGitHubPublicAPI);
  Profile irc = NewProfile("irc");
  EXPECT_EQ(irc.IRC->Nick, "quorl");
  EXPECT_EQ(irc.IRC->ServerPasswordMode, "ask-every-time");
  EXPECT_TRUE(irc.IRC->AutoReconnect);
}

TEST(ProfileJSON, NewSSHProfileShape) {
  Json j = NewProfile("ssh");
  EXPECT_EQ(j["ssh"]["authMethods"], Json::array({"publickey", "password", "keyboard-interactive"}));
  EXPECT_EQ(j["ssh"]["jumpHosts"], Json::array());
  EXPECT_EQ(j["ssh"]["portForwards"], Json::array());
  EXPECT_EQ(j["ssh"]["envVars"], Json::object());
  EXPECT_TRUE(j["ssh"]["loginScripts"].is_null());
  EXPECT_TRUE(j["lastConnected"].is_null());
  EXPECT_EQ(j["tags"], Json::array());
  for (const char* k : {"telnet", "raw", "github", "vnc", "irc"}) EXPECT_FALSE(j.contains(k)) << k;
  // field order is the record's order
  auto it = j.begin();
  EXPECT_EQ(it.key(), "id");
  EXPECT_EQ((++it).key(), "displayName");
}

TEST(ProfileJSON, EveryProtocolRoundTrips) {
  for (const char* proto : kProtocols) {
    Profile p = NewProfile(proto);
    p.DisplayName = "name \xe2\x9c\x93";
    p.LastConnected = Time::FromUnix(1700000000, 5000, 3600);
    p.Tags = std::vector<std::string>{"a", "b"};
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
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, p) << proto;
    EXPECT_EQ(DumpJSON(Json(*back)), text);
  }
}

TEST(RecordJSON, OmitWhenEmpty) {
  SessionInfo s;
  s.ID = "x";
  Json j = s;
  EXPECT_FALSE(j.contains("error"));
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
  EXPECT_TRUE(Json(sn)["tags"].is_null());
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

TEST(ProfileJSON, MissingKeysReadEmptyAndBadTypesFail) {
  auto p = FromJSONText<Profile>(R"({"id":"x","ssh":{"authMethods":null}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "x");
  ASSERT_TRUE(p->SSH);
  EXPECT_FALSE(p->SSH->AuthMethods);
  EXPECT_FALSE(p->Tags);
  EXPECT_TRUE(p->CreatedAt.IsZero());

  for (const char* bad : {R"({"port":"22"})", R"({"tags":"a"})", R"({"createdAt":"yesterday"})",
                          R"({"ssh":{"envVars":[1]}})", R"({"ssh":[]})", "{\"id\":", "[1,2"}) {
    auto r = FromJSONText<Profile>(bad);
    EXPECT_FALSE(r) << bad;
  }
}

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

TEST(Normalize, UnsupportedProtocolGetsCommonFieldsOnly) {
  Profile p;
  p.Protocol = "ftp";
  NormalizeProfileDefaults(&p);
  EXPECT_EQ(p.DisplayName, "SSH");
  EXPECT_EQ(p.Port, 0);
  EXPECT_FALSE(p.SSH);
  EXPECT_EQ(p.ConnectTimeout, 30);
}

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
    if (!c.vncHost.empty()) {
      p.VNC = VNCConfig{};
      p.VNC->VNCHost = c.vncHost;
    }
    NormalizeProfileDefaults(&p);
    EXPECT_EQ(p.DisplayName, c.want) << c.protocol;
  }
  Profile blank;
  blank.DisplayName = "   ";
  NormalizeProfileDefaults(&blank);
  EXPECT_EQ(blank.DisplayName, "   ");
}

TEST(Normalize, BlockFillsAndSecretModes) {
  auto p = *FromJSONText<Profile>(R"({"protocol":"ssh","connectTimeout":-4,
      "ssh":{"authMethods":[],"jumpHosts":[{"host":"j","secretMode":"prompt"}],
             "secretMode":"prompt","keySecretMode":"Saved"}})");
  NormalizeProfileDefaults(&p);
  EXPECT_EQ(p.ConnectTimeout, -4);
  EXPECT_EQ(p.SSH->AuthMethods->size(), 3u);
  EXPECT_EQ(p.SSH->SecretMode, "ask-every-time");
  EXPECT_EQ(p.SSH->KeySecretMode, "Saved");
  EXPECT_EQ((*p.SSH->JumpHosts)[0].SecretMode, "prompt");
  EXPECT_EQ(p.SSH->PortForwards->size(), 0u);
  EXPECT_FALSE(p.SSH->LoginScripts);
  EXPECT_EQ(p.SSH->KeepaliveInterval, 30);

  auto v = *FromJSONText<Profile>(
      R"({"protocol":"vnc","vnc":{"quality":-1,"secretMode":"prompt","sshSecretMode":"prompt"}})");
  NormalizeProfileDefaults(&v);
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
  auto g2 = *FromJSONText<Profile>(R"({"protocol":"github","host":"ghe.local"})");
  NormalizeProfileDefaults(&g2);
  EXPECT_EQ(g2.Host, "ghe.local");

  auto i = *FromJSONText<Profile>(
      R"({"protocol":"irc","irc":{"serverPasswordMode":"prompt","nickServMode":"prompt","sshSecretMode":""}})");
  NormalizeProfileDefaults(&i);
  EXPECT_EQ(i.IRC->ServerPasswordMode, "ask-every-time");
  EXPECT_EQ(i.IRC->NickServMode, "ask-every-time");
  EXPECT_EQ(i.IRC->SSHSecretMode, "saved");
  EXPECT_FALSE(i.IRC->AutoReconnect);  // booleans are never changed

  auto r = *FromJSONText<Profile>(R"({"protocol":"raw","raw":{"payloadPresets":[{"name":"a"}]}})");
  NormalizeProfileDefaults(&r);
  EXPECT_TRUE(IsUUID((*r.RAW->PayloadPresets)[0].ID));
  EXPECT_EQ((*r.RAW->PayloadPresets)[0].Format, "text");
}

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

TEST(Normalize, AbsentBlockIsACopyNotShared) {
  Profile a, b;
  a.Protocol = b.Protocol = "ssh";
  NormalizeProfileDefaults(&a);
  NormalizeProfileDefaults(&b);
  a.SSH->AuthMethods->push_back("x");
  EXPECT_EQ(b.SSH->AuthMethods->size(), 3u);
}

}  // namespace
}  // namespace tq::models
