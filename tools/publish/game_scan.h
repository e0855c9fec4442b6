// Lists the files of a game folder as a release will name them, and refuses, before anything is
// written, every name that a client would refuse or could not tell apart from another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace et {

struct GameFile {
  std::string Path;    // manifest path: relative, "/"-separated
  std::string Native;  // where it is on this disk
  int64_t Size = 0;
};

// Every regular file under `dir`, sorted by the bytes of their manifest paths. Empty folders
// are left out. Errors, naming the file: a symbolic link or any other non-regular entry, a
// name that is not UTF-8, a path the manifest path rules refuse ("\\", ":", ".patch" as the
// first element), two paths equal after Unicode lower-casing; and a folder that cannot be read.
Result<std::vector<GameFile>> ScanGameFolder(const std::string& dir);

}  // namespace et
