/*
 * Turns hand-built bytes into parsed documents for the tests. Buf assembles the bytes, TempDir
 * puts them in a folder of its own, and DocOf and OpenDoc hand back a Document over the written
 * file. The lookups on a Field return pointers into the tree they are given, so that tree has to
 * outlive them. A failed mkdtemp or open is recorded as a non-fatal gtest failure, and the test
 * goes on after it.
 */
#pragma once
// Helpers for the parser tests: a scratch folder, byte builders, documents
// over written bytes, tools run at test time and lookups in a tree.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/parsers/parsers.hpp"

namespace tq::keelmaw::parsers::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template has to be a mutable string, and dir_
    // is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tqparse-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a file system error instead of throwing it out of the
    // destructor.
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string p = Path(name);
    // An older file of the same name is replaced. The stream is a local, so it is flushed and
    // closed before the caller can open the returned path.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  std::string WriteText(const std::string& name, const std::string& text) const {
    return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path dir_;
};

// Little- and big-endian byte building.
struct Buf {
  std::vector<uint8_t> b;
  Buf& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Low byte first: le16(0x1234) appends 34 12. The wider writers are built from the narrower
  // ones, low half first here and high half first in the be versions.
  Buf& le16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Buf& le32(uint32_t v) { return le16(uint16_t(v)).le16(uint16_t(v >> 16)); }
  Buf& le64(uint64_t v) { return le32(uint32_t(v)).le32(uint32_t(v >> 32)); }
  Buf& be16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
  Buf& be32(uint32_t v) { return be16(uint16_t(v >> 16)).be16(uint16_t(v)); }
  Buf& be64(uint64_t v) { return be32(uint32_t(v >> 32)).be32(uint32_t(v)); }
  Buf& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Buf& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Grows to an absolute size, not by an amount, and never shrinks: pad(16) on 20 bytes changes
  // nothing.
  Buf& pad(size_t to) {
    if (b.size() < to) b.resize(to, 0);
    return *this;
  }
  // Overwrites at an absolute offset, for a field whose value is known only after later bytes are
  // built. The pad makes the four bytes exist before they are indexed.
  Buf& put32le(size_t at, uint32_t v) {
    pad(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    return *this;
  }
  Buf& put16le(size_t at, uint16_t v) {
    pad(at + 2);
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
    return *this;
  }
  size_t size() const { return b.size(); }
};

inline std::shared_ptr<Document> OpenDoc(const std::string& path) {
  auto d = Document::Open(path);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failure the
  // caller gets null.
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
  return d ? *d : nullptr;
}

// A document over the bytes, written to a fresh file in the folder.
inline std::shared_ptr<Document> DocOf(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  // One counter for the whole process, so two documents in the same folder never share a file.
  static int n = 0;
  return OpenDoc(dir.Write("doc" + std::to_string(n++), bytes));
}

// Runs a shell command; its standard output, or nullopt when it exits non-zero.
inline std::optional<std::string> Shell(const std::string& cmd) {
  // The parentheses make the redirection cover a whole pipeline or list, not just its last
  // command.
  std::FILE* p = ::popen(("(" + cmd + ") 2>/dev/null").c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, so the child cannot block on a full pipe. The wait status
  // is also non-zero for a command that is not found or dies by a signal.
  int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

inline bool HaveTool(const std::string& tool) { return Shell("command -v " + tool).has_value(); }

// "a\n\nb\n" gives "a", "" and "b": inner blank lines stay, and a final newline adds no empty
// line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The first child with the name, or null.
inline const Field* Child(const Field& f, std::string_view name) {
  for (const Field& c : f.Children)
    if (c.Name == name) return &c;
  return nullptr;
}
inline std::vector<const Field*> ChildrenOfType(const Field& f, std::string_view type) {
  std::vector<const Field*> out;
  for (const Field& c : f.Children)
    if (c.Type == type) out.push_back(&c);
  return out;
}
inline std::vector<std::string> Names(const Field& f) {
  std::vector<std::string> out;
  for (const Field& c : f.Children) out.push_back(c.Name);
  return out;
}
inline int64_t CountNodes(const Field& f) {
  // The node itself counts, so a leaf gives 1.
  int64_t n = 1;
  for (const Field& c : f.Children) n += CountNodes(c);
  return n;
}

// The error text of a result, or "" when there is none.
inline std::string ErrText(const ParseResult& r) { return r.Err ? r.Err->Text() : ""; }

}  // namespace tq::keelmaw::parsers::testing
