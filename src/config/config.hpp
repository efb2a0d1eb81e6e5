#pragma once
// Where the program keeps its state. There is no configuration file: the
// data folder follows the environment (see README.md beside this file).
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tq::config {

inline constexpr const char* kAppFolderName = "TessivaneQuorl";

struct AppConfig {
  std::string DataDir;     // the data folder
  std::string DBPath;      // DataDir/quorl.db
  std::string SecretPath;  // DataDir/vault; the vault file vault.json lies inside
  std::string LogPath;     // DataDir/quorl.log; only its folder is created

  // Creates DataDir, SecretPath and LogPath's folder (mode 0700, with parents),
  // stopping at the first failure; any of them that exists with looser modes
  // is made 0700.
  Status EnsureDirectories() const;

  // Removes what atomic writers killed mid-write left in the data folder and
  // the vault folder (".vault.json.tmp-…" and the like). Only for the owner
  // of the folder's lock, which proves that nobody else is writing there.
  // Returns the paths removed.
  Result<std::vector<std::string>> RemoveLeftovers() const;
};

Result<AppConfig> Load();

// APPDATA/TessivaneQuorl when APPDATA is set and not empty; otherwise the
// per-user data folder ($XDG_DATA_HOME, else ~/.local/share)/TessivaneQuorl.
Result<std::string> resolveDataDir();

// The user's home folder: $HOME, else the password database.
Result<std::string> homeDir();

}  // namespace tq::config
