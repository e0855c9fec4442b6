// Lexical path functions: text in, text out, nothing on the disk is looked at. Paths are written
// with "/" on every system; Windows also takes "\\" and its roots ("C:/", "//server/share/"), by
// the path syntax of path_root.h. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace et {

// Joins with "/" and cleans the result lexically ("." removed, ".." resolved,
// doubled separators collapsed), like path joining on the target platform.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);
// Turns a "/"-separated manifest path into a native relative path.
std::string NativeRelative(std::string_view manifest_path);
inline constexpr char kPathSeparator = '/';

}  // namespace et
