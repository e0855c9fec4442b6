/*
 * Turns a folder tree into a sorted list of files to publish, in two passes. The first walks the
 * tree and only records what each entry is; the second goes through the entries in path order and
 * stops at the first one refused. Which bad entry is named therefore does not depend on the order
 * in which folders were listed.
 */
#include "game_scan.h"

#include <algorithm>
#include <unordered_map>

#include "base/files/paths.h"
#include "base/text/utf8.h"
#include "release/manifest.h"

namespace et {
namespace {

// A kInvalidRune one byte wide is a byte that did not decode; a wider one is that character
// spelled out in the name, and passes.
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
  std::string Path;
  std::string Native;
  enum class Kind { Regular, Symlink, Other } Kind;
  int64_t Size = 0;
};

}  // namespace

Result<std::vector<GameFile>> ScanGameFolder(const std::string& dir) {
  auto root = Stat(dir);
  if (!root) return Fail(Errorf("game folder {}: {}", dir, root.error()));
  if (!root->Dir) return Fail(Errorf("game folder {} is not a folder", dir));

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
      // Looks at the entry itself, not at what a link points to, so a link to a folder is recorded
      // for refusal and never descended into. A cycle of links cannot keep the walk going.
      auto info = Lstat(native, &link);
      if (!info) return Fail(info.error());
      if (link) {
        entries.push_back({path, native, Entry::Kind::Symlink});
      } else if (info->Dir) {
        pending.push_back(path);
      } else {
        entries.push_back({path, native, info->Regular ? Entry::Kind::Regular : Entry::Kind::Other, info->Size});
      }
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.Path < b.Path; });

  std::vector<GameFile> files;
  files.reserve(entries.size());
  std::unordered_map<std::string, std::string> lowered;  // lower-cased path -> path as written
  for (Entry& e : entries) {
    if (e.Kind == Entry::Kind::Symlink)
      return Fail(Errorf("{}: symbolic links cannot be published (copy the file into the game folder)", Quote(e.Path)));
    if (e.Kind == Entry::Kind::Other) return Fail(Errorf("{}: not a regular file", Quote(e.Path)));
    if (!IsUtf8(e.Path)) return Fail(Errorf("{}: file name is not valid UTF-8", Quote(e.Path)));
    if (auto s = ValidPath(e.Path); !s) return Fail(Errorf("refused file name {}: {}", Quote(e.Path), s.error()));
    // With "Data/a.txt" and "data/a.txt", the second emplace finds its key taken, and `it` still
    // holds the first spelling for the message.
    auto [it, fresh] = lowered.emplace(ToLowerUnicode(e.Path), e.Path);
    if (!fresh)
      return Fail(Errorf("refused file name {}: same name as {} once lower-cased", Quote(e.Path), Quote(it->second)));
    files.push_back({std::move(e.Path), std::move(e.Native), e.Size});
  }
  return files;
}

}  // namespace et
