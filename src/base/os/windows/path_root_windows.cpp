/*
 * Splits the root off a Windows path, giving its text with forward slashes and the number of
 * characters it took.
 */
#include "base/os/path_root.h"

namespace et {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

PathRoot RootOf(std::string_view p) {
  if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':') {
    if (p.size() >= 3 && IsSeparator(p[2])) return {std::string(p.substr(0, 2)) + "/", 3};
    // "C:foo" yields "C:" and 2: without a separator it stays relative to the drive's current
    // folder.
    return {std::string(p.substr(0, 2)), 2};
  }
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // "//server/share/": both names belong to the root.
    size_t end = 2;
    for (int names = 0; names < 2 && end < p.size(); ++names) {
      while (end < p.size() && !IsSeparator(p[end])) ++end;
      if (end < p.size()) ++end;
    }
    std::string text(p.substr(0, end));
    for (char& c : text)
      if (c == '\\') c = '/';
    // "//server/share" gives "//server/share/" but 14, so the text can be longer than the part
    // consumed.
    if (text.back() != '/') text += '/';
    return {text, end};
  }
  if (!p.empty() && IsSeparator(p[0])) return {"/", 1};
  return {};
}

std::string_view PathSeparators() { return "/\\"; }

std::string_view ReservedInNames() { return "\\:"; }

}  // namespace et
