// Small file and byte helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/paths.h"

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

// Copies the files and folders below `from` into the folder `to`, made if missing. (libstdc++'s
// recursive copy into a folder that exists fails on Windows.)
inline void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) fs::create_directories(target);
    else fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
  }
}

// The bytes of a text.
inline std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace et
