// Files the launcher reads or appends to at start-up, where a named pipe or a device in place of
// the file must neither block it nor feed it without end: only regular files are used, and
// reading stops at a size limit.
#pragma once

#include <cstddef>
#include <string>

#include "base/core/error.h"
#include "base/files/paths.h"

namespace et {

enum class RegularOpen { Read, AppendCreate };

// Opens `path` (links followed) without waiting on a pipe, and keeps it only when it is a regular
// file; anything else is an error naming it. AppendCreate creates a missing file with 0644.
Result<OsFile> OpenRegularFile(const std::string& path, RegularOpen mode);

// The whole content of the regular file `path`; an error for anything else, or when it holds
// more than `max_bytes`.
Result<std::string> ReadRegularFileText(const std::string& path, size_t max_bytes);

}  // namespace et
