#pragma once
// The shared records of the system: connection profiles with one settings
// block per protocol, and the records exchanged with the page, the store and
// the export files. The JSON key of every field is the same everywhere.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tq::models {

// Text kinds.
using Protocol = std::string;
using SecretMode = std::string;
using HostKeyPolicy = std::string;
using LineEnding = std::string;
using PortForwardDirection = std::string;
using SessionState = std::string;

inline constexpr const char* kProtocolSSH = "ssh";
inline constexpr const char* kProtocolTelnet = "telnet";
inline constexpr const char* kProtocolRAW = "raw";
inline constexpr const char* kProtocolGitHub = "github";
inline constexpr const char* kProtocolVNC = "vnc";
inline constexpr const char* kProtocolIRC = "irc";
inline constexpr const char* kProtocolLocal = "local";

inline constexpr const char* kSecretSaved = "saved";
inline constexpr const char* kSecretSessionOnly = "session-only";
inline constexpr const char* kSecretAskEveryTime = "ask-every-time";
inline constexpr const char* kSecretPromptLegacy = "prompt";

inline constexpr const char* kHostKeyStrict = "strict";
inline constexpr const char* kHostKeyAsk = "ask";
inline constexpr const char* kHostKeyAcceptNew = "accept-new";
inline constexpr const char* kHostKeyInsecure = "insecure";

inline constexpr const char* kLineEndingLF = "lf";
inline constexpr const char* kLineEndingCR = "cr";
inline constexpr const char* kLineEndingCRLF = "crlf";
inline constexpr const char* kLineEndingNone = "none";

inline constexpr const char* kForwardLocal = "local";
inline constexpr const char* kForwardRemote = "remote";

inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateReconnecting = "reconnecting";
inline constexpr const char* kStateError = "error";

// Defaults of GitHub profiles: the public service.
inline constexpr const char* kGitHubPublicHost = "github.com";
inline constexpr const char* kGitHubPublicAPI = "https://api.github.com";

template <class T>
using List = std::optional<std::vector<T>>;  // absent (null) or present
using StringMap = std::optional<std::map<std::string, std::string>>;

struct LoginScriptStep {
  std::string Type;
  std::string Value;
  int64_t Timeout = 0;
  bool operator==(const LoginScriptStep&) const = default;
};

struct JumpHost {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string AuthMethod;
  std::string SecretMode;
  std::string PrivateKeyPath;
  bool operator==(const JumpHost&) const = default;
};

struct PortForward {
  std::string ID;
  std::string Direction;
  std::string BindHost;
  int64_t BindPort = 0;
  std::string DestHost;
  int64_t DestPort = 0;
  bool Enabled = false;
  std::string Label;
  bool operator==(const PortForward&) const = default;
};

struct PayloadPreset {
  std::string ID;
  std::string Name;
  std::string Payload;
  std::string Format;
  bool operator==(const PayloadPreset&) const = default;
};

struct SSHConfig {
  List<std::string> AuthMethods;
  std::string SecretMode;
  std::string PrivateKeyPath;
  std::string KeySecretMode;
  std::string HostKeyPolicy;
  std::string TerminalType;
  int64_t KeepaliveInterval = 0;
  int64_t KeepaliveCountMax = 0;
  bool Compression = false;
  bool AgentAuth = false;
  bool AgentForwarding = false;
  bool AutoReconnect = false;
  int64_t MaxReconnectTries = 0;
  List<LoginScriptStep> LoginScripts;
  std::string TOTPSecret;
  std::string ProxyType;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  List<JumpHost> JumpHosts;
  List<PortForward> PortForwards;
  std::string StartupCommand;
  StringMap EnvVars;
  bool operator==(const SSHConfig&) const = default;
};

struct TelnetConfig {
  bool LocalEcho = false;
  std::string LineEnding;
  std::string TerminalType;
  std::string Encoding;
  bool NegotiationDebug = false;
  bool LineMode = false;
  bool AutoReconnect = false;
  int64_t MaxReconnectTries = 0;
  List<LoginScriptStep> LoginScripts;
  bool operator==(const TelnetConfig&) const = default;
};

struct RAWConfig {
  bool AutoReconnect = false;
  std::string LineEnding;
  std::string Encoding;
  bool ShowTimestamps = false;
  bool ShowDirection = false;
  List<PayloadPreset> PayloadPresets;
  bool operator==(const RAWConfig&) const = default;
};

struct GitHubConfig {
  std::string BaseURL;
  std::string SecretMode;
  int64_t RefreshIntervalSecs = 0;
  bool operator==(const GitHubConfig&) const = default;
};

struct VNCConfig {
  std::string VNCHost;
  int64_t VNCPort = 0;
  std::string SecretMode;
  bool ViewOnly = false;
  bool ScaleToFit = false;
  int64_t Quality = 0;
  bool SharedSession = false;
  bool SSHTunnel = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUsername;
  std::string SSHAuthMethod;
  std::string SSHSecretMode;
  std::string SSHPrivateKey;  // JSON "sshPrivateKeyPath"
  bool SSHAgentAuth = false;
  bool operator==(const VNCConfig&) const = default;
};

struct IRCConfig {
  std::string Nick;
  std::string RealName;
  bool UseTLS = false;
  bool ServerPasswordRequired = false;
  std::string ServerPasswordMode;
  bool NickServIdentify = false;
  std::string NickServAccount;
  std::string NickServMode;
  List<std::string> AutoJoinRooms;
  bool SSHTunnel = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUsername;
  std::string SSHAuthMethod;
  std::string SSHSecretMode;
  std::string SSHPrivateKey;  // JSON "sshPrivateKeyPath"
  bool SSHAgentAuth = false;
  bool AutoReconnect = false;
  int64_t MaxReconnectTries = 0;
  bool operator==(const IRCConfig&) const = default;
};

struct Profile {
  std::string ID;
  std::string DisplayName;
  std::string Description;
  std::string Protocol;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  List<std::string> Tags;
  std::string Folder;
  std::string Environment;
  std::string Notes;
  bool Favourite = false;
  std::optional<Time> LastConnected;
  int64_t ConnectTimeout = 0;
  int64_t ReadTimeout = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::string TerminalFontFamily;
  int64_t TerminalFontSize = 0;
  int64_t TerminalScrollback = 0;
  std::string TerminalCursorStyle;
  std::optional<SSHConfig> SSH;
  std::optional<TelnetConfig> Telnet;
  std::optional<RAWConfig> RAW;
  std::optional<GitHubConfig> GitHub;
  std::optional<VNCConfig> VNC;
  std::optional<IRCConfig> IRC;
  // Secret members that the store could not open (JSON path, as
  // "ssh.proxyPassword", to the reason), written as "unavailableSecrets"
  // when not empty. A caller hands the map back with the record: a member
  // named there and left empty keeps its stored value on update (the caller
  // never had it); emptied and not named, it is cleared.
  std::map<std::string, std::string> UnavailableSecrets;
  bool operator==(const Profile&) const = default;
};

struct SessionInfo {
  std::string ID;
  std::string ProfileID;
  std::string ProfileName;
  std::string Protocol;
  std::string Host;
  int64_t Port = 0;
  std::string State;
  std::string TabName;
  bool Pinned = false;
  Time ConnectedAt;
  std::string Error;
  bool operator==(const SessionInfo&) const = default;
};

struct KnownHost {
  std::string ID;
  std::string Host;
  int64_t Port = 0;
  std::string KeyType;
  std::string Fingerprint;
  std::string PublicKey;
  Time FirstSeen;
  Time LastSeen;
  bool Trusted = false;
  bool operator==(const KnownHost&) const = default;
};

struct AuditEntry {
  std::string ID;
  Time Timestamp;
  std::string Action;
  std::string ProfileID;
  std::string SessionID;
  std::string Details;
  bool operator==(const AuditEntry&) const = default;
};

struct Snippet {
  std::string ID;
  std::string Name;
  std::string Command;
  std::string Description;
  std::string Folder;
  List<std::string> Tags;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Snippet&) const = default;
};

struct GitHubRepo {
  std::string FullName;
  std::string Name;
  std::string Owner;
  std::string Description;
  std::string HTMLURL;
  std::string DefaultBranch;
  std::string LatestCommitter;
  std::string LatestCommitAt;
  bool Private = false;
  bool Fork = false;
  bool Archived = false;
  std::string Language;
  int64_t Stars = 0;
  std::string PushedAt;
  std::string UpdatedAt;
  bool operator==(const GitHubRepo&) const = default;
};

// A sealed secret that no key at hand opens: which profile, which member
// (JSON path), and why.
struct UnreadableSecret {
  std::string ProfileID;
  std::string DisplayName;
  std::string Field;
  std::string Reason;
  bool operator==(const UnreadableSecret&) const = default;
};

struct AppPreferences {
  std::string Theme;
  std::string TerminalTheme;
  std::string DefaultProtocol;
  bool ConfirmOnClose = false;
  bool ConfirmOnDisconnect = false;
  bool ShowStatusBar = false;
  int64_t SidebarWidth = 0;
  std::string DefaultFontFamily;
  int64_t DefaultFontSize = 0;
  int64_t DefaultScrollback = 0;
  std::string DefaultCursorStyle;
  bool UseNativePaste = false;
  std::string LocalShell;
  bool KeelmawEnabled = false;
  bool operator==(const AppPreferences&) const = default;
};

// JSON (nlohmann ADL hooks). Reading follows the record rules: a missing or
// null key leaves the field empty; a value of the wrong type throws
// nlohmann's type_error, which the Result-returning helpers below turn into
// an error.
#define TQ_MODEL_JSON(T)              \
  void to_json(Json& j, const T& v); \
  void from_json(const Json& j, T& v);
TQ_MODEL_JSON(LoginScriptStep)
TQ_MODEL_JSON(JumpHost)
TQ_MODEL_JSON(PortForward)
TQ_MODEL_JSON(PayloadPreset)
TQ_MODEL_JSON(SSHConfig)
TQ_MODEL_JSON(TelnetConfig)
TQ_MODEL_JSON(RAWConfig)
TQ_MODEL_JSON(GitHubConfig)
TQ_MODEL_JSON(VNCConfig)
TQ_MODEL_JSON(IRCConfig)
TQ_MODEL_JSON(Profile)
TQ_MODEL_JSON(SessionInfo)
TQ_MODEL_JSON(KnownHost)
TQ_MODEL_JSON(AuditEntry)
TQ_MODEL_JSON(UnreadableSecret)
TQ_MODEL_JSON(Snippet)
TQ_MODEL_JSON(GitHubRepo)
TQ_MODEL_JSON(AppPreferences)
#undef TQ_MODEL_JSON

// Decodes a record from JSON; a mistyped value is an error, not an exception.
template <class T>
Result<T> FromJSON(const Json& j) {
  try {
    T v{};
    if (!j.is_null()) j.get_to(v);
    return v;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON value: ") + e.what());
  }
}
template <class T>
Result<T> FromJSONText(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  return FromJSON<T>(*j);
}

// A complete default profile for one protocol, with a new ID and the
// current instant. Never fails.
Profile NewProfile(const std::string& protocol);
// Fills the empty fields of a profile that arrives from outside.
void NormalizeProfileDefaults(Profile* profile);

}  // namespace tq::models
