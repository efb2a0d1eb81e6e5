/*
 * Checks the profile validators by building a profile that passes, breaking chosen fields and
 * comparing the resulting errors by field path, message and order. Most tests start from Valid()
 * and collect the result through Errs(), so an error in the list can be traced to the test's own
 * edit. Other tests call a protocol's validator directly, for null blocks or for rules that
 * concern one block. A validator returns no value when nothing is wrong, and otherwise an error
 * list whose order is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>

#include "validation/validation.hpp"

namespace tq::validation {
namespace {

using models::NewProfile;
using models::Profile;

// Turns the no-value result of a valid profile into an empty list, so that tests can compare lists
// without checking for a value first.
std::vector<ValidationError> Errs(const Profile& p) {
  auto v = ValidateProfile(&p);
  return v ? v->Errors : std::vector<ValidationError>{};
}

// Fills in what the defaults lack for a profile to pass. The fields are set for every protocol,
// whether it needs them or not; the VNC host sits in its own block, which exists only for some
// profiles.
Profile Valid(const std::string& proto) {
  Profile p = NewProfile(proto);
  p.DisplayName = "n";
  p.Host = "example.org";
  p.Username = "alice";
  if (p.VNC) p.VNC->VNCHost = "vnc.example.org";
  return p;
}

// The other tests rest on this one: if a default profile had an error of its own, their exact
// error lists would no longer match.
TEST(ValidateProfile, ValidDefaultsPass) {
  for (const char* proto : {"ssh", "telnet", "raw", "github", "vnc", "irc"}) {
    Profile p = Valid(proto);
    auto v = ValidateProfile(&p);
    EXPECT_FALSE(v) << proto << ": " << (v ? v->Text() : "");
  }
}

TEST(ValidateProfile, NilAndOrderAndText) {
  auto nil = ValidateProfile(nullptr);
  ASSERT_TRUE(nil);
  ASSERT_EQ(nil->Errors.size(), 1u);
  EXPECT_EQ(nil->Errors[0], (ValidationError{"profile", "profile must not be nil"}));
  // A lone error, not a list: no "validation failed: " in front.
  EXPECT_EQ(nil->AsError().Text(), "profile: profile must not be nil");
  // A lone error is also written to JSON as a plain object, not as an array with one element.
  EXPECT_EQ(Json(*nil).dump(), R"({"field":"profile","message":"profile must not be nil"})");
  EXPECT_EQ(ValidateIRCConfig(nullptr)->Text(), "irc: IRC configuration must not be nil");

  // Three faults at once show that validation does not stop at the first. A display name of blanks
  // counts as empty. An unknown protocol gives just the protocol error, with nothing about the
  // configuration blocks.
  Profile p = Valid("ssh");
  p.ID = "";
  p.DisplayName = "   ";
  p.Protocol = "ftp";
  auto v = ValidateProfile(&p);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->Errors.size(), 3u);
  EXPECT_EQ(v->Text(),
            "validation failed: id: profile ID must not be empty; displayName: display name must not be empty; "
            "protocol: unsupported protocol \"ftp\"");
  // The prefix belongs to the list form and appears even when the list is empty.
  EXPECT_EQ(ValidationErrors{}.Text(), "validation failed: ");
  EXPECT_TRUE(v->AsError().Is("validation"));
}

// Each case edits a fresh SSH profile. Both ends of a range are tried from inside and outside
// where it matters: ports 1 and 65535 pass, 0 and 65536 do not. Blanks around a host are tolerated
// but not inside it, and the colons of ::1 are not mistaken for a URI scheme.
TEST(ValidateProfile, CommonRanges) {
  struct Case {
    std::function<void(Profile&)> edit;
    std::string field, message;  // empty field: valid
  } cases[] = {
      {[](Profile& p) { p.Port = 0; }, "port", "port must be between 1 and 65535"},
      {[](Profile& p) { p.Port = 65536; }, "port", "port must be between 1 and 65535"},
      {[](Profile& p) { p.Port = 1; }, "", ""},
      {[](Profile& p) { p.Port = 65535; }, "", ""},
      {[](Profile& p) { p.TerminalFontSize = 0; }, "terminalFontSize", "font size must be between 1 and 72"},
      {[](Profile& p) { p.TerminalFontSize = 73; }, "terminalFontSize", "font size must be between 1 and 72"},
      {[](Profile& p) { p.TerminalFontSize = 72; }, "", ""},
      {[](Profile& p) { p.ConnectTimeout = -1; }, "connectTimeout", "connect timeout must not be negative"},
      {[](Profile& p) { p.ReadTimeout = -1; }, "readTimeout", "read timeout must not be negative"},
      {[](Profile& p) { p.TerminalScrollback = -1; }, "terminalScrollback", "scrollback must not be negative"},
      {[](Profile& p) { p.Host = "  example.org "; }, "", ""},
      {[](Profile& p) { p.Host = "exa mple"; }, "host", "host must not contain whitespace"},
      {[](Profile& p) { p.Host = "ssh://x"; }, "host", "host must not include a URI scheme"},
      {[](Profile& p) { p.Host = "-oProxyCommand=x"; }, "host", "host must not begin with a hyphen"},
      {[](Profile& p) { p.Host = "::1"; }, "", ""},
      {[](Profile& p) { p.Host = ""; }, "host", "host must not be empty"},
      {[](Profile& p) { p.Username = ""; }, "username", "username is required for SSH connections"},
      {[](Profile& p) { p.Username = "al\tice"; }, "username", "username must not contain control characters"},
  };
  for (const auto& c : cases) {
    Profile p = Valid("ssh");
    c.edit(p);
    auto errs = Errs(p);
    if (c.field.empty()) {
      EXPECT_TRUE(errs.empty()) << (errs.empty() ? "" : errs[0].Text());
    } else {
      // Exactly one error is expected, so a bad value must not trip a second rule as well; an
      // empty host, for example, reports just that it is empty.
      ASSERT_EQ(errs.size(), 1u) << c.message;
      EXPECT_EQ(errs[0], (ValidationError{c.field, c.message}));
    }
  }
}

TEST(ValidateProfile, MissingBlocks) {
  struct Case {
    std::string proto, field, message;
  } cases[] = {
      {"ssh", "ssh", "SSH configuration is required for SSH protocol"},
      {"telnet", "telnet", "Telnet configuration is required for Telnet protocol"},
      {"raw", "raw", "RAW configuration is required for RAW protocol"},
      {"irc", "irc", "IRC configuration is required for IRC protocol"},
      {"github", "github", "GitHub configuration is required for GitHub protocol"},
      {"vnc", "vnc", "VNC configuration is required for VNC protocol"},
  };
  for (const auto& c : cases) {
    Profile p = Valid(c.proto);
    // All blocks are removed, not just the one under test. The single error then shows that a
    // profile is asked for the block of its own protocol and no other.
    p.SSH.reset();
    p.Telnet.reset();
    p.RAW.reset();
    p.IRC.reset();
    p.GitHub.reset();
    p.VNC.reset();
    auto errs = Errs(p);
    ASSERT_EQ(errs.size(), 1u) << c.proto;
    EXPECT_EQ(errs[0], (ValidationError{c.field, c.message}));
  }
  // Given null directly, a block's validator words the error differently from ValidateProfile: the
  // block must not be nil, instead of being required for the protocol.
  EXPECT_EQ(*ValidateGitHubConfig(nullptr)->Errors.begin(),
            (ValidationError{"github", "GitHub configuration must not be nil"}));
  EXPECT_EQ(ValidateVNCConfig("", nullptr)->Errors[0].Message, "VNC configuration must not be nil");
  EXPECT_EQ(ValidateIRCConfig(nullptr)->Errors[0].Message, "IRC configuration must not be nil");
}

TEST(ValidateSSH, BlockItemsInOrder) {
  Profile p = Valid("ssh");
  // A reference into the profile, so the edits below are seen by Errs(p).
  auto& c = *p.SSH;
  // The first method is supported and draws no error; the message names just the second.
  c.AuthMethods = std::vector<std::string>{"password", "gssapi"};
  c.SecretMode = "prompt";
  c.KeySecretMode = "";
  c.HostKeyPolicy = "yolo";
  c.KeepaliveInterval = -1;
  c.KeepaliveCountMax = -1;
  // The first jump host breaks three rules, with a blank user name counted as empty. The second is
  // valid, so no entry for jumpHosts[1] may appear.
  c.JumpHosts = std::vector<models::JumpHost>{{"", 0, " ", "x", "prompt", ""}, {"ok", 22, "u", "", "prompt", ""}};
  // Port 0 is below the range and 70000 above it. The destination port is reported before the
  // destination host, although the host comes first in the struct.
  c.PortForwards = std::vector<models::PortForward>{{"", "sideways", "", 0, " ", 70000, false, ""}};
  // The font size is a common field, yet its error comes last, after those of the SSH block.
  p.TerminalFontSize = 0;
  auto errs = Errs(p);
  std::vector<ValidationError> want = {
      {"ssh.authMethods", "unsupported authentication method \"gssapi\""},
      {"ssh.secretMode", "unsupported secret mode \"prompt\""},
      {"ssh.keySecretMode", "unsupported key secret mode \"\""},
      {"ssh.hostKeyPolicy", "unsupported host key policy \"yolo\""},
      {"ssh.keepaliveInterval", "keepalive interval must not be negative"},
      {"ssh.keepaliveCountMax", "keepalive count max must not be negative"},
      {"ssh.jumpHosts[0].host", "jump host address must not be empty"},
      {"ssh.jumpHosts[0].port", "jump host port must be between 1 and 65535"},
      {"ssh.jumpHosts[0].username", "jump host username must not be empty"},
      {"ssh.portForwards[0].direction", "unsupported forwarding direction \"sideways\""},
      {"ssh.portForwards[0].bindPort", "bind port must be between 1 and 65535"},
      {"ssh.portForwards[0].destPort", "destination port must be between 1 and 65535"},
      {"ssh.portForwards[0].destHost", "destination host must not be empty"},
      {"terminalFontSize", "font size must be between 1 and 72"},
  };
  EXPECT_EQ(errs, want);
  // The other faults are still in place, so only the first error is compared. An empty list of
  // methods is an error of its own, different from an unsupported entry.
  c.AuthMethods = std::vector<std::string>{};
  EXPECT_EQ(ValidateSSHConfig(c)->Errors[0],
            (ValidationError{"ssh.authMethods", "at least one authentication method is required"}));
}

TEST(ValidateTelnetRaw, Items) {
  Profile t = Valid("telnet");
  // Line ending names are case-sensitive: crlf is a valid name, CRLF is not.
  t.Telnet->LineEnding = "CRLF";
  t.Telnet->Encoding = " ";
  EXPECT_EQ(Errs(t), (std::vector<ValidationError>{{"telnet.lineEnding", "unsupported line ending \"CRLF\""},
                                                   {"telnet.encoding", "encoding must not be empty"}}));
  Profile r = Valid("raw");
  // The preset lands at index 0, so the default list exists and is empty. The errors concern the
  // blank name and the unknown format; nothing is said about the zz payload.
  r.RAW->PayloadPresets->push_back({"", " ", "zz", "binary"});
  EXPECT_EQ(Errs(r), (std::vector<ValidationError>{
                         {"raw.payloadPresets[0].name", "payload preset name must not be empty"},
                         {"raw.payloadPresets[0].format", "unsupported payload format \"binary\""}}));
}

TEST(ValidateGitHub, BaseURLRules) {
  struct Case {
    std::string url;
    std::vector<std::string> messages;
  } cases[] = {
      {"https://api.example.com", {}},
      {"https://ghe.local/api/v3", {}},
      {"http://localhost:8080/api", {}},
      {"http://LOCALHOST", {}},
      {"http://127.0.0.1:9", {}},
      {"http://[::1]:9/x", {}},
      {"http://example.com", {"API base URL must use HTTPS unless it points to loopback"}},
      {"ftp://localhost", {"API base URL must use HTTPS unless it points to loopback"}},
      {"https://u:p@api.example.com", {"API base URL must not include credentials"}},
      {"http://u@example.com",
       {"API base URL must not include credentials", "API base URL must use HTTPS unless it points to loopback"}},
      {"api.example.com", {"API base URL must be an absolute HTTPS URL"}},
      {"", {"API base URL must be an absolute HTTPS URL"}},
      {"https://", {"API base URL must be an absolute HTTPS URL"}},
  };
  for (const auto& c : cases) {
    models::GitHubConfig g{c.url, "saved", 0};
    auto v = ValidateGitHubConfig(&g);
    std::vector<std::string> got;
    // No value means the URL was accepted, which leaves the list empty, as the valid cases expect.
    if (v)
      for (auto& e : v->Errors) {
        EXPECT_EQ(e.Field, "github.baseURL");
        got.push_back(e.Message);
      }
    EXPECT_EQ(got, c.messages) << c.url;
  }
  // 0 is accepted although it lies below the minimum of 60; the limit applies to other values, so
  // 59 and -5 are rejected.
  for (int64_t secs : {0, 60, 3600}) {
    models::GitHubConfig g{"https://x", "saved", secs};
    EXPECT_FALSE(ValidateGitHubConfig(&g)) << secs;
  }
  for (int64_t secs : {59, -5}) {
    models::GitHubConfig g{"https://x", "saved", secs};
    EXPECT_EQ(ValidateGitHubConfig(&g)->Errors[0].Message, "refresh interval must be at least 60 seconds");
  }
}

TEST(ValidateVNC, HostPortQualityTunnel) {
  Profile p = Valid("vnc");
  // With both hosts empty there is one error, reported against the VNC field and not the common
  // one.
  p.Host = "";
  p.VNC->VNCHost = "";
  EXPECT_EQ(Errs(p), (std::vector<ValidationError>{{"vnc.vncHost", "host must not be empty"}}));
  // The profile's own host stands in for an empty VNC host, so the same profile now passes.
  p.Host = "fallback.example";
  EXPECT_TRUE(Errs(p).empty());
  // Both ends of the quality range are valid; the next loop tries the values just outside.
  for (int64_t q : {0, 9}) {
    p.VNC->Quality = q;
    EXPECT_TRUE(Errs(p).empty());
  }
  for (int64_t q : {-1, 10}) {
    p.VNC->Quality = q;
    EXPECT_EQ(Errs(p), (std::vector<ValidationError>{{"vnc.quality", "quality must be between 0 and 9"}}));
  }
  // Quality is put back in range, so the lists below hold nothing but tunnel errors.
  p.VNC->Quality = 6;
  p.VNC->SSHHost = "";
  p.VNC->SSHUsername = "";
  EXPECT_TRUE(Errs(p).empty());  // tunnel off: tunnel fields unchecked
  // Switching the tunnel on brings its fields into play: the empty host and user name that passed
  // a moment ago are now errors.
  p.VNC->SSHTunnel = true;
  p.VNC->SSHPort = 0;
  p.VNC->SSHAuthMethod = "agent";
  EXPECT_EQ(Errs(p), (std::vector<ValidationError>{
                         {"vnc.sshHost", "host must not be empty"},
                         {"vnc.sshPort", "port must be between 1 and 65535"},
                         {"vnc.sshUsername", "SSH username is required when tunnelling"},
                         {"vnc.sshAuthMethod", "unsupported SSH auth method \"agent\""},
                     }));
}

// A nickname may begin with a letter or one of the special characters, but not with a digit or a
// hyphen, which are accepted further in, as in a1-b. Bytes outside ASCII are refused.
TEST(ValidateIRC, NickRule) {
  struct Case {
    std::string nick;
    bool ok;
  } cases[] = {{"quorl", true}, {"?odd", true},  {"a1-b", true},    {"[x]^_`{|}", true}, {"1abc", false},
               {"-abc", false}, {"a~b", false},  {"n\xc3\xa9", false}, {"a b", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidNick(c.nick), c.ok) << c.nick;
  // A copy of the default block, so each edit below changes the nickname alone.
  models::IRCConfig c = *NewProfile("irc").IRC;
  // A blank nickname is reported as missing, not as malformed; 9lives is present but breaks the
  // rule on the first character.
  c.Nick = " ";
  EXPECT_EQ(ValidateIRCConfig(&c)->Errors[0], (ValidationError{"irc.nick", "nickname is required"}));
  c.Nick = "9lives";
  EXPECT_EQ(ValidateIRCConfig(&c)->Errors[0], (ValidationError{"irc.nick", "nickname is not valid for IRC"}));
}

// The limit is 50 characters with the prefix counted: # and 49 letters pass, # and 50 do not. A
// name with ! needs five capitals or digits and then at least one more character, so !ABC12x
// passes while !ABC12 has nothing after its identifier.
TEST(ValidateIRC, ChannelRuleAndRooms) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"#go", true},           {"&local", true},        {"+x", true},      {"#", false},
               {"go", false},           {"#" + std::string(49, 'a'), true}, {"#" + std::string(50, 'a'), false},
               {"#a,b", false},         {"#a:b", false},         {"#a b", false},   {"!ABC12x", true},
               {"!abc12x", false},      {"!ABC12", false},       {"#a\x07", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidChannel(c.name), c.ok) << c.name;

  models::IRCConfig c = *NewProfile("irc").IRC;
  // Rooms are compared without regard to case, so #go repeats #Go. A malformed name is still
  // remembered: the second bad gets the prefix error and the duplicate error, in that order. A
  // blank entry gets just the error for being empty.
  c.AutoJoinRooms = std::vector<std::string>{"#Go", " ", "#go", "bad", "bad"};
  auto v = ValidateIRCConfig(&c);
  std::vector<ValidationError> want = {
      {"irc.autoJoinRooms[1]", "room name must not be empty"},
      {"irc.autoJoinRooms[2]", "room is listed more than once"},
      {"irc.autoJoinRooms[3]", "room name must start with a valid IRC channel prefix"},
      {"irc.autoJoinRooms[4]", "room name must start with a valid IRC channel prefix"},
      {"irc.autoJoinRooms[4]", "room is listed more than once"},
  };
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Errors, want);
}

TEST(ValidateIRC, OtherFields) {
  models::IRCConfig c = *NewProfile("irc").IRC;
  c.RealName = "a\nb";
  c.ServerPasswordMode = "prompt";
  // Identification is switched on together with the bad account name, so the account is in use
  // when it is checked.
  c.NickServIdentify = true;
  c.NickServAccount = "acc\x01";
  c.MaxReconnectTries = -1;
  // The tunnel gets a valid host and user name, which leaves the secret mode as its one fault.
  c.SSHTunnel = true;
  c.SSHHost = "jump";
  c.SSHUsername = "u";
  c.SSHSecretMode = "x";
  auto v = ValidateIRCConfig(&c);
  // The order is the validator's, not that of the edits above: the tunnel's secret mode comes
  // before the reconnect count, although the count was set first.
  std::vector<ValidationError> want = {
      {"irc.realName", "real name must not contain control characters"},
      {"irc.serverPasswordMode", "unsupported secret mode \"prompt\""},
      {"irc.nickServAccount", "NickServ account must not contain control characters"},
      {"irc.sshSecretMode", "unsupported secret mode \"x\""},
      {"irc.maxReconnectTries", "max reconnect attempts must not be negative"},
  };
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Errors, want);
}

// One fault is placed in each of three groups to pin their order: names first, then the protocol's
// block, then the timeouts. Messages are covered elsewhere, so just the field paths are compared.
TEST(ValidateProfile, BlockItemsSitBetweenNameAndTimeouts) {
  Profile p = Valid("telnet");
  p.DisplayName = "";
  p.Telnet->Encoding = "";
  p.ConnectTimeout = -1;
  auto errs = Errs(p);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].Field, "displayName");
  EXPECT_EQ(errs[1].Field, "telnet.encoding");
  EXPECT_EQ(errs[2].Field, "connectTimeout");
}

}  // namespace
}  // namespace tq::validation
