/*
 * Turns the model records into JSON objects and back. A constexpr table per record pairs JSON keys
 * with member pointers and write rules, and two generic routines walk such a table, WriteRecord to
 * build the object and ReadRecord to fill the record. The to_json and from_json hooks stamped out
 * at the end only bind a record to its table; nlohmann finds them by argument lookup, so nested
 * records and lists of records recurse through the same path. A new member needs an entry in its
 * table as well: without one the code still compiles, but the member is neither written nor read.
 */
#include "models/models.hpp"

#include <tuple>

namespace tq::models {
namespace {

// Each record's JSON form is one table of fields, in the order they are
// written; both directions are made from it, so a key can only be renamed in
// one place. A field is written always (an absent list as null), unless
// marked kOmitEmpty; kOutputOnly fields are never read back.
enum FieldRule : unsigned { kAlways = 0, kOmitEmpty = 1, kOutputOnly = 2 };

// One table row. The member's type is part of the row's type, so rows of one record differ in type
// and the tables must be tuples rather than arrays. The key is a bare pointer that the row does
// not own, so it has to be a string literal or other text of static lifetime.
template <class Record, class Member>
struct Field {
  const char* key;
  Member Record::*member;
  unsigned rule;
};

// Deduces the record and member types from the member pointer, so a table entry names neither.
// Rules are bits and may be joined with |.
template <class Record, class Member>
constexpr Field<Record, Member> F(const char* key, Member Record::*member, unsigned rule = kAlways) {
  return {key, member, rule};
}

template <class T>
bool IsEmpty(const T& v) {
  // The test is made at compile time: strings, vectors and maps answer through their own empty(),
  // while numbers and booleans have none and never count as empty. So kOmitEmpty has no effect on
  // an int64_t or bool member, and a 0 or false would still be written.
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}
// More specialised than the template above, so it wins for optionals. Only absence counts as
// empty: a list that is present with no elements, or a settings block holding nothing but
// defaults, is still written.
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

template <class T>
Json ToJson(const T& v) {
  // Parentheses matter here: with braces, nlohmann's initializer-list constructor could wrap the
  // value in an array.
  return Json(v);
}
template <class T>
Json ToJson(const std::optional<T>& v) {
  // Keeps absent apart from empty. Unset Tags give "tags": null, while Tags set to an empty vector
  // give "tags": [].
  if (!v) return Json(nullptr);
  return Json(*v);
}

// Reading a record from anything but an object is a type error, as a JSON
// array or text can never be a record.
void RequireObject(const Json& j) {
  // Throws the same exception type and id, 302, that nlohmann uses for its own type mismatches, so
  // callers handle both alike; FromJSON turns it into an error result. A null is refused here too,
  // which is why FromJSON skips the call for null and returns a default record.
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "expected a JSON object", &j);
}

template <class Record, class Fields>
void WriteRecord(Json& j, const Record& v, const Fields& fields) {
  // Drops whatever j held and makes it an object at once, so a record whose fields are all left
  // out gives {} and not null.
  j = Json::object();
  std::apply(
      [&](const auto&... f) {
        // A generic lambda, because the rows differ in type and one is instantiated for each kind
        // of member. The comma fold below calls it strictly from left to right, which is table
        // order.
        auto one = [&](const auto& field) {
          const auto& m = v.*field.member;
          if ((field.rule & kOmitEmpty) && IsEmpty(m)) return;
          j[field.key] = ToJson(m);
        };
        (one(f), ...);
      },
      fields);
}

template <class Record, class Fields>
void ReadRecord(const Json& j, Record& v, const Fields& fields) {
  // Checked before any field is touched, so a wrong outer type leaves v as it was. A mistyped
  // field further on throws halfway, with the earlier fields already stored in v; FromJSON reads
  // into a local record and so never hands out a half-filled one.
  RequireObject(j);
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // A kOutputOnly member keeps the value it had before the read. The kOmitEmpty bit plays
          // no part here, and keys that are not in the table are ignored.
          if (!(field.rule & kOutputOnly)) ReadField(j, field.key, v.*field.member);
        };
        (one(f), ...);
      },
      fields);
}

using LS = LoginScriptStep;
// The record type cannot be deduced from an alias, so the short names only shorten the member
// pointers. They are not part of the JSON.
constexpr auto kLoginScriptStep = std::make_tuple(F("type", &LS::Type), F("value", &LS::Value),
                                                  F("timeout", &LS::Timeout));

constexpr auto kJumpHost = std::make_tuple(F("host", &JumpHost::Host), F("port", &JumpHost::Port),
                                           F("username", &JumpHost::Username),
                                           F("authMethod", &JumpHost::AuthMethod),
                                           F("secretMode", &JumpHost::SecretMode),
                                           F("privateKeyPath", &JumpHost::PrivateKeyPath));

using PF = PortForward;
constexpr auto kPortForward = std::make_tuple(F("id", &PF::ID), F("direction", &PF::Direction),
                                              F("bindHost", &PF::BindHost), F("bindPort", &PF::BindPort),
                                              F("destHost", &PF::DestHost), F("destPort", &PF::DestPort),
                                              F("enabled", &PF::Enabled), F("label", &PF::Label));

using PP = PayloadPreset;
constexpr auto kPayloadPreset = std::make_tuple(F("id", &PP::ID), F("name", &PP::Name),
                                                F("payload", &PP::Payload), F("format", &PP::Format));

using SC = SSHConfig;
// The lists of steps, jump hosts and forwards are converted element by element through the hooks
// of their own records. Having no kOmitEmpty, an unset list or envVars map appears as null. No
// masking happens at this level: totpSecret and proxyPassword are written with whatever text the
// record holds.
constexpr auto kSSHConfig = std::make_tuple(
    F("authMethods", &SC::AuthMethods), F("secretMode", &SC::SecretMode),
    F("privateKeyPath", &SC::PrivateKeyPath), F("keySecretMode", &SC::KeySecretMode),
    F("hostKeyPolicy", &SC::HostKeyPolicy), F("terminalType", &SC::TerminalType),
    F("keepaliveInterval", &SC::KeepaliveInterval), F("keepaliveCountMax", &SC::KeepaliveCountMax),
    F("compression", &SC::Compression), F("agentAuth", &SC::AgentAuth),
    F("agentForwarding", &SC::AgentForwarding), F("autoReconnect", &SC::AutoReconnect),
    F("maxReconnectTries", &SC::MaxReconnectTries), F("loginScripts", &SC::LoginScripts),
    F("totpSecret", &SC::TOTPSecret), F("proxyType", &SC::ProxyType), F("proxyHost", &SC::ProxyHost),
    F("proxyPort", &SC::ProxyPort), F("proxyUsername", &SC::ProxyUsername),
    F("proxyPassword", &SC::ProxyPassword), F("jumpHosts", &SC::JumpHosts),
    F("portForwards", &SC::PortForwards), F("startupCommand", &SC::StartupCommand),
    F("envVars", &SC::EnvVars));

using TC = TelnetConfig;
constexpr auto kTelnetConfig = std::make_tuple(
    F("localEcho", &TC::LocalEcho), F("lineEnding", &TC::LineEnding), F("terminalType", &TC::TerminalType),
    F("encoding", &TC::Encoding), F("negotiationDebug", &TC::NegotiationDebug), F("lineMode", &TC::LineMode),
    F("autoReconnect", &TC::AutoReconnect), F("maxReconnectTries", &TC::MaxReconnectTries),
    F("loginScripts", &TC::LoginScripts));

using RC = RAWConfig;
constexpr auto kRAWConfig = std::make_tuple(F("autoReconnect", &RC::AutoReconnect),
                                            F("lineEnding", &RC::LineEnding), F("encoding", &RC::Encoding),
                                            F("showTimestamps", &RC::ShowTimestamps),
                                            F("showDirection", &RC::ShowDirection),
                                            F("payloadPresets", &RC::PayloadPresets));

using GC = GitHubConfig;
constexpr auto kGitHubConfig = std::make_tuple(F("baseURL", &GC::BaseURL), F("secretMode", &GC::SecretMode),
                                               F("refreshIntervalSecs", &GC::RefreshIntervalSecs));

// The SSH tunnel fields that VNC and IRC blocks share, by key and member name.
template <class C>
constexpr auto TunnelFields() {
  return std::make_tuple(F("sshTunnel", &C::SSHTunnel), F("sshHost", &C::SSHHost), F("sshPort", &C::SSHPort),
                         F("sshUsername", &C::SSHUsername), F("sshAuthMethod", &C::SSHAuthMethod),
                         F("sshSecretMode", &C::SSHSecretMode), F("sshPrivateKeyPath", &C::SSHPrivateKey),
                         F("sshAgentAuth", &C::SSHAgentAuth));
}

using VC = VNCConfig;
// tuple_cat yields one flat tuple, so the tunnel keys sit beside the VNC keys in the same object
// and not in a nested one.
constexpr auto kVNCConfig = std::tuple_cat(
    std::make_tuple(F("vncHost", &VC::VNCHost), F("vncPort", &VC::VNCPort), F("secretMode", &VC::SecretMode),
                    F("viewOnly", &VC::ViewOnly), F("scaleToFit", &VC::ScaleToFit), F("quality", &VC::Quality),
                    F("sharedSession", &VC::SharedSession)),
    TunnelFields<VC>());

using IC = IRCConfig;
// Joined from three parts so that the reconnect fields follow the shared tunnel fields in the
// table.
constexpr auto kIRCConfig = std::tuple_cat(
    std::make_tuple(F("nick", &IC::Nick), F("realName", &IC::RealName), F("useTLS", &IC::UseTLS),
                    F("serverPasswordRequired", &IC::ServerPasswordRequired),
                    F("serverPasswordMode", &IC::ServerPasswordMode),
                    F("nickServIdentify", &IC::NickServIdentify), F("nickServAccount", &IC::NickServAccount),
                    F("nickServMode", &IC::NickServMode), F("autoJoinRooms", &IC::AutoJoinRooms)),
    TunnelFields<IC>(),
    std::make_tuple(F("autoReconnect", &IC::AutoReconnect), F("maxReconnectTries", &IC::MaxReconnectTries)));

using P = Profile;
// A protocol block is written only when its optional is set, so a profile with just SSH set has an
// "ssh" key and no "telnet" key. lastConnected is optional as well but lacks the rule, so a
// profile never connected has it as null. unavailableSecrets carries both bits, 1 | 2 = 3: the key
// is missing when the map is empty, and from_json leaves the map alone whatever the JSON holds
// under that key.
constexpr auto kProfile = std::make_tuple(
    F("id", &P::ID), F("displayName", &P::DisplayName), F("description", &P::Description),
    F("protocol", &P::Protocol), F("host", &P::Host), F("port", &P::Port), F("username", &P::Username),
    F("tags", &P::Tags), F("folder", &P::Folder), F("environment", &P::Environment), F("notes", &P::Notes),
    F("favourite", &P::Favourite), F("lastConnected", &P::LastConnected),
    F("connectTimeout", &P::ConnectTimeout), F("readTimeout", &P::ReadTimeout), F("createdAt", &P::CreatedAt),
    F("updatedAt", &P::UpdatedAt), F("terminalFontFamily", &P::TerminalFontFamily),
    F("terminalFontSize", &P::TerminalFontSize), F("terminalScrollback", &P::TerminalScrollback),
    F("terminalCursorStyle", &P::TerminalCursorStyle), F("ssh", &P::SSH, kOmitEmpty),
    F("telnet", &P::Telnet, kOmitEmpty), F("raw", &P::RAW, kOmitEmpty), F("github", &P::GitHub, kOmitEmpty),
    F("vnc", &P::VNC, kOmitEmpty), F("irc", &P::IRC, kOmitEmpty),
    F("unavailableSecrets", &P::UnavailableSecrets, kOmitEmpty | kOutputOnly));

using SI = SessionInfo;
// An empty error text drops the "error" key altogether, so a consumer must test for its presence.
constexpr auto kSessionInfo = std::make_tuple(
    F("id", &SI::ID), F("profileId", &SI::ProfileID), F("profileName", &SI::ProfileName),
    F("protocol", &SI::Protocol), F("host", &SI::Host), F("port", &SI::Port), F("state", &SI::State),
    F("tabName", &SI::TabName), F("pinned", &SI::Pinned), F("connectedAt", &SI::ConnectedAt),
    F("error", &SI::Error, kOmitEmpty));

using KH = KnownHost;
constexpr auto kKnownHost = std::make_tuple(F("id", &KH::ID), F("host", &KH::Host), F("port", &KH::Port),
                                            F("keyType", &KH::KeyType), F("fingerprint", &KH::Fingerprint),
                                            F("publicKey", &KH::PublicKey), F("firstSeen", &KH::FirstSeen),
                                            F("lastSeen", &KH::LastSeen), F("trusted", &KH::Trusted));

using AE = AuditEntry;
// The two ids are left out when empty, for entries tied to no profile or session, whereas empty
// details are still written as "".
constexpr auto kAuditEntry = std::make_tuple(F("id", &AE::ID), F("timestamp", &AE::Timestamp),
                                             F("action", &AE::Action), F("profileId", &AE::ProfileID, kOmitEmpty),
                                             F("sessionId", &AE::SessionID, kOmitEmpty),
                                             F("details", &AE::Details));

using SN = Snippet;
constexpr auto kSnippet = std::make_tuple(F("id", &SN::ID), F("name", &SN::Name), F("command", &SN::Command),
                                          F("description", &SN::Description), F("folder", &SN::Folder),
                                          F("tags", &SN::Tags), F("createdAt", &SN::CreatedAt),
                                          F("updatedAt", &SN::UpdatedAt));

using GR = GitHubRepo;
// latestCommitAt, pushedAt and updatedAt are plain strings in this record, unlike the Time members
// of the others, so their text passes through without being parsed as an instant.
constexpr auto kGitHubRepo = std::make_tuple(
    F("fullName", &GR::FullName), F("name", &GR::Name), F("owner", &GR::Owner),
    F("description", &GR::Description), F("htmlURL", &GR::HTMLURL), F("defaultBranch", &GR::DefaultBranch),
    F("latestCommitter", &GR::LatestCommitter), F("latestCommitAt", &GR::LatestCommitAt),
    F("private", &GR::Private), F("fork", &GR::Fork), F("archived", &GR::Archived),
    F("language", &GR::Language), F("stars", &GR::Stars), F("pushedAt", &GR::PushedAt),
    F("updatedAt", &GR::UpdatedAt));

using AP = AppPreferences;
constexpr auto kAppPreferences = std::make_tuple(
    F("theme", &AP::Theme), F("terminalTheme", &AP::TerminalTheme), F("defaultProtocol", &AP::DefaultProtocol),
    F("confirmOnClose", &AP::ConfirmOnClose), F("confirmOnDisconnect", &AP::ConfirmOnDisconnect),
    F("showStatusBar", &AP::ShowStatusBar), F("sidebarWidth", &AP::SidebarWidth),
    F("defaultFontFamily", &AP::DefaultFontFamily), F("defaultFontSize", &AP::DefaultFontSize),
    F("defaultScrollback", &AP::DefaultScrollback), F("defaultCursorStyle", &AP::DefaultCursorStyle),
    F("useNativePaste", &AP::UseNativePaste), F("localShell", &AP::LocalShell),
    F("keelmawEnabled", &AP::KeelmawEnabled));

}  // namespace

// Defines both hooks for one record. They must stay outside the unnamed namespace and inside
// tq::models, where the header declares them; otherwise argument lookup and the linker would not
// find them.
#define TQ_RECORD_JSON(T, fields)                                         \
  void to_json(Json& j, const T& v) { WriteRecord(j, v, fields); }      \
  void from_json(const Json& j, T& v) { ReadRecord(j, v, fields); }
// The order of these lines is free, because the header already declares the hooks that nested
// records need.
TQ_RECORD_JSON(LoginScriptStep, kLoginScriptStep)
TQ_RECORD_JSON(JumpHost, kJumpHost)
TQ_RECORD_JSON(PortForward, kPortForward)
TQ_RECORD_JSON(PayloadPreset, kPayloadPreset)
TQ_RECORD_JSON(SSHConfig, kSSHConfig)
TQ_RECORD_JSON(TelnetConfig, kTelnetConfig)
TQ_RECORD_JSON(RAWConfig, kRAWConfig)
TQ_RECORD_JSON(GitHubConfig, kGitHubConfig)
TQ_RECORD_JSON(VNCConfig, kVNCConfig)
TQ_RECORD_JSON(IRCConfig, kIRCConfig)
TQ_RECORD_JSON(Profile, kProfile)
TQ_RECORD_JSON(SessionInfo, kSessionInfo)
TQ_RECORD_JSON(KnownHost, kKnownHost)
TQ_RECORD_JSON(AuditEntry, kAuditEntry)
TQ_RECORD_JSON(Snippet, kSnippet)
TQ_RECORD_JSON(GitHubRepo, kGitHubRepo)
TQ_RECORD_JSON(AppPreferences, kAppPreferences)
#undef TQ_RECORD_JSON

}  // namespace tq::models
