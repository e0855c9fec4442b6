/*
 * Only a leading "/" makes a root; of "//a" it takes one character.
 */
#include "base/os/path_root.h"

namespace et {

PathRoot RootOf(std::string_view p) { return p.starts_with('/') ? PathRoot{"/", 1} : PathRoot{}; }

std::string_view PathSeparators() { return "/"; }

std::string_view ReservedInNames() { return ""; }

}  // namespace et
