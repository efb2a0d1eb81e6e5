#pragma once
// Environment rules for terminals: what an SSH session sends to the server.
#include <map>
#include <string>

namespace tq::terminalenv {

using EnvTable = std::map<std::string, std::string>;

// The variables an SSH session sends: names trimmed of white space (blank
// names dropped), plus LC_CTYPE=C.UTF-8 when none of LC_ALL, LC_CTYPE and
// LANG is among them. The argument is not changed.
EnvTable SSHEnvVars(const EnvTable& vars);

// True when the table holds LC_ALL, LC_CTYPE or LANG, whatever the value.
bool hasAnyLocaleMap(const EnvTable& vars);

}  // namespace tq::terminalenv
