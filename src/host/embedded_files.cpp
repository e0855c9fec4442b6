/*
 * Looks up embedded files by path and picks content types by extension, both with a linear scan in
 * which the first match wins.
 */
#include "host/embedded_files.h"

#include <array>
#include <utility>

namespace et {

std::optional<EmbeddedFile> FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (f.Path == path) return f;
  }
  return std::nullopt;
}

std::string_view ContentTypeOf(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
  }};
  for (auto [ext, type] : kTypes) {
    // The extension needs something before it and its case counts: "a.js" matches, while ".js" and
    // "a.JS" get the fallback type. "a.mjs" does not end with ".js", so the table order does not
    // matter here.
    if (path.size() > ext.size() && path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace et
