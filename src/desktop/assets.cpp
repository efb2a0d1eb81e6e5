/*
 * Looks up embedded files by request path in a table built on first use. FindAsset reduces the
 * request to a plain path, refuses some path shapes and searches for the rest; null covers both a
 * refusal and an unknown path. Entries get their MIME type while the table is built, and it does
 * not change afterwards.
 */
#include "desktop/assets.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tq::desktop {
namespace {

struct Table {
  std::vector<Asset> assets;
  std::unordered_map<std::string_view, size_t> byPath;
};

const Table& table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build one
  // table.
  static const Table t = [] {
    Table t;
    for (const auto& f : EmbeddedFiles()) {
      if (f.path.empty()) continue;
      t.assets.push_back(Asset{f.path, f.data, MimeTypeFor(f.path)});
    }
    // Indexing waits until the vector has stopped growing, since the keys view the paths of its
    // elements. For a duplicate path, emplace keeps the first entry.
    for (size_t i = 0; i < t.assets.size(); ++i) t.byPath.emplace(t.assets[i].path, i);
    return t;
  }();
  return t;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The dot is part of the suffix, so ".js" does not match "app.mjs". Case counts: "A.PNG" gets
  // the fallback type.
  for (const auto& [ext, type] : kTypes)
    if (endsWith(path, ext)) return type;
  return "application/octet-stream";
}

const Asset* FindAsset(std::string_view requestPath) {
  // The query is cut first, so "/?x" becomes "/" and reaches the index page.
  if (auto cut = requestPath.find_first_of("?#"); cut != std::string_view::npos) requestPath = requestPath.substr(0, cut);
  if (requestPath.empty() || requestPath == "/") requestPath = "/index.html";
  if (requestPath.front() != '/') return nullptr;
  if (requestPath.find("..") != std::string_view::npos || requestPath.find("//") != std::string_view::npos ||
      requestPath.find('\\') != std::string_view::npos || requestPath.find('\0') != std::string_view::npos)
    return nullptr;
  const auto& t = table();
  auto it = t.byPath.find(requestPath);
  if (it == t.byPath.end()) return nullptr;
  // Points into the static table, so the caller must not free it.
  return &t.assets[it->second];
}

}  // namespace tq::desktop
