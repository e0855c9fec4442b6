// A small deterministic game to publish, update and launch in tests, demos and benchmarks.
// Version 1 is the base. Version 2, against it: changes files in place, inserts bytes in the
// middle of the largest file, adds a file, removes one and renames one; the executable stays.
// Both come from fixed seeds, so the same arguments always give the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/core/error.h"

namespace et {

struct SampleGameOptions {
  std::string OutDir;    // created; must be missing or empty
  int Version = 1;        // 1 or 2
  double ScaleMb = 32;   // about this many megabytes (10^6 bytes) in all
  std::string NotesFile; // when set, the version's patch notes are written there
};

// Writes the game: "bin/embertide-game" (a shell script, mode 0755, that appends one line with
// its arguments, separated by single spaces, to $EMBERTIDE_GAME_RECORD or to "game-args.txt"
// beside itself, and exits 0), data files both compressible (text) and incompressible (random),
// a settings file, an empty file, and a readme.
Status MakeSampleGame(const SampleGameOptions& o);

// The patch notes of a version, in the screen's format: entries separated by a rule line of
// "─", each a title line, sections "New" and "Fixes" with "- " bullets, and remarks.
std::string SampleNotes(int version);

// Where version 2 inserts bytes into "data/world.pak", and how many.
int64_t SampleInsertOffset(double scale_mb);
inline constexpr int64_t kSampleInsertSize = 10'007;

}  // namespace et
