/*
 * Builds connection profiles with defaults for their protocol and fills the gaps in existing ones.
 * NewProfile sets the common fields and then the one config block that matches the protocol.
 * NormalizeProfileDefaults makes such a profile as a template and takes from it, or from literals
 * repeated here, whatever the given profile leaves empty, zero or unset. A default that appears in
 * both functions has to be changed in both, or new and normalised profiles will differ.
 */
#include "core/random.hpp"
#include "models/models.hpp"

namespace tq::models {
namespace {

constexpr const char* kDefaultFont = "JetBrains Mono, Menlo, Monaco, Consolas, monospace";

// SSH is also the answer for a protocol that matches none of the tests, so an unknown one is
// labelled "SSH".
std::string ProtocolLabel(const std::string& p) {
  if (p == kProtocolIRC) return "IRC";
  if (p == kProtocolRAW) return "RAW TCP";
  if (p == kProtocolVNC) return "VNC";
  if (p == kProtocolGitHub) return "GitHub";
  if (p == kProtocolTelnet) return "Telnet";
  return "SSH";
}

// Legacy prompt mode becomes ask-every-time whatever the fallback is: with kSecretSaved as
// fallback, an empty mode turns into saved but a legacy one does not. Other values pass through
// unchanged, even unknown ones.
void SecretModeRule(std::string& mode, const std::string& fallback) {
  if (mode.empty()) {
    mode = fallback;
  } else if (mode == kSecretPromptLegacy) {
    mode = kSecretAskEveryTime;
  }
}

}  // namespace

// A protocol that matches no branch still yields a profile with an ID, times and terminal
// settings, but this function then sets neither a port nor a config block.
Profile NewProfile(const std::string& protocol) {
  Profile p;
  p.Tags = std::vector<std::string>{};
  p.ConnectTimeout = 30;
  p.TerminalFontFamily = kDefaultFont;
  p.TerminalFontSize = 14;
  p.TerminalScrollback = 10000;
  p.TerminalCursorStyle = "block";
  p.ID = NewUUID();
  p.Protocol = protocol;
  p.CreatedAt = Time::Now();
  // Copied rather than read from the clock again, so a new profile has two equal times.
  p.UpdatedAt = p.CreatedAt;

  if (protocol == kProtocolSSH) {
    p.Port = 22;
    SSHConfig c;
    c.AuthMethods = std::vector<std::string>{"publickey", "password", "keyboard-interactive"};
    c.SecretMode = kSecretSaved;
    c.KeySecretMode = kSecretSaved;
    c.HostKeyPolicy = kHostKeyAsk;
    c.TerminalType = "xterm-256color";
    c.KeepaliveInterval = 30;
    c.KeepaliveCountMax = 3;
    c.JumpHosts = std::vector<JumpHost>{};
    c.PortForwards = std::vector<PortForward>{};
    c.EnvVars = std::map<std::string, std::string>{};
    p.SSH = std::move(c);
  } else if (protocol == kProtocolTelnet) {
    p.Port = 23;
    TelnetConfig c;
    c.LineEnding = kLineEndingCRLF;
    c.TerminalType = "xterm-256color";
    c.Encoding = "utf-8";
    p.Telnet = std::move(c);
  } else if (protocol == kProtocolRAW) {
    p.Port = 23;
    RAWConfig c;
    c.LineEnding = kLineEndingCRLF;
    c.Encoding = "utf-8";
    c.PayloadPresets = std::vector<PayloadPreset>{};
    p.RAW = std::move(c);
  } else if (protocol == kProtocolGitHub) {
    p.Port = 443;
    p.Host = kGitHubPublicHost;
    GitHubConfig c;
    c.BaseURL = kGitHubPublicAPI;
    c.SecretMode = kSecretSaved;
    c.RefreshIntervalSecs = 300;
    p.GitHub = std::move(c);
  } else if (protocol == kProtocolVNC) {
    p.Port = 5900;
    VNCConfig c;
    c.VNCPort = 5900;
    c.SecretMode = kSecretSaved;
    c.ScaleToFit = true;
    c.Quality = 6;
    c.SharedSession = true;
    c.SSHPort = 22;
    c.SSHAuthMethod = "publickey";
    c.SSHSecretMode = kSecretSaved;
    p.VNC = std::move(c);
  } else if (protocol == kProtocolIRC) {
    p.Port = 6667;
    IRCConfig c;
    c.Nick = "quorl";
    c.RealName = "Tessivane Quorl";
    c.ServerPasswordMode = kSecretAskEveryTime;
    c.NickServMode = kSecretSaved;
    c.AutoJoinRooms = std::vector<std::string>{};
    c.SSHPort = 22;
    c.SSHAuthMethod = "publickey";
    c.SSHSecretMode = kSecretSaved;
    c.AutoReconnect = true;
    p.IRC = std::move(c);
  }
  return p;
}

// Works in place and does nothing on null. Values already set are kept, except legacy secret modes
// and a negative VNC quality.
void NormalizeProfileDefaults(Profile* profile) {
  if (profile == nullptr) return;
  Profile& p = *profile;
  // Must come before the template is built: the branches below read the template's config block
  // without checking it, and it exists only for the protocol passed here.
  if (p.Protocol.empty()) p.Protocol = kProtocolSSH;
  const Profile d = NewProfile(p.Protocol);

  if (p.ID.empty()) p.ID = d.ID;
  if (!p.Tags) p.Tags = std::vector<std::string>{};
  if (p.ConnectTimeout == 0) p.ConnectTimeout = 30;
  if (p.TerminalFontFamily.empty()) p.TerminalFontFamily = d.TerminalFontFamily;
  if (p.TerminalFontSize == 0) p.TerminalFontSize = d.TerminalFontSize;
  if (p.TerminalScrollback == 0) p.TerminalScrollback = d.TerminalScrollback;
  if (p.TerminalCursorStyle.empty()) p.TerminalCursorStyle = d.TerminalCursorStyle;
  if (p.CreatedAt.IsZero()) p.CreatedAt = d.CreatedAt;
  // Falls back to the current time, not to the profile's own CreatedAt, so an old profile without
  // an update time counts as updated now.
  if (p.UpdatedAt.IsZero()) p.UpdatedAt = d.CreatedAt;
  if (p.Port == 0) p.Port = d.Port;

  // Runs before the GitHub branch fills in Host, so a GitHub profile with neither name nor host is
  // called "GitHub", not after the public host.
  if (p.DisplayName.empty()) {
    if (!p.Host.empty()) {
      p.DisplayName = p.Host;
    } else if (p.VNC && !p.VNC->VNCHost.empty()) {
      p.DisplayName = p.VNC->VNCHost;
    } else {
      p.DisplayName = ProtocolLabel(p.Protocol);
    }
  }

  if (p.Protocol == kProtocolSSH) {
    // A missing block is taken whole from the template, which is already complete, so the field
    // checks below can be skipped.
    if (!p.SSH) {
      p.SSH = d.SSH;
      return;
    }
    SSHConfig& c = *p.SSH;
    // An empty list counts as unset here, while an empty JumpHosts or PortForwards list is kept.
    if (!c.AuthMethods || c.AuthMethods->empty()) c.AuthMethods = d.SSH->AuthMethods;
    SecretModeRule(c.SecretMode, kSecretSaved);
    SecretModeRule(c.KeySecretMode, kSecretSaved);
    if (c.HostKeyPolicy.empty()) c.HostKeyPolicy = kHostKeyAsk;
    if (c.TerminalType.empty()) c.TerminalType = "xterm-256color";
    // Zero means unset, so a keepalive interval of 0 does not survive normalising: it becomes 30.
    if (c.KeepaliveInterval == 0) c.KeepaliveInterval = 30;
    if (c.KeepaliveCountMax == 0) c.KeepaliveCountMax = 3;
    if (!c.JumpHosts) c.JumpHosts = std::vector<JumpHost>{};
    if (!c.PortForwards) c.PortForwards = std::vector<PortForward>{};
    if (!c.EnvVars) c.EnvVars = std::map<std::string, std::string>{};
  } else if (p.Protocol == kProtocolTelnet) {
    if (!p.Telnet) {
      p.Telnet = d.Telnet;
      return;
    }
    TelnetConfig& c = *p.Telnet;
    if (c.LineEnding.empty()) c.LineEnding = kLineEndingCRLF;
    if (c.TerminalType.empty()) c.TerminalType = "xterm-256color";
    if (c.Encoding.empty()) c.Encoding = "utf-8";
  } else if (p.Protocol == kProtocolRAW) {
    if (!p.RAW) {
      p.RAW = d.RAW;
      return;
    }
    RAWConfig& c = *p.RAW;
    if (c.LineEnding.empty()) c.LineEnding = kLineEndingCRLF;
    if (c.Encoding.empty()) c.Encoding = "utf-8";
    if (!c.PayloadPresets) c.PayloadPresets = std::vector<PayloadPreset>{};
    for (auto& preset : *c.PayloadPresets) {
      // The template's preset list is empty, so IDs are generated here, a separate one for each
      // preset that lacks it.
      if (preset.ID.empty()) preset.ID = NewUUID();
      if (preset.Format.empty()) preset.Format = "text";
    }
  } else if (p.Protocol == kProtocolGitHub) {
    // Done ahead of the early return below, so a profile without a GitHub block gets its host too.
    if (p.Host.empty()) p.Host = d.Host;
    if (!p.GitHub) {
      p.GitHub = d.GitHub;
      return;
    }
    GitHubConfig& c = *p.GitHub;
    if (c.BaseURL.empty()) c.BaseURL = d.GitHub->BaseURL;
    SecretModeRule(c.SecretMode, kSecretSaved);
    if (c.RefreshIntervalSecs == 0) c.RefreshIntervalSecs = 300;
  } else if (p.Protocol == kProtocolVNC) {
    if (!p.VNC) {
      p.VNC = d.VNC;
      return;
    }
    VNCConfig& c = *p.VNC;
    if (c.VNCPort == 0) c.VNCPort = 5900;
    SecretModeRule(c.SecretMode, kSecretSaved);
    // Zero is a valid quality and stays; only a negative value such as -1 becomes 6. ScaleToFit
    // and SharedSession are left alone, as a plain false cannot be told from unset.
    if (c.Quality < 0) c.Quality = 6;
    if (c.SSHPort == 0) c.SSHPort = 22;
    if (c.SSHAuthMethod.empty()) c.SSHAuthMethod = "publickey";
    SecretModeRule(c.SSHSecretMode, kSecretSaved);
  } else if (p.Protocol == kProtocolIRC) {
    if (!p.IRC) {
      p.IRC = d.IRC;
      return;
    }
    IRCConfig& c = *p.IRC;
    if (c.Nick.empty()) c.Nick = "quorl";
    if (c.RealName.empty()) c.RealName = "Tessivane Quorl";
    // The fallback differs from the other secrets: an empty server password mode asks every time,
    // an empty NickServ mode means saved, as in NewProfile.
    SecretModeRule(c.ServerPasswordMode, kSecretAskEveryTime);
    SecretModeRule(c.NickServMode, kSecretSaved);
    if (!c.AutoJoinRooms) c.AutoJoinRooms = std::vector<std::string>{};
    if (c.SSHPort == 0) c.SSHPort = 22;
    if (c.SSHAuthMethod.empty()) c.SSHAuthMethod = "publickey";
    SecretModeRule(c.SSHSecretMode, kSecretSaved);
  }
}

}  // namespace tq::models
