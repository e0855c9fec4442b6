// The process's working folder, and paths made absolute against it. The launcher never changes
// its working folder, but the programs it starts do: a path handed on must not depend on it.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/core/error.h"

namespace et {

// The working folder, absolute.
Result<std::string> WorkingDir();

// `path` unchanged but cleaned when absolute, else joined to the working folder and cleaned
// (lexically, no link resolved). Relative and cleaned when the working folder cannot be had.
std::string MakeAbsolute(std::string_view path);

}  // namespace et
