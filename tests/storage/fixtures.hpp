/*
 * Builds deterministic profiles for storage tests: fields common to all protocols first, then
 * those of the one protocol named. Values are fixed, so two calls with the same arguments fill in
 * the same data and a test can compare what it wrote with what it read.
 */
#pragma once
// Profiles with every field set, one per protocol.
#include "core/time.hpp"
#include "models/models.hpp"

namespace tq::storage::fixtures {

// Dereferences the parse result unchecked, so pass literals known to be valid.
inline Time At(const char* text) { return *Time::Parse(text); }

inline models::Profile FullProfile(const std::string& protocol, const std::string& id) {
  // NewProfile has to come first: the branches below dereference the protocol's own settings
  // without a check and rely on it having created them.
  models::Profile p = models::NewProfile(protocol);
  p.ID = id;
  p.DisplayName = "Name " + protocol;
  // Quotes, angle brackets and the ampersand need escaping in JSON or in its HTML-safe form, so a
  // writer or reader that mishandles them changes this text.
  p.Description = "desc <b> & \"quoted\"";
  p.Host = protocol + ".example.org";
  p.Port = 1234;
  p.Username = "user";
  p.Tags = std::vector<std::string>{"prod", "eu-west"};
  p.Folder = "Folder/Sub";
  p.Environment = "staging";
  p.Notes = "line 1\nline 2";
  p.Favourite = true;
  // The times use different offsets on purpose of comparison: this one is 06:09:10 in UTC, and
  // UpdatedAt below is 08:34:05 in UTC on the same date.
  p.LastConnected = At("2025-06-07T08:09:10+02:00");
  p.ConnectTimeout = 45;
  p.ReadTimeout = 9;
  p.CreatedAt = At("2025-01-02T03:04:05Z");
  p.UpdatedAt = At("2025-01-03T03:04:05-05:30");
  p.TerminalFontFamily = "Fira Code";
  p.TerminalFontSize = 13;
  p.TerminalScrollback = 5000;
  p.TerminalCursorStyle = "bar";
  if (protocol == "ssh") {
    // A reference, so the assignments land in the profile being returned.
    auto& s = *p.SSH;
    s.PrivateKeyPath = "/home/u/.ssh/id_ed25519";
    s.SecretMode = "session-only";
    s.Compression = true;
    s.AgentAuth = true;
    s.AgentForwarding = true;
    s.AutoReconnect = true;
    s.MaxReconnectTries = 4;
    s.LoginScripts = std::vector<models::LoginScriptStep>{{"wait", "$ ", 5}, {"send", "uptime", 0}};
    s.TOTPSecret = "JBFHX9CSUMMI2IFV";
    s.ProxyType = "socks5";
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = 1080;
    s.ProxyUsername = "proxyuser";
    s.ProxyPassword = "pr0xy\"pass<&>";
    // Filled by position: a member added or moved within these structs shifts the values, and
    // neighbours of the same type would swap without a compile error.
    s.JumpHosts = std::vector<models::JumpHost>{{"jump", 22, "j", "password", "saved", "/k"}};
    s.PortForwards = std::vector<models::PortForward>{{"f1", "local", "127.0.0.1", 8080, "db", 5432, true, "db"}};
    s.StartupCommand = "tmux";
    s.EnvVars = std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}};
  } else if (protocol == "telnet") {
    auto& t = *p.Telnet;
    t.LocalEcho = true;
    t.LineEnding = "lf";
    t.NegotiationDebug = true;
    t.LineMode = true;
    t.AutoReconnect = true;
    t.MaxReconnectTries = 2;
    t.LoginScripts = std::vector<models::LoginScriptStep>{{"send", "hi", 1}};
  } else if (protocol == "raw") {
    auto& r = *p.RAW;
    r.AutoReconnect = true;
    r.ShowTimestamps = true;
    r.ShowDirection = true;
    r.PayloadPresets = std::vector<models::PayloadPreset>{{"pp", "ping", "70696e67", "hex"}};
  } else if (protocol == "github") {
    p.GitHub->RefreshIntervalSecs = 600;
    p.GitHub->BaseURL = "https://ghe.example/api/v3";
  } else if (protocol == "vnc") {
    auto& v = *p.VNC;
    v.VNCHost = "vnc.internal";
    v.ViewOnly = true;
    v.Quality = 0;
    v.SSHTunnel = true;
    v.SSHHost = "bastion";
    v.SSHUsername = "tunnel";
    v.SSHPrivateKey = "/k2";
    v.SSHAgentAuth = true;
  } else if (protocol == "irc") {
    auto& i = *p.IRC;
    i.Nick = "nick";
    i.UseTLS = true;
    i.ServerPasswordRequired = true;
    i.NickServIdentify = true;
    i.NickServAccount = "acct";
    i.AutoJoinRooms = std::vector<std::string>{"#a", "#b"};
    i.SSHTunnel = true;
    i.SSHHost = "b";
    i.MaxReconnectTries = 3;
  }
  // A protocol without a branch above comes back with the common fields alone.
  return p;
}

}  // namespace tq::storage::fixtures
