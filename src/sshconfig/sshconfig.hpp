#pragma once
// Reads the user's SSH client configuration and turns its Host sections into
// SSH profiles. Only a small fixed set of directives is understood; the rest
// (Include, Match bodies, ProxyCommand, ...) is skipped on purpose.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::sshconfig {

inline constexpr uint64_t kMaxFileSize = 5242880;
// Longest line, a carriage return before the line feed included.
inline constexpr size_t kMaxLineLength = 262143;
inline constexpr size_t kMaxHostBlocks = 5000;
inline constexpr const char* kImportTag = "ssh-config-import";

struct HostBlock {
  std::vector<std::string> Aliases;
  std::string HostName;
  int64_t Port = 22;
  std::string User;
  std::string IdentityFile;
  std::string ProxyJump;
  bool ForwardAgent = false;
  bool Compression = false;
  bool operator==(const HostBlock&) const = default;
};

// Reads and parses a configuration file. Any failure returns no sections.
Result<std::vector<HostBlock>> ParseFile(const std::string& path);
// Parses configuration text already in memory, under the same limits.
Result<std::vector<HostBlock>> Parse(std::string_view text);
// ~/.ssh/config, or empty when the home folder cannot be found.
std::string DefaultConfigPath();
// One SSH profile per section that has at least one alias, in order.
std::vector<models::Profile> ToProfiles(const std::vector<HostBlock>& blocks, const std::string& folder);

// Steps exposed for their own tests.
struct Directive {
  std::string keyword;
  std::string value;
};
Directive SplitDirective(std::string_view line);
// "~/rest" becomes home joined with rest; anything else is returned as is.
std::string ExpandTilde(std::string_view value, const std::string& home);
// The first hop of a ProxyJump value, or nothing for "", "none".
std::optional<models::JumpHost> ParseProxyJump(std::string_view value);
// The home folder: $HOME, else the password database; empty when neither.
std::string HomeDir();

}  // namespace tq::sshconfig
