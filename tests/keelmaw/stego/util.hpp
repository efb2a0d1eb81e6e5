/*
 * Runs shell commands and builds tiny PNG and JPEG byte strings for tests. A test assembles chunks
 * or segments, wraps them with PNG or JPEG, and hands the bytes to Files, which writes them into
 * its temporary directory and opens them as a document. Sh can then run a tool on the same path,
 * and Open reads the file again after such a change.
 */
#pragma once
// Fixture helpers for the stego tests: scratch files as working copies and
// the reference tools (exiftool, ImageMagick, Python).
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/document/document.hpp"
#include "support/formats/helpers.hpp"

namespace tq::keelmaw::stego::testing {

using tq::testing::ReadAll;
using tq::testing::ShellQuote;
using tq::testing::TempDir;
using tq::testing::WriteAll;

// Returns -1 if popen fails, otherwise the raw wait status from pclose: 0 is success, but exit
// code 3 arrives as 768 on Linux.
inline int Sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char buf[65536];
  size_t n;
  std::string s;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  if (out) *out = s;
  return ::pclose(p);
}

inline bool Have(const std::string& tool) { return Sh("command -v " + tool) == 0; }

class Files {
 public:
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::shared_ptr<document::Document> Doc(const std::string& name, const std::string& bytes) {
    WriteAll(Path(name), bytes);
    return Open(name);
  }
  // A failed open records a non-fatal failure and returns null, so the calling test keeps running
  // and must not dereference the result unchecked.
  std::shared_ptr<document::Document> Open(const std::string& name) {
    auto d = document::Document::Open(Path(name));
    EXPECT_TRUE(d) << name;
    return d ? *d : nullptr;
  }

 private:
  TempDir dir_;
};

inline std::string BE32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string LE32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
inline std::string BE16(uint16_t v) { return {char(v >> 8), char(v)}; }

const std::string kPNGSig("\x89PNG\r\n\x1a\n", 8);

// A PNG chunk with a zero CRC (the readers do not check it).
inline std::string Chunk(const std::string& type, const std::string& data) {
  // The length counts data alone, so an empty IEND still takes 12 bytes: length, type and CRC.
  return BE32(uint32_t(data.size())) + type + data + std::string(4, '\0');
}
inline std::string PNG(const std::string& chunks) { return kPNGSig + Chunk("IHDR", std::string(13, '\1')) + chunks + Chunk("IEND", ""); }

inline std::string Segment(uint8_t marker, const std::string& payload) {
  // The length field includes its own two bytes: a 10-byte payload is stored as 00 0C. Payloads
  // must stay within 65533 bytes to fit.
  return std::string{char(0xFF), char(marker)} + BE16(uint16_t(payload.size() + 2)) + payload;
}
inline std::string JPEG(const std::string& segments) {
  return std::string("\xFF\xD8", 2) + segments + Segment(0xDA, std::string(10, '\0')) + "scan" + std::string("\xFF\xD9", 2);
}

}  // namespace tq::keelmaw::stego::testing
