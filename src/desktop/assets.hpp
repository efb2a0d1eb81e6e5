#pragma once
// The front-end files carried inside the program (generated from frontend/ at
// build time). Paths are absolute within the page: "/index.html",
// "/src/js/app.js". The data lives for the whole run; lookups are lock-free
// and safe from any thread.
#include <span>
#include <string_view>

namespace tq::desktop {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedFiles();

struct Asset {
  std::string_view path;
  std::string_view data;
  std::string_view mimeType;
};

// The file for a request path ("/" means "/index.html"; a query or fragment is
// ignored). Paths with "..", "//", a backslash or a NUL find nothing.
const Asset* FindAsset(std::string_view requestPath);

// The MIME type for a file name by its extension ("application/octet-stream"
// when unknown); text types carry "; charset=utf-8".
std::string_view MimeTypeFor(std::string_view path);

// The page's shell runtime, injected ahead of the page's own scripts.
inline constexpr std::string_view kRuntimePath = "/src/js/shell/runtime.js";

}  // namespace tq::desktop
