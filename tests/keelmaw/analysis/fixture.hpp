#pragma once
// Documents over scratch files, and a runner for the reference tools.
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/analysis/analysis.hpp"
#include "keelmaw/document/temp_file.hpp"

namespace tq::keelmaw::analysis::testing {

using document::testing::TempDir;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::shared_ptr<Document> OpenBytes(const TempDir& dir, const Bytes& bytes, const std::string& name = "f.bin") {
  auto doc = Document::Open(dir.Write(name, bytes));
  EXPECT_TRUE(doc.has_value()) << doc.error().Text();
  return doc ? *doc : nullptr;
}

inline std::shared_ptr<Document> OpenPath(const std::string& path) {
  auto doc = Document::Open(path);
  EXPECT_TRUE(doc.has_value()) << doc.error().Text();
  return doc ? *doc : nullptr;
}

// Runs a shell command line (built from fixed text and scratch paths only)
// and answers its standard output; the exit status goes to *status.
inline std::string Run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

}  // namespace tq::keelmaw::analysis::testing
