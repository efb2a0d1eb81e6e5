/*
 * Builds two environments and leaves the caller's unchanged: a table of variables to send over
 * SSH, and a NAME=value list for a local shell. The list path drops and re-adds TERM, then works
 * out the effective locale through a map and sets one variable if that locale is not UTF-8. The
 * SSH path checks only whether a locale variable is present, not what it holds.
 */
#include "terminalenv/terminalenv.hpp"

#include <algorithm>

#include "core/strings.hpp"

extern char** environ;

namespace tq::terminalenv {

bool hasAnyLocaleMap(const EnvTable& vars) {
  return vars.contains("LC_ALL") || vars.contains("LC_CTYPE") || vars.contains("LANG");
}

EnvTable SSHEnvVars(const EnvTable& vars) {
  EnvTable out;
  for (const auto& [name, value] : vars) {
    std::string trimmed(TrimSpace(name));
    if (trimmed.empty()) continue;
    // Names that trim to the same text collide and the later one in map order wins: of "LANG" and
    // "LANG " the value of "LANG " is kept.
    out[trimmed] = value;
  }
  if (!hasAnyLocaleMap(out)) out["LC_CTYPE"] = "C.UTF-8";
  return out;
}

EnvList ProcessEnv() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

EnvList LocalShellEnv(const EnvList& env) {
  EnvList out;
  out.reserve(env.size() + 2);
  for (const auto& entry : env) {
    if (!HasPrefix(entry, "TERM=")) out.push_back(entry);
  }
  out.emplace_back("TERM=xterm-256color");
  return ensureUTF8CharacterLocale(out, "linux");
}

EnvTable envToMap(const EnvList& env) {
  EnvTable out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

bool isUTF8Locale(std::string_view value) {
  std::string s;
  s.reserve(value.size());
  for (char c : value)
    if (c != '-') s.push_back(c);
  return Contains(ToLower(s), "utf8");
}

bool hasEffectiveUTF8Locale(const EnvList& env) {
  auto m = envToMap(env);
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    // The first name found decides, so an empty LC_ALL= hides LANG=en_US.UTF-8 and the answer is
    // false.
    if (auto it = m.find(name); it != m.end()) return isUTF8Locale(it->second);
  }
  return false;
}

std::string DefaultUTF8Locale(std::string_view osName) {
  return osName == "darwin" ? "en_US.UTF-8" : "C.UTF-8";
}

static bool hasName(const std::string& entry, std::string_view name) {
  // The size test comes first to keep the index in range; the '=' test keeps LANGUAGE=en from
  // matching LANG.
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
}

bool hasEnv(const EnvList& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return hasName(e, name); });
}

void setEnv(EnvList& env, std::string_view name, std::string_view value) {
  std::erase_if(env, [&](const std::string& e) { return hasName(e, name); });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

EnvList ensureUTF8CharacterLocale(const EnvList& env, std::string_view osName) {
  if (hasEffectiveUTF8Locale(env)) return env;
  const std::string locale = DefaultUTF8Locale(osName);
  EnvList out = env;
  // LC_ALL overrides the other two, so it must itself change. With only LANG=de_DE.ISO-8859-1,
  // LC_CTYPE is added and LANG still rules the other categories.
  if (hasEnv(out, "LC_ALL")) {
    setEnv(out, "LC_ALL", locale);
  } else if (hasEnv(out, "LC_CTYPE") || hasEnv(out, "LANG")) {
    setEnv(out, "LC_CTYPE", locale);
  } else {
    setEnv(out, "LANG", locale);
  }
  return out;
}

}  // namespace tq::terminalenv
