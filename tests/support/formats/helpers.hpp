#pragma once
// Small helpers for the vault, export and configuration tests: a temporary
// folder, whole-file reads and writes, and a run of the independent Python
// implementation of both file formats.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tq::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Debian's interpreter, which carries python3-argon2 and python3-cryptography.
inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string FormatsScript() { return std::string(TQ_SOURCE_DIR) + "/tests/support/formats/vault_export_formats.py"; }

// Why the independent implementation cannot run here, or empty when it can.
inline std::string PythonUnavailable() {
  if (::access(kPython, X_OK) != 0) return "/usr/bin/python3 is missing";
  std::string cmd = std::string(kPython) + " -c 'import argon2, cryptography' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "python3-argon2 or python3-cryptography is not installed";
  return {};
}

// Runs the script with the arguments; the standard output, or nothing when it failed.
inline std::optional<std::string> RunFormats(const std::vector<std::string>& args) {
  std::string cmd = std::string(kPython) + " " + ShellQuote(FormatsScript());
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return std::nullopt;
  return out;
}

}  // namespace tq::testing
