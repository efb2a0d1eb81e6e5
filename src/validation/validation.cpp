/*
 * Checks a connection profile and returns each problem found as a pair of field path and message.
 * ValidateProfile runs the common checks, picks one branch by protocol, merges the findings of
 * that protocol's block validator into its own list and ends with the time-out and terminal
 * limits. The block validators fill a local list and pass it to Result, which turns an empty one
 * into nullopt. ValidateHost and ValidateUsername instead stop at their first problem, and callers
 * put their own path in place of its field name. Inputs are only read and no state is kept between
 * calls.
 */
#include "validation/validation.hpp"

#include "core/format.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace tq::validation {
namespace {

// Takes the full int64_t so that a value such as 65537 or -1 is judged as it stands; narrowing it
// to 16 bits first would turn 65537 into 1 and let it pass.
bool InPortRange(int64_t p) { return p >= 1 && p <= 65535; }

// Walks the text rune by rune and looks for code points below 0x20 or equal to 0x7F. Tab and line
// feed count as controls here, while code points from 0x80 upwards do not.
bool HasControl(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    if (r < 0x20 || r == 0x7F) return true;
    // DecodeRune reports through n how many bytes it used; the loop ends only because each step
    // moves forward by that amount.
    i += n;
  }
  return false;
}

// Merges the findings of a block into the profile's list. Only the entries are copied, not the
// Single flag, so the merged result keeps the list form even when it holds one error.
void AppendAll(ValidationErrors& into, const std::optional<ValidationErrors>& from) {
  if (!from) return;
  for (const auto& e : from->Errors) into.Errors.push_back(e);
}

// The common exit of the list validators: callers test the optional alone, so a list without
// errors must become nullopt and never an empty but present value.
std::optional<ValidationErrors> Result(ValidationErrors&& v) {
  if (v.HasErrors()) return std::move(v);
  return std::nullopt;
}

// The four tunnel checks shared by the VNC and IRC blocks.
void TunnelChecks(ValidationErrors& v, const std::string& prefix, const std::string& host, int64_t port,
                  const std::string& username, const std::string& authMethod) {
  // ValidateHost names its field "host", so only the message is taken and the path is built from
  // the prefix: "vnc" gives "vnc.sshHost", "irc" gives "irc.sshHost".
  if (auto e = ValidateHost(host)) v.Add(prefix + ".sshHost", e->Message);
  if (!InPortRange(port)) v.Add(prefix + ".sshPort", "port must be between 1 and 65535");
  // The empty case is caught first to give the tunnel's own wording, so ValidateUsername below can
  // only add its complaint about control characters.
  if (TrimSpace(username).empty()) {
    v.Add(prefix + ".sshUsername", "SSH username is required when tunnelling");
  } else if (auto e = ValidateUsername(username)) {
    v.Add(prefix + ".sshUsername", e->Message);
  }
  // Narrower than the SSH block's list: "keyboard-interactive" is accepted there but refused for a
  // tunnel.
  if (authMethod != "password" && authMethod != "publickey")
    v.Add(prefix + ".sshAuthMethod", Sprintf("unsupported SSH auth method %q", authMethod));
}

}  // namespace

// A Single value reads as its one error, such as "vnc: VNC configuration must not be nil". A list
// gets the prefix even with one entry: "validation failed: port: port must be between 1 and
// 65535", with further entries joined by "; ".
std::string ValidationErrors::Text() const {
  if (Single && Errors.size() == 1) return Errors[0].Text();
  std::vector<std::string> parts;
  parts.reserve(Errors.size());
  for (const auto& e : Errors) parts.push_back(e.Text());
  return "validation failed: " + Join(parts, "; ");
}

void to_json(Json& j, const ValidationError& v) { j = Json{{"field", v.Field}, {"message", v.Message}}; }
// Two JSON shapes leave here: a Single value is a bare object with field and message, anything
// else an object whose "errors" member holds the list. A reader of this JSON has to accept both.
void to_json(Json& j, const ValidationErrors& v) {
  if (v.Single && v.Errors.size() == 1) {
    to_json(j, v.Errors[0]);
    return;
  }
  j = Json{{"errors", v.Errors}};
}

// An exact, case-sensitive match against the three known modes; the value is not trimmed, so a
// stray space makes it unsupported.
bool IsSecretMode(const std::string& m) {
  return m == models::kSecretSaved || m == models::kSecretSessionOnly || m == models::kSecretAskEveryTime;
}

// Judges the trimmed text and returns the first problem only. The caller's string is not changed,
// so spaces around a host pass here and are still present in the profile.
std::optional<ValidationError> ValidateHost(const std::string& host) {
  std::string_view h = TrimSpace(host);
  if (h.empty()) return ValidationError{"host", "host must not be empty"};
  // Outer whitespace is already gone, so this finds whitespace inside the name, as in "my host".
  if (h.find_first_of(" \t\n\r") != std::string_view::npos)
    return ValidationError{"host", "host must not contain whitespace"};
  if (Contains(h, "://")) return ValidationError{"host", "host must not include a URI scheme"};
  // front() needs a non-empty view, which the first check guarantees. Moving this line above that
  // check would read past an empty string.
  if (!IsIPAddress(h) && h.front() == '-') return ValidationError{"host", "host must not begin with a hyphen"};
  return std::nullopt;
}

std::optional<ValidationError> ValidateUsername(const std::string& username) {
  std::string_view u = TrimSpace(username);
  if (u.empty()) return ValidationError{"username", "username must not be empty"};
  if (HasControl(u)) return ValidationError{"username", "username must not contain control characters"};
  return std::nullopt;
}

// Collects the problems of the whole block instead of stopping at the first. An absent list of
// authentication methods is treated like an empty one, whereas absent jump hosts or port forwards
// are fine.
std::optional<ValidationErrors> ValidateSSHConfig(const models::SSHConfig& c) {
  ValidationErrors v;
  if (!c.AuthMethods || c.AuthMethods->empty()) {
    v.Add("ssh.authMethods", "at least one authentication method is required");
  } else {
    for (const auto& m : *c.AuthMethods)
      if (m != "password" && m != "publickey" && m != "keyboard-interactive")
        v.Add("ssh.authMethods", Sprintf("unsupported authentication method %q", m));
  }
  if (!IsSecretMode(c.SecretMode)) v.Add("ssh.secretMode", Sprintf("unsupported secret mode %q", c.SecretMode));
  if (!IsSecretMode(c.KeySecretMode))
    v.Add("ssh.keySecretMode", Sprintf("unsupported key secret mode %q", c.KeySecretMode));
  const auto& pol = c.HostKeyPolicy;
  if (pol != models::kHostKeyStrict && pol != models::kHostKeyAsk && pol != models::kHostKeyAcceptNew &&
      pol != models::kHostKeyInsecure)
    v.Add("ssh.hostKeyPolicy", Sprintf("unsupported host key policy %q", pol));
  if (c.KeepaliveInterval < 0) v.Add("ssh.keepaliveInterval", "keepalive interval must not be negative");
  if (c.KeepaliveCountMax < 0) v.Add("ssh.keepaliveCountMax", "keepalive count max must not be negative");
  if (c.JumpHosts) {
    for (size_t i = 0; i < c.JumpHosts->size(); ++i) {
      const auto& jh = (*c.JumpHosts)[i];
      // The index is zero-based, so a bad port in the second jump host is reported as
      // "ssh.jumpHosts[1].port".
      std::string base = Sprintf("ssh.jumpHosts[%d]", i);
      if (TrimSpace(jh.Host).empty()) v.Add(base + ".host", "jump host address must not be empty");
      if (!InPortRange(jh.Port)) v.Add(base + ".port", "jump host port must be between 1 and 65535");
      if (TrimSpace(jh.Username).empty()) v.Add(base + ".username", "jump host username must not be empty");
    }
  }
  if (c.PortForwards) {
    for (size_t i = 0; i < c.PortForwards->size(); ++i) {
      const auto& f = (*c.PortForwards)[i];
      std::string base = Sprintf("ssh.portForwards[%d]", i);
      if (f.Direction != models::kForwardLocal && f.Direction != models::kForwardRemote)
        v.Add(base + ".direction", Sprintf("unsupported forwarding direction %q", f.Direction));
      if (!InPortRange(f.BindPort)) v.Add(base + ".bindPort", "bind port must be between 1 and 65535");
      if (!InPortRange(f.DestPort)) v.Add(base + ".destPort", "destination port must be between 1 and 65535");
      if (TrimSpace(f.DestHost).empty()) v.Add(base + ".destHost", "destination host must not be empty");
    }
  }
  return Result(std::move(v));
}

namespace {
bool IsLineEnding(const std::string& e) {
  return e == models::kLineEndingLF || e == models::kLineEndingCR || e == models::kLineEndingCRLF ||
         e == models::kLineEndingNone;
}
}  // namespace

// The line ending must be one of the known constants, but the encoding is only checked for being
// non-blank; an unknown encoding name passes.
std::optional<ValidationErrors> ValidateTelnetConfig(const models::TelnetConfig& c) {
  ValidationErrors v;
  if (!IsLineEnding(c.LineEnding)) v.Add("telnet.lineEnding", Sprintf("unsupported line ending %q", c.LineEnding));
  if (TrimSpace(c.Encoding).empty()) v.Add("telnet.encoding", "encoding must not be empty");
  return Result(std::move(v));
}

std::optional<ValidationErrors> ValidateRAWConfig(const models::RAWConfig& c) {
  ValidationErrors v;
  if (!IsLineEnding(c.LineEnding)) v.Add("raw.lineEnding", Sprintf("unsupported line ending %q", c.LineEnding));
  if (TrimSpace(c.Encoding).empty()) v.Add("raw.encoding", "encoding must not be empty");
  // Presets are optional. Each is checked for its name and format alone; whether the payload fits
  // that format is not examined here.
  if (c.PayloadPresets) {
    for (size_t i = 0; i < c.PayloadPresets->size(); ++i) {
      const auto& p = (*c.PayloadPresets)[i];
      std::string base = Sprintf("raw.payloadPresets[%d]", i);
      if (TrimSpace(p.Name).empty()) v.Add(base + ".name", "payload preset name must not be empty");
      if (p.Format != "text" && p.Format != "hex" && p.Format != "escaped")
        v.Add(base + ".format", Sprintf("unsupported payload format %q", p.Format));
    }
  }
  return Result(std::move(v));
}

// A null block yields a Single error at once, since everything after it dereferences the pointer.
std::optional<ValidationErrors> ValidateGitHubConfig(const models::GitHubConfig* c) {
  if (c == nullptr) return ValidationErrors::One("github", "GitHub configuration must not be nil");
  ValidationErrors v;
  auto u = ParseURL(TrimSpace(c->BaseURL));
  // The parts of the URL may be read only in the else branch, because u can be empty when parsing
  // fails.
  if (!u || u->scheme.empty() || u->host.empty()) {
    v.Add("github.baseURL", "API base URL must be an absolute HTTPS URL");
  } else {
    if (u->hasUser) v.Add("github.baseURL", "API base URL must not include credentials");
    // Plain http passes only when IsLoopbackHost accepts the host name. This check and the
    // credentials check are independent, so one URL can yield two entries under the same field.
    if (u->scheme != "https" && !(u->scheme == "http" && IsLoopbackHost(u->Hostname())))
      v.Add("github.baseURL", "API base URL must use HTTPS unless it points to loopback");
  }
  if (!IsSecretMode(c->SecretMode)) v.Add("github.secretMode", Sprintf("unsupported secret mode %q", c->SecretMode));
  // Zero is let through as a special value. Otherwise 60 is the smallest accepted: 59 and -1 are
  // both reported.
  if (c->RefreshIntervalSecs != 0 && c->RefreshIntervalSecs < 60)
    v.Add("github.refreshIntervalSecs", "refresh interval must be at least 60 seconds");
  return Result(std::move(v));
}

std::optional<ValidationErrors> ValidateVNCConfig(const std::string& profileHost, const models::VNCConfig* c) {
  if (c == nullptr) return ValidationErrors::One("vnc", "VNC configuration must not be nil");
  ValidationErrors v;
  std::string host = std::string(TrimSpace(c->VNCHost));
  // The profile's host stands in only when VNCHost is truly empty. A VNCHost made of spaces does
  // not fall back; it trims to nothing and is reported as an empty host.
  if (c->VNCHost.empty()) host = std::string(TrimSpace(profileHost));
  if (auto e = ValidateHost(host)) v.Add("vnc.vncHost", e->Message);
  if (!InPortRange(c->VNCPort)) v.Add("vnc.vncPort", "port must be between 1 and 65535");
  if (c->Quality < 0 || c->Quality > 9) v.Add("vnc.quality", "quality must be between 0 and 9");
  // The SSH fields are looked at only with the tunnel switched on, so leftovers in an untunnelled
  // profile do not block it.
  if (c->SSHTunnel) TunnelChecks(v, "vnc", c->SSHHost, c->SSHPort, c->SSHUsername, c->SSHAuthMethod);
  return Result(std::move(v));
}

// Works on bytes and expects trimmed input. The first byte must be '?' or lie in 0x41 to 0x7D;
// later bytes may also be digits or '-', but not '?'. So "bob-2" passes and "2bob" fails.
bool IsValidNick(std::string_view nick) {
  if (nick.empty()) return false;
  auto letter = [](unsigned char b) { return b >= 0x41 && b <= 0x7D; };
  unsigned char first = static_cast<unsigned char>(nick[0]);
  if (!(first == '?' || letter(first))) return false;
  for (size_t i = 1; i < nick.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(nick[i]);
    if (!(letter(b) || (b >= '0' && b <= '9') || b == '-')) return false;
  }
  return true;
}

bool IsValidChannel(std::string_view name) {
  // Lengths are counted in bytes, prefix included. The lower bound of 2 also makes name[0]
  // readable below.
  if (name.size() < 2 || name.size() > 50) return false;
  const std::string_view prefixes = "!#&*~+";
  if (prefixes.find(name[0]) == std::string_view::npos) return false;
  if (name[0] == '!') {
    // A '!' name needs the prefix, five characters from 0-9 or A-Z and at least one more, hence 7:
    // "!AB12Cx" passes, "!AB12C" is too short. The check also keeps name[5] within bounds.
    if (name.size() < 7) return false;
    for (size_t i = 1; i <= 5; ++i) {
      char c = name[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
  }
  for (size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\0' || c == '\a' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ':') return false;
  }
  return true;
}

std::optional<ValidationErrors> ValidateIRCConfig(const models::IRCConfig* c) {
  if (c == nullptr) return ValidationErrors::One("irc", "IRC configuration must not be nil");
  ValidationErrors v;
  std::string_view nick = TrimSpace(c->Nick);
  if (nick.empty()) {
    v.Add("irc.nick", "nickname is required");
  } else if (!IsValidNick(nick)) {
    v.Add("irc.nick", "nickname is not valid for IRC");
  }
  // The explicit length 3 is needed because the set contains a NUL; built from the plain literal,
  // the view would end before it and a NUL in the name would go unnoticed.
  if (c->RealName.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    v.Add("irc.realName", "real name must not contain control characters");
  if (!IsSecretMode(c->ServerPasswordMode))
    v.Add("irc.serverPasswordMode", Sprintf("unsupported secret mode %q", c->ServerPasswordMode));
  if (!IsSecretMode(c->NickServMode)) v.Add("irc.nickServMode", Sprintf("unsupported secret mode %q", c->NickServMode));
  // The account is examined only when identification is switched on.
  if (c->NickServIdentify && HasControl(c->NickServAccount))
    v.Add("irc.nickServAccount", "NickServ account must not contain control characters");
  if (c->AutoJoinRooms) {
    std::vector<std::string> seen;
    for (size_t i = 0; i < c->AutoJoinRooms->size(); ++i) {
      std::string field = Sprintf("irc.autoJoinRooms[%d]", i);
      std::string_view room = TrimSpace((*c->AutoJoinRooms)[i]);
      if (room.empty()) {
        v.Add(field, "room name must not be empty");
        // Blank entries are not remembered, so two of them give two "empty" errors and no
        // duplicate error.
        continue;
      }
      if (!IsValidChannel(room)) v.Add(field, "room name must start with a valid IRC channel prefix");
      // Duplicates are compared in lower case: with "#Go" and "#go" the second entry is reported.
      // Invalid names are remembered too, so a repeated one gets both messages.
      std::string lower = ToLower(room);
      bool dup = false;
      for (const auto& s : seen)
        if (s == lower) dup = true;
      if (dup) v.Add(field, "room is listed more than once");
      seen.push_back(std::move(lower));
    }
  }
  if (c->SSHTunnel) {
    TunnelChecks(v, "irc", c->SSHHost, c->SSHPort, c->SSHUsername, c->SSHAuthMethod);
    if (!IsSecretMode(c->SSHSecretMode))
      v.Add("irc.sshSecretMode", Sprintf("unsupported secret mode %q", c->SSHSecretMode));
  }
  if (c->MaxReconnectTries < 0) v.Add("irc.maxReconnectTries", "max reconnect attempts must not be negative");
  return Result(std::move(v));
}

std::optional<ValidationErrors> ValidateProfile(const models::Profile* p) {
  if (p == nullptr) return ValidationErrors::One("profile", "profile must not be nil");
  ValidationErrors v;
  if (TrimSpace(p->ID).empty()) v.Add("id", "profile ID must not be empty");
  if (TrimSpace(p->DisplayName).empty()) v.Add("displayName", "display name must not be empty");

  // Shared by the SSH, Telnet, RAW and IRC branches. GitHub has a base URL instead, and VNC checks
  // its host and port within its own block, with p->Host as the fallback.
  auto hostPort = [&]() {
    if (auto e = ValidateHost(p->Host)) v.Add("host", e->Message);
    if (!InPortRange(p->Port)) v.Add("port", "port must be between 1 and 65535");
  };
  const std::string& proto = p->Protocol;
  if (proto == models::kProtocolSSH) {
    hostPort();
    if (TrimSpace(p->Username).empty()) {
      v.Add("username", "username is required for SSH connections");
    } else if (auto e = ValidateUsername(p->Username)) {
      v.Add("username", e->Message);
    }
    // A missing block is reported under the block's name, and the else keeps it from being
    // dereferenced. The other protocols follow the same pattern.
    if (!p->SSH) v.Add("ssh", "SSH configuration is required for SSH protocol");
    else AppendAll(v, ValidateSSHConfig(*p->SSH));
  } else if (proto == models::kProtocolTelnet) {
    hostPort();
    if (!p->Telnet) v.Add("telnet", "Telnet configuration is required for Telnet protocol");
    else AppendAll(v, ValidateTelnetConfig(*p->Telnet));
  } else if (proto == models::kProtocolRAW) {
    hostPort();
    if (!p->RAW) v.Add("raw", "RAW configuration is required for RAW protocol");
    else AppendAll(v, ValidateRAWConfig(*p->RAW));
  } else if (proto == models::kProtocolIRC) {
    hostPort();
    if (!p->IRC) v.Add("irc", "IRC configuration is required for IRC protocol");
    else AppendAll(v, ValidateIRCConfig(&*p->IRC));
  } else if (proto == models::kProtocolGitHub) {
    if (!p->GitHub) v.Add("github", "GitHub configuration is required for GitHub protocol");
    else AppendAll(v, ValidateGitHubConfig(&*p->GitHub));
  } else if (proto == models::kProtocolVNC) {
    if (!p->VNC) v.Add("vnc", "VNC configuration is required for VNC protocol");
    else AppendAll(v, ValidateVNCConfig(p->Host, &*p->VNC));
  } else {
    // An unknown protocol does not end the validation; the limits below are still checked and
    // reported with it.
    v.Add("protocol", Sprintf("unsupported protocol %q", proto));
  }
  // Zero is accepted for both time-outs and for the scrollback; only negative values are refused.
  if (p->ConnectTimeout < 0) v.Add("connectTimeout", "connect timeout must not be negative");
  if (p->ReadTimeout < 0) v.Add("readTimeout", "read timeout must not be negative");
  if (p->TerminalFontSize < 1 || p->TerminalFontSize > 72) v.Add("terminalFontSize", "font size must be between 1 and 72");
  if (p->TerminalScrollback < 0) v.Add("terminalScrollback", "scrollback must not be negative");
  return Result(std::move(v));
}

}  // namespace tq::validation
