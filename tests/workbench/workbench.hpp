// The facade with a started back end, plus samples made by real tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "service/harness.hpp"

namespace tq::workbenchtest {

inline int Sh(const std::string& cmd) { return std::system(("set -e; { " + cmd + "; } >/dev/null 2>&1").c_str()); }

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

class Workbench : public tq::servicetest::Facade {
 protected:
  std::string Sample(const std::string& name) { return dir_ / name; }
  // Loads a file as the working copy (or the compare file).
  tq::Json Load(const std::string& path, bool compare = false) {
    return Must("KeelmawLoadFile", {path, compare})["state"];
  }
  tq::Json Tool(const std::string& id, tq::Json params = tq::Json::object()) {
    return Must("KeelmawRunTool", {id, params});
  }
  std::string ToolFails(const std::string& id, tq::Json params = tq::Json::object()) {
    return MustFail("KeelmawRunTool", {id, params});
  }
};

}  // namespace tq::workbenchtest
