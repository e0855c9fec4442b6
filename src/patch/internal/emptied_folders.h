// After an update removed the previous release's files: the folders they leave empty go too.
// Called from the install phase's thread.
#pragma once

#include <set>
#include <string>

#include "base/files/folder.h"

namespace et::patch {

// Removes each folder above one of `removed` (game-relative "/" paths) that is now empty,
// deepest first, so a folder that only held the previous release's files goes with them. A
// folder holding anything else (a file or folder of the player's) stays, and so do the folders
// above it. Links are never followed; failures are ignored.
void removeEmptiedFolders(const Folder& game, const std::set<std::string>& removed);

}  // namespace et::patch
