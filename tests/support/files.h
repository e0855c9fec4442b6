// Small file and byte helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace et {

// A file's whole content, or "<missing>" when it cannot be read (which no test expects as text).
inline std::string ReadText(const std::string& path) { return ReadFileText(path).value_or("<missing>"); }

// Writes `text` to `path` as it is, creating the missing folders.
inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The bytes of a text.
inline std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace et
