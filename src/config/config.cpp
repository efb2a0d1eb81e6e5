/*
 * Derives the program's paths from the environment and prepares the folders they need. Load only
 * computes paths and touches nothing on disk; EnsureDirectories creates the folders, and
 * RemoveLeftovers clears the data and vault folders.
 */
#include "config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"

namespace tq::config {
namespace {

// Unset and empty variables look the same to callers, so an empty value falls through to the next
// choice.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> homeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  // sysconf returns -1 when it has no fixed limit to offer; the buffer then gets 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A return of 0 can also mean that no such user was found, hence the check of found. The
  // folder's name points into buf, so it is copied into a string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined and the user has no home folder in the password database");
}

Result<std::string> resolveDataDir() {
  if (std::string appData = Env("APPDATA"); !appData.empty()) return JoinPath(appData, kAppFolderName);
  // The per-user data folder; a relative XDG_DATA_HOME is ignored, as the
  // base-directory rules ask.
  std::string base = Env("XDG_DATA_HOME");
  // With XDG_DATA_HOME set to "data" and a home of /home/u, the base becomes /home/u/.local/share.
  if (base.empty() || base.front() != '/') {
    auto home = homeDir();
    if (!home) return Fail(home.error());
    base = JoinPath(JoinPath(*home, ".local"), "share");
  }
  return JoinPath(base, kAppFolderName);
}

Result<AppConfig> Load() {
  auto dir = resolveDataDir();
  if (!dir) return Fail(dir.error());
  AppConfig c;
  c.DataDir = *dir;
  c.DBPath = JoinPath(*dir, "quorl.db");
  c.SecretPath = JoinPath(*dir, "vault");
  c.LogPath = JoinPath(*dir, "quorl.log");
  return c;
}

Status AppConfig::EnsureDirectories() const {
  // Private whichever part of the program made them first: a folder found
  // with looser modes is tightened.
  for (const std::string& dir : {DataDir, SecretPath, DirName(LogPath)}) {
    if (auto s = MkdirPrivate(dir); !s) return s;
  }
  return Ok();
}

Result<std::vector<std::string>> AppConfig::RemoveLeftovers() const {
  std::vector<std::string> removed;
  // The log's folder needs no turn of its own: Load puts the log directly in DataDir.
  for (const std::string& dir : {DataDir, SecretPath}) {
    auto gone = RemoveAtomicLeftovers(dir);
    if (!gone) return Fail(gone.error());
    removed.insert(removed.end(), gone->begin(), gone->end());
  }
  return removed;
}

}  // namespace tq::config
