#include <gtest/gtest.h>

#include "terminalenv/terminalenv.hpp"

namespace tq::terminalenv {
namespace {

TEST(SSHEnvVars, Table) {
  struct Case {
    EnvTable in, want;
  } cases[] = {
      {{}, {{"LC_CTYPE", "C.UTF-8"}}},
      {{{"  LANG\t", "de_DE.ISO-8859-1"}}, {{"LANG", "de_DE.ISO-8859-1"}}},
      {{{"   ", "x"}, {"EDITOR", "vi"}}, {{"EDITOR", "vi"}, {"LC_CTYPE", "C.UTF-8"}}},
      {{{"LC_ALL", ""}}, {{"LC_ALL", ""}}},
      {{{"LC_CTYPE", "C"}, {"X", "1"}}, {{"LC_CTYPE", "C"}, {"X", "1"}}},
      {{{"lang", "C"}}, {{"lang", "C"}, {"LC_CTYPE", "C.UTF-8"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(SSHEnvVars(c.in), c.want);
}

TEST(SSHEnvVars, LeavesItsArgumentAlone) {
  EnvTable in{{" A ", "1"}};
  auto out = SSHEnvVars(in);
  EXPECT_EQ(in, (EnvTable{{" A ", "1"}}));
  EXPECT_EQ(out, (EnvTable{{"A", "1"}, {"LC_CTYPE", "C.UTF-8"}}));
}


TEST(LocalShellEnv, Table) {
  struct Case {
    EnvList in, want;
  } cases[] = {
      // TERM replaced, TERMINAL kept, UTF-8 LANG left alone.
      {{"TERM=dumb", "TERMINAL=x", "LANG=en_GB.UTF-8"}, {"TERMINAL=x", "LANG=en_GB.UTF-8", "TERM=xterm-256color"}},
      // LC_ALL decides even when LC_CTYPE is UTF-8; it moves to the end.
      {{"LC_ALL=C", "LC_CTYPE=C.UTF-8"}, {"LC_CTYPE=C.UTF-8", "TERM=xterm-256color", "LC_ALL=C.UTF-8"}},
      // An empty LC_ALL counts as present.
      {{"LC_ALL=", "LANG=C.UTF-8"}, {"LANG=C.UTF-8", "TERM=xterm-256color", "LC_ALL=C.UTF-8"}},
      // Only LANG, not UTF-8: LANG stays, LC_CTYPE appended.
      {{"LANG=de_DE.ISO-8859-1"}, {"LANG=de_DE.ISO-8859-1", "TERM=xterm-256color", "LC_CTYPE=C.UTF-8"}},
      {{"LANG=en_US.utf8"}, {"LANG=en_US.utf8", "TERM=xterm-256color"}},
      {{"LC_CTYPE=POSIX", "X=1"}, {"X=1", "TERM=xterm-256color", "LC_CTYPE=C.UTF-8"}},
      // Nothing present: LANG appended. A name that only starts alike does not count.
      {{"LANGUAGE=en", "PATH=/bin"}, {"LANGUAGE=en", "PATH=/bin", "TERM=xterm-256color", "LANG=C.UTF-8"}},
      {{}, {"TERM=xterm-256color", "LANG=C.UTF-8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalShellEnv(c.in), c.want);
}

TEST(LocalShellEnv, Helpers) {
  EXPECT_TRUE(isUTF8Locale("UTF-8"));
  EXPECT_TRUE(isUTF8Locale("C.utf8"));
  EXPECT_TRUE(isUTF8Locale("en_US.U-T-F-8"));
  EXPECT_FALSE(isUTF8Locale("C"));
  EXPECT_FALSE(isUTF8Locale("utf16"));
  EXPECT_EQ(DefaultUTF8Locale("darwin"), "en_US.UTF-8");
  EXPECT_EQ(DefaultUTF8Locale("linux"), "C.UTF-8");
  EXPECT_EQ(envToMap({"A=1", "B", "A=2=3"}), (EnvTable{{"A", "2=3"}}));
  EnvList env{"A=1", "B=2", "A=3"};
  setEnv(env, "A", "x");
  EXPECT_EQ(env, (EnvList{"B=2", "A=x"}));
  EXPECT_EQ(ensureUTF8CharacterLocale({"LANG=C"}, "darwin"), (EnvList{"LANG=C", "LC_CTYPE=en_US.UTF-8"}));
}

}  // namespace
}  // namespace tq::terminalenv
