#include "config/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> homeDir() {
  if (std::string home = Env("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Fail("$HOME is not defined and the user has no home folder in the password database");
}

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The value of one KEY="value" line of user-dirs.dirs: double quotes, "$HOME"
// only at the start, a backslash taking the next character as it is. Answers
// "" for anything else (a relative path included).
std::string UserDirValue(std::string_view raw, const std::string& home) {
  std::string_view v = TrimSpace(raw);
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
  v = v.substr(1, v.size() - 2);
  std::string out;
  if (v.starts_with("$HOME")) {
    if (home.empty()) return {};
    out = home;
    v.remove_prefix(5);
  } else if (!v.starts_with("/")) {
    return {};
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

std::string downloadDir() {
  auto h = homeDir();
  std::string home = h ? *h : std::string();
  std::string base = Env("XDG_CONFIG_HOME");
  if (base.empty() || base.front() != '/') base = home.empty() ? std::string() : JoinPath(home, ".config");
  std::string chosen;
  if (!base.empty()) {
    if (auto text = ReadFile(JoinPath(base, "user-dirs.dirs"), 1 << 20)) {
      std::string_view all(*text);
      all = all.substr(0, std::min<size_t>(all.size(), 64 * 1024));
      for (std::string_view line : Split(all, "\n")) {
        line = TrimSpace(line);
        if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
        chosen = UserDirValue(line.substr(17), home);
      }
    }
  }
  if (chosen.empty()) {
    std::string env = Env("XDG_DOWNLOAD_DIR");
    if (!env.empty() && env.front() == '/') chosen = env;
  }
  if (IsDir(chosen)) return chosen;
  return home;
}

Result<std::string> resolveDataDir() {
  if (std::string appData = Env("APPDATA"); !appData.empty()) return JoinPath(appData, kAppFolderName);
  // The per-user data folder; a relative XDG_DATA_HOME is ignored, as the
  // base-directory rules ask.
  std::string base = Env("XDG_DATA_HOME");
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
  for (const std::string& dir : {DataDir, SecretPath}) {
    auto gone = RemoveAtomicLeftovers(dir);
    if (!gone) return Fail(gone.error());
    removed.insert(removed.end(), gone->begin(), gone->end());
  }
  return removed;
}

}  // namespace tq::config
