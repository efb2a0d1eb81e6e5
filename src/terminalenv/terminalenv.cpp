#include "terminalenv/terminalenv.hpp"

#include "core/strings.hpp"

namespace tq::terminalenv {

bool hasAnyLocaleMap(const EnvTable& vars) {
  return vars.contains("LC_ALL") || vars.contains("LC_CTYPE") || vars.contains("LANG");
}

EnvTable SSHEnvVars(const EnvTable& vars) {
  EnvTable out;
  for (const auto& [name, value] : vars) {
    std::string trimmed(TrimSpace(name));
    if (trimmed.empty()) continue;
    out[trimmed] = value;
  }
  if (!hasAnyLocaleMap(out)) out["LC_CTYPE"] = "C.UTF-8";
  return out;
}

}  // namespace tq::terminalenv
