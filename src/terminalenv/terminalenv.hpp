#pragma once
// Environment rules for terminals: the environment a local shell starts with,
// and what an SSH session sends to the server. Pure functions; none can fail.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tq::terminalenv {

using EnvTable = std::map<std::string, std::string>;
// NAME=value entries in the order of the program's environment.
using EnvList = std::vector<std::string>;

// The variables an SSH session sends: names trimmed of white space (blank
// names dropped), plus LC_CTYPE=C.UTF-8 when none of LC_ALL, LC_CTYPE and
// LANG is among them. The argument is not changed.
EnvTable SSHEnvVars(const EnvTable& vars);

// True when the table holds LC_ALL, LC_CTYPE or LANG, whatever the value.
bool hasAnyLocaleMap(const EnvTable& vars);

// The environment of a local shell: every "TERM=" entry replaced by one
// TERM=xterm-256color at the end, and a UTF-8 character locale made sure of
// (see ensureUTF8CharacterLocale) for the system the program runs on.
EnvList LocalShellEnv(const EnvList& environ);

// The environment of this process as a list.
EnvList ProcessEnv();

// When the effective character locale (the first present of LC_ALL,
// LC_CTYPE, LANG; an empty value counts as present) is not UTF-8, puts
// DefaultUTF8Locale(osName) into LC_ALL when present, else LC_CTYPE when
// present, else LC_CTYPE when only LANG is present, else LANG.
EnvList ensureUTF8CharacterLocale(const EnvList& env, std::string_view osName);
bool hasEffectiveUTF8Locale(const EnvList& env);
// With "-" removed and lower-cased, the value contains "utf8".
bool isUTF8Locale(std::string_view value);
// Later entries of a name replace earlier ones; entries without "=" are skipped.
EnvTable envToMap(const EnvList& env);
// "en_US.UTF-8" on "darwin", "C.UTF-8" everywhere else.
std::string DefaultUTF8Locale(std::string_view osName);
bool hasEnv(const EnvList& env, std::string_view name);
// Removes every NAME= entry and appends NAME=value at the end.
void setEnv(EnvList& env, std::string_view name, std::string_view value);

}  // namespace tq::terminalenv
