/*
 * Reduces paths by text alone, so ".." drops the name before it even where that name is a link on
 * disk. CleanPath does the work; JoinPath and DirName end in it, while BaseName cuts the text
 * directly and leaves "." and ".." as they are.
 */
#include "base/os/path.h"

#include <vector>

#include "base/os/path_root.h"

namespace et {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const PathRoot root = RootOf(p);
  const bool rooted = !root.Text.empty() && root.Text.back() == '/';
  const std::string_view seps = PathSeparators();
  std::vector<std::string_view> parts;
  size_t i = root.Length;
  // i may equal the size, which gives one empty last name that is skipped; j + 1 then ends the
  // loop.
  while (i <= p.size()) {
    size_t j = p.find_first_of(seps, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // "a/../../b" gives "../b", while "/../b" gives "/b", since nothing lies above a root.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = root.Text;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::string DirName(std::string_view p) {
  size_t k = p.find_last_of(PathSeparators());
  if (k == std::string_view::npos) return ".";
  // The separator is kept so that "/a" gives "/" and not ".".
  return CleanPath(p.substr(0, k + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  const std::string_view seps = PathSeparators();
  while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  if (p.size() == 1 && seps.find(p[0]) != std::string_view::npos) return "/";
  size_t k = p.find_last_of(seps);
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string NativeRelative(std::string_view manifest_path) { return std::string(manifest_path); }

}  // namespace et
