#pragma once
// Helpers for the PDF tests: running the reference tools and opening files as
// working copies.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/document/document.hpp"
#include "support/formats/helpers.hpp"

namespace tq::keelmaw::pdf::testing {

using tq::testing::ReadAll;
using tq::testing::ShellQuote;
using tq::testing::TempDir;
using tq::testing::WriteAll;

struct Run {
  int status = -1;
  std::string out;
};

// Runs a shell command; its standard output and exit status.
inline Run Sh(const std::string& cmd) {
  Run r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

inline std::shared_ptr<document::Document> OpenDoc(const std::string& path) {
  auto d = document::Document::Open(path);
  EXPECT_TRUE(d.has_value()) << path;
  return d ? *d : nullptr;
}

}  // namespace tq::keelmaw::pdf::testing

namespace tq::keelmaw::pdf::testing {

// A classic PDF: objects 1..n with the given bodies, a correct cross-reference
// table and a trailer holding `trailer_keys`.
inline std::string BuildPDF(const std::vector<std::string>& bodies, const std::string& trailer_keys = "/Root 1 0 R") {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offs) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " " + trailer_keys + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A minimal valid one-page document plus extra objects from 4 on.
inline std::vector<std::string> PageObjects(const std::string& catalog_extra = "") {
  return {"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
}

}  // namespace tq::keelmaw::pdf::testing
