/*
 * Checks how the data folder, the download folder and the config paths are derived from the
 * environment, and which permission bits the created folders end up with. The environment belongs
 * to the whole process, so each test changes it through a guard whose destructor puts it back,
 * even when an assertion ends the test early. File system cases work in temporary folders. The
 * config tests point APPDATA at one of these before loading, so the loaded paths lie inside it
 * when folders are made or tightened.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "core/files.hpp"
#include "support/formats/helpers.hpp"

namespace tq::config {
namespace {

using tq::testing::ModeOf;
using tq::testing::TempDir;

// Sets or clears environment variables for one test and puts them back after.
class EnvGuard {
 public:
  // Only the first call for a name records its value. A second call would otherwise save the
  // test's own value as the original. A nullopt value removes the variable, which differs from
  // setting it to an empty string.
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Value before the first Set; nullopt means the variable did not exist and must be unset again,
  // not left empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DataDir, FollowsTheEnvironment) {
  // An empty variable counts as unset, and a relative XDG_DATA_HOME is passed over: "rel/data"
  // with home /home/u gives /home/u/.local/share/TessivaneQuorl.
  struct Case {
    const char* what;
    std::optional<std::string> appData, xdg, home;
    std::string want;
  } cases[] = {
      {"APPDATA set", "/tmp/appdata", "/xdg", "/home/u", "/tmp/appdata/TessivaneQuorl"},
      {"APPDATA empty", "", "/xdg/data", "/home/u", "/xdg/data/TessivaneQuorl"},
      {"APPDATA unset", std::nullopt, "/xdg/data", "/home/u", "/xdg/data/TessivaneQuorl"},
      {"no XDG_DATA_HOME", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/TessivaneQuorl"},
      {"empty XDG_DATA_HOME", "", "", "/home/u", "/home/u/.local/share/TessivaneQuorl"},
      {"relative XDG_DATA_HOME", std::nullopt, "rel/data", "/home/u", "/home/u/.local/share/TessivaneQuorl"},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each case starts from the restored environment.
    EnvGuard env;
    env.Set("APPDATA", c.appData);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto dir = resolveDataDir();
    ASSERT_TRUE(dir) << c.what;
    EXPECT_EQ(*dir, c.want) << c.what;
  }
}

TEST(DataDir, HomeFallsBackToThePasswordDatabase) {
  EnvGuard env;
  env.Set("APPDATA", std::nullopt);
  env.Set("XDG_DATA_HOME", std::nullopt);
  env.Set("HOME", std::nullopt);
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "this user has no home folder";
  auto dir = resolveDataDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::string(pw->pw_dir) + "/.local/share/TessivaneQuorl");
}

TEST(DownloadDir, FollowsUserDirsThenTheEnvironmentThenHome) {
  TempDir t;
  const std::string home = t / "home";
  ASSERT_TRUE(MkdirAll(home + "/.config", 0700));
  // The space matters: the first case writes it as a backslash and a space in the file, and the
  // escape must be gone from the result.
  ASSERT_TRUE(MkdirAll(home + "/Fetched files", 0700));
  ASSERT_TRUE(MkdirAll(t / "elsewhere", 0700));
  // Stays empty, so the last case finds no user-dirs.dirs here and must not fall back to the one
  // under ~/.config, although that one names an existing folder.
  ASSERT_TRUE(MkdirAll(t / "cfg", 0700));
  struct Case {
    const char* what;
    std::optional<std::string> file;  // user-dirs.dirs under ~/.config
    std::optional<std::string> xdgConfig, env;
    std::string want;
  } cases[] = {
      {"$HOME form", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\\ files\"\n", {}, {},
       home + "/Fetched files"},
      {"absolute form", "XDG_DOWNLOAD_DIR=\"" + t / "elsewhere" + "\"", {}, {}, t / "elsewhere"},
      {"a folder that is not there", "XDG_DOWNLOAD_DIR=\"$HOME/Gone\"", {}, {}, home},
      {"relative: ignored", "XDG_DOWNLOAD_DIR=\"Fetched files\"", {}, {}, home},
      {"unquoted: ignored", "XDG_DOWNLOAD_DIR=$HOME/Fetched", {}, {}, home},
      {"no file, the environment", std::nullopt, {}, t / "elsewhere", t / "elsewhere"},
      {"no file, nothing", std::nullopt, {}, {}, home},
      {"XDG_CONFIG_HOME elsewhere, no file there", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"", t / "cfg", {}, home},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("HOME", home);
    env.Set("XDG_CONFIG_HOME", c.xdgConfig);
    env.Set("XDG_DOWNLOAD_DIR", c.env);
    const std::string file = home + "/.config/user-dirs.dirs";
    // Drops the previous case's file, or the cases without one would read it; removing a missing
    // file is not an error.
    std::filesystem::remove(file);
    if (c.file) {
      ASSERT_TRUE(WriteFileAtomic(file, *c.file, 0600));
    }
    EXPECT_EQ(downloadDir(), c.want) << c.what;
  }
}

TEST(Config, LoadNamesThePathsAndEnsureDirectoriesMakesThem) {
  TempDir tmp;
  EnvGuard env;
  env.Set("APPDATA", tmp / "roaming");
  auto cfg = Load();
  ASSERT_TRUE(cfg);
  const std::string data = tmp / "roaming/TessivaneQuorl";
  EXPECT_EQ(cfg->DataDir, data);
  EXPECT_EQ(cfg->DBPath, data + "/quorl.db");
  EXPECT_EQ(cfg->SecretPath, data + "/vault");
  EXPECT_EQ(cfg->LogPath, data + "/quorl.log");

  mode_t old = ::umask(0);  // the mode must not depend on a permissive umask
  auto made = cfg->EnsureDirectories();
  ::umask(old);
  // Asserted only after the umask is back, because a failed ASSERT leaves the test at once.
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ModeOf(tmp / "roaming"), 0700u);  // missing parents too
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(cfg->SecretPath), 0700u);
  // Only folders are made; the database and log files must not appear yet.
  EXPECT_FALSE(std::filesystem::exists(cfg->DBPath));
  EXPECT_FALSE(std::filesystem::exists(cfg->LogPath));
  EXPECT_TRUE(cfg->EnsureDirectories());  // existing folders are fine
}

TEST(Config, EnsureDirectoriesTightensFoldersMadeLooserBefore) {
  TempDir tmp;
  EnvGuard env;
  env.Set("APPDATA", tmp.Path());
  auto cfg = Load().value();
  // As the window's web view leaves them, or an older run, or another tool.
  std::filesystem::create_directories(cfg.DataDir + "/webview");
  // The modes are then set with chmod, since those of newly created folders depend on the umask.
  std::filesystem::create_directories(cfg.SecretPath);
  ::chmod(cfg.DataDir.c_str(), 0755);
  ::chmod(cfg.SecretPath.c_str(), 0777);
  ASSERT_TRUE(cfg.EnsureDirectories());
  EXPECT_EQ(ModeOf(cfg.DataDir), 0700u);
  EXPECT_EQ(ModeOf(cfg.SecretPath), 0700u);

  // A file and its loosened neighbours: tightened to the owner's bits, a missing one is no error.
  const std::string f = cfg.DataDir + "/quorl.db";
  tq::testing::WriteAll(f, "x");
  ::chmod(f.c_str(), 0664);
  // Group and other bits go while the owner's stay: 0664 becomes 0600.
  ASSERT_TRUE(TightenFile(f));
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_TRUE(TightenFile(cfg.DataDir + "/missing"));
}

TEST(Config, EnsureDirectoriesStopsAtTheFirstFailure) {
  TempDir tmp;
  EnvGuard env;
  env.Set("APPDATA", tmp.Path());
  auto cfg = Load().value();
  // A plain file occupies the data folder's path, so creating the folder has to fail, and the
  // error text must name that path.
  tq::testing::WriteAll(cfg.DataDir, "a file where the folder should be");
  auto r = cfg.EnsureDirectories();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(cfg.DataDir), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace tq::config
