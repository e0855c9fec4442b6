#include "game_scan.h"

#include <algorithm>
#include <unordered_map>

#include "base/files/paths.h"
#include "base/text/utf8.h"
#include "release/manifest.h"

namespace et {
namespace {

bool IsUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t width = 0;
    char32_t c = DecodeUtf8(s, &width);
    if (c == kInvalidRune && width == 1) return false;
    s.remove_prefix(width);
  }
  return true;
}

struct Entry {
  std::string path;
  std::string native;
  enum class Kind { Regular, Symlink, Other } kind;
  int64_t size = 0;
};

}  // namespace

Result<std::vector<GameFile>> ScanGameFolder(const std::string& dir) {
  auto root = Stat(dir);
  if (!root) return Fail(Errorf("game folder {}: {}", dir, root.error()));
  if (!root->dir) return Fail(Errorf("game folder {} is not a folder", dir));

  std::vector<Entry> entries;
  std::vector<std::string> pending{""};  // relative folders still to list
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string folder = rel.empty() ? dir : JoinPath(dir, NativeRelative(rel));
    auto names = ListDir(folder);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      std::string native = JoinPath(folder, name);
      bool link = false;
      auto info = Lstat(native, &link);
      if (!info) return Fail(info.error());
      if (link) {
        entries.push_back({path, native, Entry::Kind::Symlink});
      } else if (info->dir) {
        pending.push_back(path);
      } else {
        entries.push_back({path, native, info->regular ? Entry::Kind::Regular : Entry::Kind::Other, info->size});
      }
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::vector<GameFile> files;
  files.reserve(entries.size());
  std::unordered_map<std::string, std::string> lowered;  // lower-cased path -> path as written
  for (Entry& e : entries) {
    if (e.kind == Entry::Kind::Symlink)
      return Fail(Errorf("{}: symbolic links cannot be published (copy the file into the game folder)", Quote(e.path)));
    if (e.kind == Entry::Kind::Other) return Fail(Errorf("{}: not a regular file", Quote(e.path)));
    if (!IsUtf8(e.path)) return Fail(Errorf("{}: file name is not valid UTF-8", Quote(e.path)));
    if (auto s = ValidPath(e.path); !s) return Fail(Errorf("refused file name {}: {}", Quote(e.path), s.error()));
    auto [it, fresh] = lowered.emplace(ToLowerUnicode(e.path), e.path);
    if (!fresh)
      return Fail(Errorf("refused file name {}: same name as {} once lower-cased", Quote(e.path), Quote(it->second)));
    files.push_back({std::move(e.path), std::move(e.native), e.size});
  }
  return files;
}

}  // namespace et
