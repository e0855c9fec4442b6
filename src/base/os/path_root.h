// The syntax of paths, which differs between systems: what makes a path absolute, what separates
// its names and what a name cannot hold. The lexical path functions of path.h and the walk of
// folder.h are written once over these (posix/path_root_posix.cpp, windows/path_root_windows.cpp). Internal to
// the base layer. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace et {

struct PathRoot {
  std::string Text;   // in its clean form, "/"-separated: "/" ("C:/", "//server/share/" on Windows); "" when relative
  size_t Length = 0;  // characters of the path it takes
};

// The root `p` starts with.
PathRoot RootOf(std::string_view p);

// The characters that separate a path's names: "/" ("/" and "\" on Windows).
std::string_view PathSeparators();

// The characters a name inside a folder must not hold, beyond the separators: none ("\" and ":"
// on Windows, where "\" separates too and ":" names a stream of a file).
std::string_view ReservedInNames();

}  // namespace et
