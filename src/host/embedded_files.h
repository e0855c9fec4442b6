// Files compiled into the executable (the page, the window icons), as tables made by
// cmake/EmbedFiles.cmake. The bytes live in read-only data for the whole process: safe to read
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace et {

struct EmbeddedFile {
  std::string_view Path;  // relative to the embedded folder, "/" separated
  std::span<const uint8_t> Data;
};

// The file at `path` in `files` (exact match), if any.
std::optional<EmbeddedFile> FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

// The Content-Type a page file is served with, chosen by its extension.
std::string_view ContentTypeOf(std::string_view path);

}  // namespace et
