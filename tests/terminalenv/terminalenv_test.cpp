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

}  // namespace
}  // namespace tq::terminalenv
