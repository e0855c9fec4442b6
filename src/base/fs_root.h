// What makes a path absolute, which differs between systems: the lexical path functions of
// fs.h are written once over these. Internal to the base layer. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace et {

struct PathRoot {
  std::string text;   // in its clean form, "/"-separated: "/" ("C:/", "//server/share/" on Windows); "" when relative
  size_t length = 0;  // characters of the path it takes
};

// The root `p` starts with.
PathRoot RootOf(std::string_view p);

// The characters that separate a path's names: "/" ("/" and "\" on Windows).
std::string_view PathSeparators();

}  // namespace et
