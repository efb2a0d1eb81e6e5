#include "models/models.hpp"

#include "core/random.hpp"

namespace tq::models {
namespace {

template <class T>
Json Opt(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  return Json(*v);
}

// Reading a record from anything but an object is a type error, as a JSON
// array or text can never be a record.
void RequireObject(const Json& j) {
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "expected a JSON object", &j);
}

}  // namespace

#define R(key, field) ReadField(j, key, v.field)

void to_json(Json& j, const LoginScriptStep& v) {
  j = Json{{"type", v.Type}, {"value", v.Value}, {"timeout", v.Timeout}};
}
void from_json(const Json& j, LoginScriptStep& v) {
  RequireObject(j);
  R("type", Type);
  R("value", Value);
  R("timeout", Timeout);
}

void to_json(Json& j, const JumpHost& v) {
  j = Json{{"host", v.Host},       {"port", v.Port},
           {"username", v.Username}, {"authMethod", v.AuthMethod},
           {"secretMode", v.SecretMode}, {"privateKeyPath", v.PrivateKeyPath}};
}
void from_json(const Json& j, JumpHost& v) {
  RequireObject(j);
  R("host", Host);
  R("port", Port);
  R("username", Username);
  R("authMethod", AuthMethod);
  R("secretMode", SecretMode);
  R("privateKeyPath", PrivateKeyPath);
}

void to_json(Json& j, const PortForward& v) {
  j = Json{{"id", v.ID},           {"direction", v.Direction}, {"bindHost", v.BindHost}, {"bindPort", v.BindPort},
           {"destHost", v.DestHost}, {"destPort", v.DestPort},   {"enabled", v.Enabled},   {"label", v.Label}};
}
void from_json(const Json& j, PortForward& v) {
  RequireObject(j);
  R("id", ID);
  R("direction", Direction);
  R("bindHost", BindHost);
  R("bindPort", BindPort);
  R("destHost", DestHost);
  R("destPort", DestPort);
  R("enabled", Enabled);
  R("label", Label);
}

void to_json(Json& j, const PayloadPreset& v) {
  j = Json{{"id", v.ID}, {"name", v.Name}, {"payload", v.Payload}, {"format", v.Format}};
}
void from_json(const Json& j, PayloadPreset& v) {
  RequireObject(j);
  R("id", ID);
  R("name", Name);
  R("payload", Payload);
  R("format", Format);
}

void to_json(Json& j, const SSHConfig& v) {
  j = Json::object();
  j["authMethods"] = Opt(v.AuthMethods);
  j["secretMode"] = v.SecretMode;
  j["privateKeyPath"] = v.PrivateKeyPath;
  j["keySecretMode"] = v.KeySecretMode;
  j["hostKeyPolicy"] = v.HostKeyPolicy;
  j["terminalType"] = v.TerminalType;
  j["keepaliveInterval"] = v.KeepaliveInterval;
  j["keepaliveCountMax"] = v.KeepaliveCountMax;
  j["compression"] = v.Compression;
  j["agentAuth"] = v.AgentAuth;
  j["agentForwarding"] = v.AgentForwarding;
  j["autoReconnect"] = v.AutoReconnect;
  j["maxReconnectTries"] = v.MaxReconnectTries;
  j["loginScripts"] = Opt(v.LoginScripts);
  j["totpSecret"] = v.TOTPSecret;
  j["proxyType"] = v.ProxyType;
  j["proxyHost"] = v.ProxyHost;
  j["proxyPort"] = v.ProxyPort;
  j["proxyUsername"] = v.ProxyUsername;
  j["proxyPassword"] = v.ProxyPassword;
  j["jumpHosts"] = Opt(v.JumpHosts);
  j["portForwards"] = Opt(v.PortForwards);
  j["startupCommand"] = v.StartupCommand;
  j["envVars"] = Opt(v.EnvVars);
}
void from_json(const Json& j, SSHConfig& v) {
  RequireObject(j);
  R("authMethods", AuthMethods);
  R("secretMode", SecretMode);
  R("privateKeyPath", PrivateKeyPath);
  R("keySecretMode", KeySecretMode);
  R("hostKeyPolicy", HostKeyPolicy);
  R("terminalType", TerminalType);
  R("keepaliveInterval", KeepaliveInterval);
  R("keepaliveCountMax", KeepaliveCountMax);
  R("compression", Compression);
  R("agentAuth", AgentAuth);
  R("agentForwarding", AgentForwarding);
  R("autoReconnect", AutoReconnect);
  R("maxReconnectTries", MaxReconnectTries);
  R("loginScripts", LoginScripts);
  R("totpSecret", TOTPSecret);
  R("proxyType", ProxyType);
  R("proxyHost", ProxyHost);
  R("proxyPort", ProxyPort);
  R("proxyUsername", ProxyUsername);
  R("proxyPassword", ProxyPassword);
  R("jumpHosts", JumpHosts);
  R("portForwards", PortForwards);
  R("startupCommand", StartupCommand);
  R("envVars", EnvVars);
}

void to_json(Json& j, const TelnetConfig& v) {
  j = Json::object();
  j["localEcho"] = v.LocalEcho;
  j["lineEnding"] = v.LineEnding;
  j["terminalType"] = v.TerminalType;
  j["encoding"] = v.Encoding;
  j["negotiationDebug"] = v.NegotiationDebug;
  j["lineMode"] = v.LineMode;
  j["autoReconnect"] = v.AutoReconnect;
  j["maxReconnectTries"] = v.MaxReconnectTries;
  j["loginScripts"] = Opt(v.LoginScripts);
}
void from_json(const Json& j, TelnetConfig& v) {
  RequireObject(j);
  R("localEcho", LocalEcho);
  R("lineEnding", LineEnding);
  R("terminalType", TerminalType);
  R("encoding", Encoding);
  R("negotiationDebug", NegotiationDebug);
  R("lineMode", LineMode);
  R("autoReconnect", AutoReconnect);
  R("maxReconnectTries", MaxReconnectTries);
  R("loginScripts", LoginScripts);
}

void to_json(Json& j, const RAWConfig& v) {
  j = Json::object();
  j["autoReconnect"] = v.AutoReconnect;
  j["lineEnding"] = v.LineEnding;
  j["encoding"] = v.Encoding;
  j["showTimestamps"] = v.ShowTimestamps;
  j["showDirection"] = v.ShowDirection;
  j["payloadPresets"] = Opt(v.PayloadPresets);
}
void from_json(const Json& j, RAWConfig& v) {
  RequireObject(j);
  R("autoReconnect", AutoReconnect);
  R("lineEnding", LineEnding);
  R("encoding", Encoding);
  R("showTimestamps", ShowTimestamps);
  R("showDirection", ShowDirection);
  R("payloadPresets", PayloadPresets);
}

void to_json(Json& j, const GitHubConfig& v) {
  j = Json{{"baseURL", v.BaseURL}, {"secretMode", v.SecretMode}, {"refreshIntervalSecs", v.RefreshIntervalSecs}};
}
void from_json(const Json& j, GitHubConfig& v) {
  RequireObject(j);
  R("baseURL", BaseURL);
  R("secretMode", SecretMode);
  R("refreshIntervalSecs", RefreshIntervalSecs);
}

void to_json(Json& j, const VNCConfig& v) {
  j = Json::object();
  j["vncHost"] = v.VNCHost;
  j["vncPort"] = v.VNCPort;
  j["secretMode"] = v.SecretMode;
  j["viewOnly"] = v.ViewOnly;
  j["scaleToFit"] = v.ScaleToFit;
  j["quality"] = v.Quality;
  j["sharedSession"] = v.SharedSession;
  j["sshTunnel"] = v.SSHTunnel;
  j["sshHost"] = v.SSHHost;
  j["sshPort"] = v.SSHPort;
  j["sshUsername"] = v.SSHUsername;
  j["sshAuthMethod"] = v.SSHAuthMethod;
  j["sshSecretMode"] = v.SSHSecretMode;
  j["sshPrivateKeyPath"] = v.SSHPrivateKey;
  j["sshAgentAuth"] = v.SSHAgentAuth;
}
void from_json(const Json& j, VNCConfig& v) {
  RequireObject(j);
  R("vncHost", VNCHost);
  R("vncPort", VNCPort);
  R("secretMode", SecretMode);
  R("viewOnly", ViewOnly);
  R("scaleToFit", ScaleToFit);
  R("quality", Quality);
  R("sharedSession", SharedSession);
  R("sshTunnel", SSHTunnel);
  R("sshHost", SSHHost);
  R("sshPort", SSHPort);
  R("sshUsername", SSHUsername);
  R("sshAuthMethod", SSHAuthMethod);
  R("sshSecretMode", SSHSecretMode);
  R("sshPrivateKeyPath", SSHPrivateKey);
  R("sshAgentAuth", SSHAgentAuth);
}

void to_json(Json& j, const IRCConfig& v) {
  j = Json::object();
  j["nick"] = v.Nick;
  j["realName"] = v.RealName;
  j["useTLS"] = v.UseTLS;
  j["serverPasswordRequired"] = v.ServerPasswordRequired;
  j["serverPasswordMode"] = v.ServerPasswordMode;
  j["nickServIdentify"] = v.NickServIdentify;
  j["nickServAccount"] = v.NickServAccount;
  j["nickServMode"] = v.NickServMode;
  j["autoJoinRooms"] = Opt(v.AutoJoinRooms);
  j["sshTunnel"] = v.SSHTunnel;
  j["sshHost"] = v.SSHHost;
  j["sshPort"] = v.SSHPort;
  j["sshUsername"] = v.SSHUsername;
  j["sshAuthMethod"] = v.SSHAuthMethod;
  j["sshSecretMode"] = v.SSHSecretMode;
  j["sshPrivateKeyPath"] = v.SSHPrivateKey;
  j["sshAgentAuth"] = v.SSHAgentAuth;
  j["autoReconnect"] = v.AutoReconnect;
  j["maxReconnectTries"] = v.MaxReconnectTries;
}
void from_json(const Json& j, IRCConfig& v) {
  RequireObject(j);
  R("nick", Nick);
  R("realName", RealName);
  R("useTLS", UseTLS);
  R("serverPasswordRequired", ServerPasswordRequired);
  R("serverPasswordMode", ServerPasswordMode);
  R("nickServIdentify", NickServIdentify);
  R("nickServAccount", NickServAccount);
  R("nickServMode", NickServMode);
  R("autoJoinRooms", AutoJoinRooms);
  R("sshTunnel", SSHTunnel);
  R("sshHost", SSHHost);
  R("sshPort", SSHPort);
  R("sshUsername", SSHUsername);
  R("sshAuthMethod", SSHAuthMethod);
  R("sshSecretMode", SSHSecretMode);
  R("sshPrivateKeyPath", SSHPrivateKey);
  R("sshAgentAuth", SSHAgentAuth);
  R("autoReconnect", AutoReconnect);
  R("maxReconnectTries", MaxReconnectTries);
}

void to_json(Json& j, const Profile& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["displayName"] = v.DisplayName;
  j["description"] = v.Description;
  j["protocol"] = v.Protocol;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["username"] = v.Username;
  j["tags"] = Opt(v.Tags);
  j["folder"] = v.Folder;
  j["environment"] = v.Environment;
  j["notes"] = v.Notes;
  j["favourite"] = v.Favourite;
  j["lastConnected"] = Opt(v.LastConnected);
  j["connectTimeout"] = v.ConnectTimeout;
  j["readTimeout"] = v.ReadTimeout;
  j["createdAt"] = v.CreatedAt;
  j["updatedAt"] = v.UpdatedAt;
  j["terminalFontFamily"] = v.TerminalFontFamily;
  j["terminalFontSize"] = v.TerminalFontSize;
  j["terminalScrollback"] = v.TerminalScrollback;
  j["terminalCursorStyle"] = v.TerminalCursorStyle;
  if (v.SSH) j["ssh"] = *v.SSH;
  if (v.Telnet) j["telnet"] = *v.Telnet;
  if (v.RAW) j["raw"] = *v.RAW;
  if (v.GitHub) j["github"] = *v.GitHub;
  if (v.VNC) j["vnc"] = *v.VNC;
  if (v.IRC) j["irc"] = *v.IRC;
  if (!v.UnavailableSecrets.empty()) j["unavailableSecrets"] = v.UnavailableSecrets;
}
void from_json(const Json& j, Profile& v) {
  RequireObject(j);
  R("id", ID);
  R("displayName", DisplayName);
  R("description", Description);
  R("protocol", Protocol);
  R("host", Host);
  R("port", Port);
  R("username", Username);
  R("tags", Tags);
  R("folder", Folder);
  R("environment", Environment);
  R("notes", Notes);
  R("favourite", Favourite);
  R("lastConnected", LastConnected);
  R("connectTimeout", ConnectTimeout);
  R("readTimeout", ReadTimeout);
  R("createdAt", CreatedAt);
  R("updatedAt", UpdatedAt);
  R("terminalFontFamily", TerminalFontFamily);
  R("terminalFontSize", TerminalFontSize);
  R("terminalScrollback", TerminalScrollback);
  R("terminalCursorStyle", TerminalCursorStyle);
  R("ssh", SSH);
  R("telnet", Telnet);
  R("raw", RAW);
  R("github", GitHub);
  R("vnc", VNC);
  R("irc", IRC);
  // Only the names matter here; a reason that is not text is still a name.
  if (auto it = j.find("unavailableSecrets"); it != j.end() && it->is_object()) {
    for (const auto& [name, why] : it->items()) v.UnavailableSecrets[name] = why.is_string() ? why.get<std::string>() : "";
  }
}

void to_json(Json& j, const UnreadableSecret& v) {
  j = Json{{"profileId", v.ProfileID}, {"displayName", v.DisplayName}, {"field", v.Field}, {"reason", v.Reason}};
}
void from_json(const Json& j, UnreadableSecret& v) {
  RequireObject(j);
  R("profileId", ProfileID);
  R("displayName", DisplayName);
  R("field", Field);
  R("reason", Reason);
}

void to_json(Json& j, const SessionInfo& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["profileId"] = v.ProfileID;
  j["profileName"] = v.ProfileName;
  j["protocol"] = v.Protocol;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["state"] = v.State;
  j["tabName"] = v.TabName;
  j["pinned"] = v.Pinned;
  j["connectedAt"] = v.ConnectedAt;
  if (!v.Error.empty()) j["error"] = v.Error;
}
void from_json(const Json& j, SessionInfo& v) {
  RequireObject(j);
  R("id", ID);
  R("profileId", ProfileID);
  R("profileName", ProfileName);
  R("protocol", Protocol);
  R("host", Host);
  R("port", Port);
  R("state", State);
  R("tabName", TabName);
  R("pinned", Pinned);
  R("connectedAt", ConnectedAt);
  R("error", Error);
}

void to_json(Json& j, const KnownHost& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["keyType"] = v.KeyType;
  j["fingerprint"] = v.Fingerprint;
  j["publicKey"] = v.PublicKey;
  j["firstSeen"] = v.FirstSeen;
  j["lastSeen"] = v.LastSeen;
  j["trusted"] = v.Trusted;
}
void from_json(const Json& j, KnownHost& v) {
  RequireObject(j);
  R("id", ID);
  R("host", Host);
  R("port", Port);
  R("keyType", KeyType);
  R("fingerprint", Fingerprint);
  R("publicKey", PublicKey);
  R("firstSeen", FirstSeen);
  R("lastSeen", LastSeen);
  R("trusted", Trusted);
}

void to_json(Json& j, const AuditEntry& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["timestamp"] = v.Timestamp;
  j["action"] = v.Action;
  if (!v.ProfileID.empty()) j["profileId"] = v.ProfileID;
  if (!v.SessionID.empty()) j["sessionId"] = v.SessionID;
  j["details"] = v.Details;
}
void from_json(const Json& j, AuditEntry& v) {
  RequireObject(j);
  R("id", ID);
  R("timestamp", Timestamp);
  R("action", Action);
  R("profileId", ProfileID);
  R("sessionId", SessionID);
  R("details", Details);
}

void to_json(Json& j, const Snippet& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["command"] = v.Command;
  j["description"] = v.Description;
  j["folder"] = v.Folder;
  j["tags"] = Opt(v.Tags);
  j["createdAt"] = v.CreatedAt;
  j["updatedAt"] = v.UpdatedAt;
}
void from_json(const Json& j, Snippet& v) {
  RequireObject(j);
  R("id", ID);
  R("name", Name);
  R("command", Command);
  R("description", Description);
  R("folder", Folder);
  R("tags", Tags);
  R("createdAt", CreatedAt);
  R("updatedAt", UpdatedAt);
}

void to_json(Json& j, const GitHubRepo& v) {
  j = Json::object();
  j["fullName"] = v.FullName;
  j["name"] = v.Name;
  j["owner"] = v.Owner;
  j["description"] = v.Description;
  j["htmlURL"] = v.HTMLURL;
  j["defaultBranch"] = v.DefaultBranch;
  j["latestCommitter"] = v.LatestCommitter;
  j["latestCommitAt"] = v.LatestCommitAt;
  j["private"] = v.Private;
  j["fork"] = v.Fork;
  j["archived"] = v.Archived;
  j["language"] = v.Language;
  j["stars"] = v.Stars;
  j["pushedAt"] = v.PushedAt;
  j["updatedAt"] = v.UpdatedAt;
}
void from_json(const Json& j, GitHubRepo& v) {
  RequireObject(j);
  R("fullName", FullName);
  R("name", Name);
  R("owner", Owner);
  R("description", Description);
  R("htmlURL", HTMLURL);
  R("defaultBranch", DefaultBranch);
  R("latestCommitter", LatestCommitter);
  R("latestCommitAt", LatestCommitAt);
  R("private", Private);
  R("fork", Fork);
  R("archived", Archived);
  R("language", Language);
  R("stars", Stars);
  R("pushedAt", PushedAt);
  R("updatedAt", UpdatedAt);
}

void to_json(Json& j, const AppPreferences& v) {
  j = Json::object();
  j["theme"] = v.Theme;
  j["terminalTheme"] = v.TerminalTheme;
  j["defaultProtocol"] = v.DefaultProtocol;
  j["confirmOnClose"] = v.ConfirmOnClose;
  j["confirmOnDisconnect"] = v.ConfirmOnDisconnect;
  j["showStatusBar"] = v.ShowStatusBar;
  j["sidebarWidth"] = v.SidebarWidth;
  j["defaultFontFamily"] = v.DefaultFontFamily;
  j["defaultFontSize"] = v.DefaultFontSize;
  j["defaultScrollback"] = v.DefaultScrollback;
  j["defaultCursorStyle"] = v.DefaultCursorStyle;
  j["useNativePaste"] = v.UseNativePaste;
  j["localShell"] = v.LocalShell;
  j["keelmawEnabled"] = v.KeelmawEnabled;
}
void from_json(const Json& j, AppPreferences& v) {
  RequireObject(j);
  R("theme", Theme);
  R("terminalTheme", TerminalTheme);
  R("defaultProtocol", DefaultProtocol);
  R("confirmOnClose", ConfirmOnClose);
  R("confirmOnDisconnect", ConfirmOnDisconnect);
  R("showStatusBar", ShowStatusBar);
  R("sidebarWidth", SidebarWidth);
  R("defaultFontFamily", DefaultFontFamily);
  R("defaultFontSize", DefaultFontSize);
  R("defaultScrollback", DefaultScrollback);
  R("defaultCursorStyle", DefaultCursorStyle);
  R("useNativePaste", UseNativePaste);
  R("localShell", LocalShell);
  R("keelmawEnabled", KeelmawEnabled);
}

#undef R

}  // namespace tq::models
